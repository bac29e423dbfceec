// The rescorer's text comparisons: string similarity of short word pairs (ASCII and accented), run
// for every term, word and form of a rescoring pass, and the BK-tree search against a linear scan
// over 10,000 terms at radius 2. Target: at least 1,000,000 ASCII comparisons per second on one core.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/BKTree.hpp"
#include "Sonaric/Vocabulary/CharacterDistance.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace {

// Words of 2 to 4 two-letter pieces, so 4 to 8 ASCII letters. With `accented`, one marked piece
// goes in at the middle byte, which lies between ASCII bytes, so the UTF-8 stays whole.
std::vector<std::string> makeWords(std::size_t count, std::uint32_t seed, bool accented) {
    static const char* plain[] = {"th", "er", "in", "an", "re", "on", "at", "en", "nd", "ti", "es", "or",
                                  "te", "of", "ed", "is", "it", "al", "ar", "st", "to", "nt", "ng", "se"};
    static const char* marked[] = {"\u00E9", "\u00FC", "\u00E7", "\u00F1", "o\u0308", "\u00E5"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(2, 4), pick(0, std::size(plain) - 1), mark(0, std::size(marked) - 1);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        for (int n = length(rng); n > 0; --n) word += plain[pick(rng)];
        if (accented) word.insert(word.size() / 2, marked[mark(rng)]);
        // Every third word gets an upper-case first letter; that byte is always a table letter,
        // because the insertion lands at byte 2 or later.
        if (i % 3 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        words.push_back(word);
    }
    return words;
}

void similarity(benchmark::State& state, bool accented) {
    const auto a = makeWords(1024, 1, accented);
    const auto b = makeWords(1024, 2, accented);
    std::size_t i = 0;
    for (auto _ : state) {
        // Pairs a[j] with b[7j mod 1024]. Since 7 is odd this is a permutation, so the loop cycles
        // through 1,024 distinct pairs and uses every word of b once.
        benchmark::DoNotOptimize(sonaric::stringSimilarity(a[i & 1023], b[(i * 7) & 1023]));
        ++i;
    }
    // One comparison per iteration, so items per second reads as comparisons per second.
    state.SetItemsProcessed(state.iterations());
}

void StringSimilarityAscii(benchmark::State& state) {
    similarity(state, false);
}
void StringSimilarityAccented(benchmark::State& state) {
    similarity(state, true);
}

std::vector<sonaric::CustomVocabularyTerm> vocabulary() {
    std::vector<sonaric::CustomVocabularyTerm> terms;
    for (const auto& word : makeWords(10000, 3, false)) terms.emplace_back(word);
    return terms;
}

void TreeSearch(benchmark::State& state) {
    // The tree is built once, outside the timed loop, and the queries use another seed than the
    // terms.
    const sonaric::BKTree tree(vocabulary());
    const auto queries = makeWords(256, 4, false);
    std::size_t i = 0, found = 0;
    for (auto _ : state) found += tree.search(queries[i++ & 255], state.range(0)).size();
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

void LinearScan(benchmark::State& state) {
    const auto terms = vocabulary();
    const auto queries = makeWords(256, 4, false);
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        // Lowercasing the query is timed here to match the terms' stored lower-case text. One item
        // per query keeps the rate comparable with TreeSearch.
        const std::string query = platform::Unicode::lowercased(queries[i++ & 255]);
        for (const auto& term : terms) {
            if (sonaric::vocabulary::characterDistance(query, term.textLowercased) <= state.range(0)) ++found;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(StringSimilarityAscii);
BENCHMARK(StringSimilarityAccented);
BENCHMARK(TreeSearch)->Arg(1)->Arg(2)->Arg(3);
// The scan runs only at radius 2, the radius it is set against TreeSearch.
BENCHMARK(LinearScan)->Arg(2);
BENCHMARK_MAIN();
