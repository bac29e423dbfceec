// BPE encoding of single words, as the rescorer and the vocabulary loader call it, with a generated
// tokenizer of a CTC model's size: 1,024 pieces and about 1,000 merges built from frequent pairs of
// a pseudo-English word list. Target: at least 100,000 words per second on one core.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Sonaric/Vocabulary/BpeTokenizer.hpp"
#include "bench/Sonaric/Vocabulary/PseudoWords.hpp"

namespace {

namespace fs = std::filesystem;

// Learns merges from the word list the usual way: count adjacent pairs, merge the most frequent.
fs::path writeTokenizer() {
    // The merges are learned from 20,000 words with seed 7, while the encoded words use seed 11,
    // so they are not the training words.
    const auto corpus = vocabbench::pseudoWords(20000, 7);
    std::vector<std::vector<std::string>> words;
    std::set<std::string> pieces = {"<unk>", "\u2581"};
    for (const auto& w : corpus) {
        // Every word starts with the boundary symbol, the same start that prependWordBoundary
        // gives at encode time.
        std::vector<std::string> symbols = {"\u2581"};
        for (char c : w) {
            symbols.emplace_back(1, c);
            pieces.insert(std::string(1, c));
        }
        words.push_back(std::move(symbols));
    }
    // All 26 letters are added even when the corpus lacks some, so any lowercase word can be split
    // into known pieces.
    for (char c = 'a'; c <= 'z'; ++c) pieces.insert(std::string(1, c));
    std::vector<std::pair<std::string, std::string>> merges;
    // Learning stops at 1,024 pieces, 1,000 merges, or when no word has two symbols left.
    while (pieces.size() < 1024 && merges.size() < 1000) {
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& w : words)
            for (std::size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
        if (counts.empty()) break;
        // The strict comparison keeps the first pair in map order among equal counts, so ties go
        // to the smallest pair and the result does not change between runs.
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;
        const auto pair = best->first;
        merges.push_back(pair);
        pieces.insert(pair.first + pair.second);
        for (auto& w : words) {
            std::vector<std::string> next;
            // Merges scan left to right without overlap: with the pair (a, a), the symbols a a a
            // become aa then a.
            for (std::size_t i = 0; i < w.size();) {
                if (i + 1 < w.size() && w[i] == pair.first && w[i + 1] == pair.second) {
                    next.push_back(pair.first + pair.second);
                    i += 2;
                } else {
                    next.push_back(w[i++]);
                }
            }
            w.swap(next);
        }
    }
    // Placeholder pieces fill the vocabulary up to exactly 1,024.
    for (int i = 0; pieces.size() < 1024; ++i) pieces.insert("<extra" + std::to_string(i) + ">");

    // The process id in the folder name keeps runs at the same time from writing the same file.
    const fs::path folder = fs::temp_directory_path() / ("sonaric-bpe-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream out(folder / "tokenizer.json");
    out << R"({"model":{"type":"BPE","vocab":{)";
    std::int64_t id = 0;
    // Ids follow the set's sorted order, not the order in which pieces were learned.
    for (const auto& p : pieces) {
        out << (id ? "," : "") << '"' << p << "\":" << id;
        ++id;
    }
    out << R"(},"merges":[)";
    // Merges are written as left and right piece joined by a space, in the order they were
    // learned.
    for (std::size_t i = 0; i < merges.size(); ++i)
        out << (i ? "," : "") << '"' << merges[i].first << ' ' << merges[i].second << '"';
    out << "]}}";
    return folder;
}

void BM_Encode100kWords(benchmark::State& state) {
    const fs::path folder = writeTokenizer();
    const auto tokenizer = sonaric::BpeTokenizer::load(folder);
    // The folder is removed before the timed loop starts.
    fs::remove_all(folder);
    const auto words = vocabbench::pseudoWords(100000, 11);
    std::size_t ids = 0;
    for (auto _ : state) {
        // The id counts are summed so that the encoding results are used.
        for (const auto& word : words) ids += tokenizer->encode(word, {.prependWordBoundary = true}).size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["merges"] = static_cast<double>(tokenizer->merges().size());
    // A rate counter: words per iteration times iterations, divided by the measured time.
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(words.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode100kWords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
