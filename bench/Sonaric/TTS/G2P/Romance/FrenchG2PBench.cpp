// The French front end on 1,000 generated sentences whose words a generated lexicon covers, on one
// core: both word passes, elision, stress, compounds and liaison. Target: at least 10,000 words per
// second.

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "Sonaric/TTS/G2P/Romance/FrenchG2P.hpp"

namespace {

using sonaric::FrenchG2P;
using sonaric::KokoroAneLexicon;

// Each function word is entered with its own spelling as its reading, and about 40 percent of the
// generated words are drawn from this list.
constexpr std::array<std::string_view, 24> functionWords{"le",   "la",   "les", "de",   "des",  "un",   "une",   "et",
                                                         "pour", "dans", "sur", "avec", "nous", "vous", "il",    "elle",
                                                         "ce",   "qui",  "que", "mais", "très", "tout", "aussi", "en"};
// Each content word is one to three of these syllables joined together, so two words can come out
// the same.
constexpr std::array<std::string_view, 20> syllables{"ma",  "ri",  "to",  "bé", "lon",  "cha", "peau",
                                                     "vin", "gre", "sol", "mi", "teur", "é",   "ou",
                                                     "fan", "qué", "ail", "ru", "ni",   "pâ"};
// One of these follows the last word of each sentence; every other word is followed by a single
// space.
constexpr std::array<std::string_view, 6> pauses{", ", ". ", " ? ", " ! ", "; ", " : "};

// Holds the lexicon, the text and the number of words written into the text, which the
// words-per-second counter is computed from.
struct Corpus {
    KokoroAneLexicon lexicon;
    std::string text;
    std::size_t words = 0;
};

Corpus makeCorpus(std::size_t sentences) {
    std::mt19937 rng(59);
    Corpus corpus;
    // `emplace` keeps the first entry for a key, so a repeated word keeps its first reading.
    for (const auto word : functionWords) corpus.lexicon.lower.emplace(std::string(word), std::string(word));
    // Content words: every one gets an entry, so the fallback is never needed.
    std::vector<std::string> content;
    for (int k = 0; k < 400; ++k) {
        std::string word;
        const int count = 1 + static_cast<int>(rng() % 3);
        for (int s = 0; s < count; ++s) word += syllables[rng() % syllables.size()];
        content.push_back(word);
        // Every content word gets the same reading, and each is entered before any text is built.
        corpus.lexicon.lower.emplace(word, "ˈami");
    }
    // Puts one content word in the h-aspiré set, so that the set is not empty while the text is
    // phonemized.
    corpus.lexicon.hAspireWords.insert(content[0]);
    for (std::size_t s = 0; s < sentences; ++s) {
        const int length = 6 + static_cast<int>(rng() % 10);
        for (int w = 0; w < length; ++w) {
            // The roll splits the words as follows: 0–39 gives a function word (40%), 40–44 an
            // elided "l'" form (5%), 45–47 a "-t-il" inversion (3%), 48–49 the acronym (2%) and
            // 50–99 a plain content word (50%).
            const auto roll = rng() % 100;
            if (roll < 40)
                corpus.text += functionWords[rng() % functionWords.size()];
            else if (roll < 45)
                corpus.text += "l'" + content[rng() % content.size()];
            else if (roll < 48)
                corpus.text += content[rng() % content.size()] + "-t-il";
            else if (roll < 50)
                corpus.text += "SNCF";
            else
                corpus.text += content[rng() % content.size()];
            // "l'word" and "word-t-il" each count as one word here.
            ++corpus.words;
            // Sentences run from 6 to 15 words, so every sentence ends in a pause mark.
            corpus.text += w + 1 == length ? std::string(pauses[rng() % pauses.size()]) : " ";
        }
    }
    return corpus;
}

void PhonemizeSentences(benchmark::State& state) {
    const Corpus corpus = makeCorpus(1000);
    std::size_t asked = 0;
    // The fallback only counts its calls and returns no reading, so `asked` shows how often the
    // lexicon missed.
    FrenchG2P g2p(corpus.lexicon, [&](const std::string&) -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    });
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(corpus.text));
    // `kIsRate` divides by the elapsed time, so words per run times iterations gives words per
    // second.
    state.counters["words_per_second"] = benchmark::Counter(
        static_cast<double>(corpus.words) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The count covers all iterations together, not a single run.
    state.counters["fallback_calls"] = static_cast<double>(asked);
}
BENCHMARK(PhonemizeSentences)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
