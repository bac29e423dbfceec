// The English lexicon phonemizer on one core. Target: at least 200,000 lexicon-hit words per second
// over 10,000 words of text covered by a generated lexicon. Also times one unknown word through the
// neural fallback on tiny real bundles, and the greedy loop's cost per decoder step: a word that
// ends after 2 decoder passes against one that runs all 64, on the executor (tiny bundles) and on
// scripted models (the loop's own overhead: input arrays, feature providers, logits reading).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneEnglishPhonemizer.hpp"
#include "tests/Sonaric/TTS/FrontEnd/TinyG2PBundles.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace fs = std::filesystem;
using sonaric::G2PModel;
using sonaric::KokoroAneEnglishPhonemizer;

namespace {

struct Corpus {
    std::shared_ptr<const KokoroAneEnglishPhonemizer::Lexicon> lower;
    std::shared_ptr<const KokoroAneEnglishPhonemizer::Lexicon> caseSensitive;
    std::string text;
};

// 5,000 invented words with 3 to 6 phoneme tokens each, and 10,000 words of text drawn from them:
// some capitalised, some followed by a comma or a full stop, a few possessives.
const Corpus& corpus() {
    static const Corpus made = [] {
        std::mt19937 rng(58);
        const std::string phonemes[] = {"h", "ə", "l", "O", "w", "ɜ", "ɹ", "d", "s", "A", "k", "æ", "t", "ɪ", "n"};
        KokoroAneEnglishPhonemizer::Lexicon lower;
        KokoroAneEnglishPhonemizer::Lexicon caseSensitive;
        for (char c = 'A'; c <= 'Z'; ++c) caseSensitive[std::string(1, c)] = {"ˈ", std::string(1, char(c + 32))};
        std::vector<std::string> words;
        while (words.size() < 5000) {
            std::string word;
            const int length = 3 + int(rng() % 7);
            for (int i = 0; i < length; ++i) word += char('a' + rng() % 26);
            std::vector<std::string> tokens;
            for (int i = 0, n = 3 + int(rng() % 4); i < n; ++i) tokens.push_back(phonemes[rng() % 15]);
            if (lower.emplace(word, tokens).second) words.push_back(word);
        }
        std::string text;
        for (int i = 0; i < 10000; ++i) {
            std::string word = words[rng() % words.size()];
            if (rng() % 5 == 0) word[0] = char(word[0] - 32);
            if (rng() % 50 == 0) word += "'s";
            text += word;
            const auto mark = rng() % 12;
            text += mark == 0 ? ", " : mark == 1 ? ". " : " ";
        }
        return Corpus{std::make_shared<const KokoroAneEnglishPhonemizer::Lexicon>(std::move(lower)),
                      std::make_shared<const KokoroAneEnglishPhonemizer::Lexicon>(std::move(caseSensitive)),
                      std::move(text)};
    }();
    return made;
}

void BM_LexiconHits(benchmark::State& state) {
    const auto& c = corpus();
    // Every word resolves before the model: a fallback that fails loudly proves it.
    const KokoroAneEnglishPhonemizer phonemizer(c.lower, c.caseSensitive, {}, {",", "."},
                                                [](const std::string& key) -> std::optional<std::vector<std::string>> {
                                                    throw std::runtime_error("unexpected model call for " + key);
                                                });
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize(c.text));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LexiconHits)->Unit(benchmark::kMillisecond);

// HOME in a fresh folder holding the tiny bundles: bos -> 5 (-> 5 ...) with `steps` decoder passes.
struct TinyHome {
    explicit TinyHome(int steps) {
        char pattern[] = "/tmp/sonaric-g2p-bench-XXXXXX";
        root = mkdtemp(pattern);
        const auto directory = root / ".cache" / "sonaric" / "Models" / "kokoro";
        fs::create_directories(directory);
        std::ofstream(directory / "g2p_vocab.json")
            << R"({"grapheme_to_id": {"z": 4, "o": 5}, "id_to_phoneme": {"5": "z", "6": "ɔ"}})";
        // 1 -> 5 -> end (2 passes), or the chain 1 -> 5 -> 6 -> 5 -> ... up to the 64-pass cap.
        tiny_g2p::Transitions transitions = {{1, 5}};
        if (steps > 2) transitions.insert(transitions.end(), {{5, 6}, {6, 5}});
        tiny_g2p::writeEnglishG2P(directory, transitions, 12);
        setenv("HOME", root.c_str(), 1);
        unsetenv("CI");
    }
    ~TinyHome() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

// One unknown word through the phonemizer's neural fallback on tiny real bundles.
void BM_UnknownWordTinyBundles(benchmark::State& state) {
    TinyHome home(int(state.range(0)));
    G2PModel model;
    model.ensureModelsLoaded();
    const auto& c = corpus();
    const KokoroAneEnglishPhonemizer phonemizer(c.lower, c.caseSensitive, {}, {},
                                                [&](const std::string& key) { return model.phonemize(key); });
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize("zozo"));
}
BENCHMARK(BM_UnknownWordTinyBundles)->Arg(2)->Arg(64)->Unit(benchmark::kMicrosecond);

// The loop alone: scripted encoder and decoder that do no work beyond making their output.
void BM_GreedyLoopScripted(benchmark::State& state) {
    namespace ct = coreml::testing;
    const int steps = int(state.range(0));
    TinyHome home(2);
    const auto flexible = [](const std::string& name, coreml::MLMultiArrayDataType type, std::size_t rank) {
        auto d = ct::arrayFeature(name, type, std::vector<std::int64_t>(rank, 1));
        d.multiArrayConstraint->shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::range;
        d.multiArrayConstraint->shapeConstraint.sizeRangeForDimension.assign(rank, coreml::MLSizeRange{1, -1});
        return d;
    };
    using Type = coreml::MLMultiArrayDataType;
    auto encoder = ct::makeScriptedModel(
        ct::describe({flexible("input_ids", Type::Int32, 2)}, {flexible("encoder_hidden_states", Type::Float32, 3)}),
        [](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"encoder_hidden_states", ct::floatArray({1, 1, 1}, {0})}};
        });
    auto decoder = ct::makeScriptedModel(
        ct::describe(
            {flexible("decoder_input_ids", Type::Int32, 2), flexible("encoder_hidden_states", Type::Float32, 3),
             flexible("position_ids", Type::Int32, 2), flexible("causal_mask", Type::Float32, 3)},
            {flexible("logits", Type::Float32, 3)}),
        [steps](const ct::ScriptInputs& inputs, coreml::MLState*) {
            const auto n = inputs.multiArray("decoder_input_ids")->shape()[1];
            auto logits = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n, 12}, Type::Float32);
            static_cast<float*>(logits->dataPointer())[(n - 1) * 12 + (n >= steps ? 2 : 5)] = 1.0f;
            return ct::ScriptOutputs{{"logits", logits}};
        });
    G2PModel model([&](const fs::path& bundle, const coreml::MLModelConfiguration&) {
        return bundle.filename() == "G2PEncoder.mlmodelc" ? encoder : decoder;
    });
    model.ensureModelsLoaded();
    for (auto _ : state) benchmark::DoNotOptimize(model.phonemize("zozo"));
}
BENCHMARK(BM_GreedyLoopScripted)->Arg(2)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
