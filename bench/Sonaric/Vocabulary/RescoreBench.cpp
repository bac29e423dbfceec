// One rescoring call as the boosting session makes it for a 15-second piece: `ctcTokenRescore` on a
// transcript of 40 words with 188 frames of precomputed CTC log-probabilities over 1,025 columns,
// against vocabularies of 10 terms (with the spotter rescue) and 100 terms. Every fifth term is a
// transcript word with one letter changed, so some proposals reach the acoustic comparison.
// Targets on one core: under 2 ms with 10 terms, under 20 ms with 100.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"
#include "bench/Sonaric/Vocabulary/PseudoWords.hpp"

namespace {

namespace fs = std::filesystem;
using sonaric::CustomVocabularyTerm;
using sonaric::VocabularyRescorer;

constexpr std::size_t frames = 188;
constexpr std::size_t columns = 1025;
constexpr std::int64_t blank = 1024;
constexpr double frameSeconds = 15.0 / frames;

// Letters "a" to "z" (ids 0 to 25) and the same with the word marker (26 to 51).
fs::path writeTokenizer() {
    std::string vocab, merges;
    for (int i = 0; i < 26; ++i) {
        const std::string letter(1, static_cast<char>('a' + i));
        vocab +=
            "\"" + letter + "\":" + std::to_string(i) + ",\"\u2581" + letter + "\":" + std::to_string(26 + i) + ",";
        merges += std::string(i ? "," : "") + "\"\u2581 " + letter + "\"";
    }
    vocab += "\"\u2581\":52";
    const fs::path folder = fs::temp_directory_path() / ("sonaric-rescore-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "tokenizer.json")
        << R"({"model":{"type":"BPE","vocab":{)" << vocab << R"(},"merges":[)" << merges << "]}}";
    return folder;
}

struct Scene {
    std::string transcript;
    std::vector<sonaric::TokenTiming> tokens;
    VocabularyRescorer::LogProbMatrix logProbs;
    std::vector<std::string> words;
};

// 40 words over 15 s, one piece per letter; the frames hear the written letters over a noise floor.
Scene makeScene(const sonaric::CtcTokenizer& tokenizer) {
    Scene scene;
    scene.words = vocabbench::pseudoWords(40, 11, 3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-25.0f, -8.0f);
    scene.logProbs.assign(frames, std::vector<float>(columns));
    for (auto& row : scene.logProbs) {
        for (auto& value : row) value = noise(rng);
        row[blank] = -0.05f;
    }
    const double wordSeconds = 15.0 / static_cast<double>(scene.words.size());
    for (std::size_t w = 0; w < scene.words.size(); ++w) {
        const std::string& word = scene.words[w];
        const double start = static_cast<double>(w) * wordSeconds;
        const double piece = wordSeconds / static_cast<double>(word.size() + 1);
        const auto ids = tokenizer.encode(word);
        for (std::size_t k = 0; k < word.size(); ++k) {
            const double begin = start + static_cast<double>(k) * piece;
            scene.tokens.push_back({(k == 0 ? "\u2581" : "") + word.substr(k, 1), 0, begin, begin + piece, 0.9f});
            const auto frame = static_cast<std::size_t>(begin / frameSeconds);
            if (frame < frames && k < ids.size()) {
                scene.logProbs[frame][static_cast<std::size_t>(ids[k])] = -0.1f;
                scene.logProbs[frame][blank] = -3.0f;
            }
        }
        scene.transcript += (w ? " " : "") + word;
    }
    return scene;
}

std::vector<CustomVocabularyTerm> makeTerms(std::size_t count, const Scene& scene,
                                            const sonaric::CtcTokenizer& tokenizer) {
    std::vector<CustomVocabularyTerm> terms;
    const auto others = vocabbench::pseudoWords(count, 23, 3);
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = others[i] + "ix";
        if (i % 5 == 0) {
            text = scene.words[(i * 7) % scene.words.size()] + "qu";
            text[0] = text[0] == 'z' ? 'y' : static_cast<char>(text[0] + 1);
        }
        terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(text));
    }
    return terms;
}

void Rescore(benchmark::State& state) {
    const fs::path folder = writeTokenizer();
    const auto tokenizer = sonaric::CtcTokenizer::load(folder);
    const Scene scene = makeScene(*tokenizer);
    sonaric::CustomVocabularyContext vocabulary(makeTerms(static_cast<std::size_t>(state.range(0)), scene, *tokenizer),
                                                0.5f, -12.0f, 0.52f, 0.54f, 3);
    const auto rescorer =
        VocabularyRescorer::create(sonaric::CtcKeywordSpotter(sonaric::CtcModels{}, blank), std::move(vocabulary),
                                   VocabularyRescorer::Config::defaultConfig(), folder);
    std::size_t replacements = 0;
    for (auto _ : state) {
        const auto output =
            rescorer.ctcTokenRescore(scene.transcript, scene.tokens, scene.logProbs, frameSeconds, 4.5f, 0.5, 0.55f);
        replacements = output.replacements().size();
        benchmark::DoNotOptimize(output.text().data());
    }
    state.counters["replacements"] = static_cast<double>(replacements);
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(Rescore)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
