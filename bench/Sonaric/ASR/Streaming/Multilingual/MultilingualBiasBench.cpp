// The vocabulary bias's share of one decode step: the biased choice over 13,088 logits with 1,000
// terms, with the candidate list cached (a step without an emission) and rebuilt after an emission.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace {

using namespace sonaric;
constexpr std::int64_t vocabularySize = 13087;  // the blank is id 13087, so 13,088 logits

std::string syllable(std::mt19937& random) {
    static const char* consonants = "bcdfghklmnprstvz";
    static const char* vowels = "aeiou";
    return std::string(1, consonants[random() % 16]) + vowels[random() % 5];
}

// A vocabulary of word-initial and continuation pieces of one and two syllables, and 1,000 terms of
// two or three syllables (some of two words).
struct Setup {
    Setup() {
        std::mt19937 random(7);
        std::map<std::string, std::string> pieces;
        for (std::int64_t id = 0; id < vocabularySize; ++id) {
            std::string piece = (id % 3 == 0 ? "" : "\u2581") + syllable(random);
            if (id % 2) piece += syllable(random);
            pieces[std::to_string(id)] = piece;
        }
        tokenizer =
            std::make_shared<NemotronMultilingualTokenizer>(Tokenizer(pieces), std::unordered_set<std::int64_t>{});
        for (int i = 0; i < 1000; ++i) {
            std::string text = syllable(random) + syllable(random);
            if (i % 2) text += syllable(random);
            if (i % 5 == 0) text += " " + syllable(random) + syllable(random);
            terms.emplace_back(text);
        }
        NemotronMultilingualStreamingConfig config;
        config.vocabSize = vocabularySize;
        config.blankIdx = vocabularySize;
        StreamingNemotronMultilingualAsrManager::Models models;
        manager.installModels(models, config, tokenizer);
        manager.setCustomVocabulary(terms);
        logits = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, vocabularySize + 1},
                                                        coreml::MLMultiArrayDataType::Float32);
        auto* values = static_cast<float*>(logits->dataPointer());
        std::normal_distribution<float> noise(0.0f, 3.0f);
        for (std::int64_t i = 0; i <= vocabularySize; ++i) values[i] = noise(random);
        values[vocabularySize] = 40.0f;  // a confident blank: nothing flips, as on most frames
    }
    std::shared_ptr<NemotronMultilingualTokenizer> tokenizer;
    std::vector<CustomVocabularyTerm> terms;
    StreamingNemotronMultilingualAsrManager manager;
    std::shared_ptr<coreml::MLMultiArray> logits;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void CachedCandidates(benchmark::State& state) {
    auto& s = setup();
    auto bias = s.manager.vocabularyBias();
    state.counters["candidates"] = static_cast<double>(bias->candidates().size());
    for (auto _ : state) benchmark::DoNotOptimize(s.manager.biasedArgmax(*s.logits));
}
BENCHMARK(CachedCandidates)->Unit(benchmark::kMicrosecond);

// An emission before every step: the tail changes and the list is rebuilt with its continuations.
void RebuiltAfterAnEmission(benchmark::State& state) {
    auto& s = setup();
    auto bias = s.manager.vocabularyBias();
    std::int64_t token = 1;
    for (auto _ : state) {
        bias->track(token);
        token = (token * 7919 + 13) % vocabularySize;
        benchmark::DoNotOptimize(s.manager.biasedArgmax(*s.logits));
    }
}
BENCHMARK(RebuiltAfterAnEmission)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
