// Speech-token generation with scripted models: guidance, the cache transfer into the decode state,
// the stop rules, the length checks before and after the loop, short outputs, and reproducibility.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesizer.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace chatterbox_synth_tests {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;
// Elements in one layer of one key or value cache: the prefill outputs stack 30 such layers, and
// each decode state holds one layer.
constexpr std::int64_t layerElements = chatterboxCacheLayerElements;

// A BPE vocabulary with no merges, so each character stays its own token, plus the added tokens
// "[en]" and "[SPACE]".
const char* const tokenizerJson = R"({
  "added_tokens": [{"id": 2, "content": "[en]"}, {"id": 3, "content": "[SPACE]"}],
  "model": {"type": "BPE", "vocab": {"[UNK]": 1, "[en]": 2, "[SPACE]": 3, "a": 4, "b": 5, ".": 6}, "merges": []}
})";

// One pair of full-size fp16 caches for the whole program: element i of layer l holds l + (i % 4) / 4.
const std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>& sharedCaches() {
    // Built on the first call and shared by every prefill run, so the 60 half-precision layers are
    // filled only once. Keys use offset 0 and values use offset 100: element 2 of value layer 29
    // holds 100 + 29 + 2 × 0.25 = 129.5, the value the first decode step reads back from kv_v_29.
    static const auto caches = [] {
        auto make = [](float offset) {
            auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{30, layerElements},
                                                        MLMultiArrayDataType::Float16);
            auto* data = static_cast<std::uint16_t*>(array->dataPointer());
            for (std::int64_t l = 0; l < 30; ++l) {
                // A layer's four values are converted to half once and then tiled across it. All
                // of them, up to 129.75, are exact in half precision, so the decode test can
                // compare them with ==.
                std::uint16_t pattern[4];
                for (int q = 0; q < 4; ++q)
                    pattern[q] = coreml::floatToHalf(offset + static_cast<float>(l) + q * 0.25f);
                for (std::int64_t i = 0; i < layerElements; ++i) data[l * layerElements + i] = pattern[i % 4];
            }
            return array;
        };
        return std::make_pair(make(0.0f), make(100.0f));
    }();
    return caches;
}

// Describes what the scripted prefill and decode models return; logitsFor turns it into one row of
// logits per step.
struct Script {
    std::vector<std::int64_t> tokens;  // the favoured token at each step; the last one repeats
    std::int64_t contrary = -1;        // favoured by the unconditional logits, and a little by the conditional
    // Two blocks of 8194. The first is read as the conditional logits and the second as the
    // unconditional ones, as the guidance test's arithmetic shows. Setting 8194 gives a single
    // block. installModels must run again after a change, because the model descriptions take
    // their logits shape from this field.
    std::int64_t logitCount = 2 * 8194;
};

// Wires a synthesizer to a tiny tokenizer, small tables, a zero voice and four scripted models. It
// keeps what each model is given so the tests can check the inputs.
struct SynthesizerFixture : ::testing::Test {
    SynthesizerFixture() {
        chatterboxtest::writeText(folder / "tokenizer.json", tokenizerJson);
        auto tables = std::make_shared<ChatterboxTables>();
        // Each table has 4 columns, and every value in row r is scale × r, because i / 4 is the
        // row. An embedding's first element therefore names its row: text row 255 holds 255, and
        // each position row adds 0.001.
        auto table = [](std::int64_t rows, float scale) {
            ChatterboxTables::Table t;
            t.rows = rows;
            t.cols = 4;
            t.values.resize(static_cast<std::size_t>(rows * 4));
            for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = scale * static_cast<float>(i / 4);
            return t;
        };
        tables->textEmb = table(2454, 1.0f);
        tables->speechEmb = table(8194, 1.0f);
        tables->textPos = table(256, 0.001f);
        tables->speechPos = table(1024, 0.001f);
        auto voice = std::make_shared<ChatterboxTables::Voice>();
        // Three conditioning rows of 0.5. This count is the 3 in the expected prefill length 3 + 5
        // + 2 and the C in the 255 - C text limit.
        voice->condEmb = table(3, 0.0f);
        voice->condEmb.cols = 1024;
        voice->condEmb.values.assign(3 * 1024, 0.5f);
        // These two prompt tokens come before the generated ones in the flow model's input, as the
        // first test's {1, 2, 10, ...} shows.
        voice->promptTokens = {1, 2};
        voice->promptFeat.rows = 4;
        voice->promptFeat.cols = 80;
        voice->promptFeat.values.assign(320, 0.0f);
        voice->embedding.assign(192, 0.0f);
        synthesizer.models.tokenizer = std::make_shared<ChatterboxTokenizer>(folder / "tokenizer.json");
        synthesizer.models.tables = tables;
        synthesizer.models.voice = voice;
        // The flow model only records its token input and returns an all-zero mel.
        synthesizer.models.flow = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 500}),
                          ct::arrayFeature("token_len", MLMultiArrayDataType::Int32, {1}),
                          ct::arrayFeature("prompt_len", MLMultiArrayDataType::Int32, {1}),
                          ct::arrayFeature("prompt_feat", MLMultiArrayDataType::Float32, {1, 1000, 80}),
                          ct::arrayFeature("embedding", MLMultiArrayDataType::Float32, {1, 192}),
                          ct::arrayFeature("z", MLMultiArrayDataType::Float32, {1, 80, 1000})},
                         {ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, 1000})}),
            [this](const ct::ScriptInputs& inputs, coreml::MLState*) {
                flowTokens = ct::values(*inputs.multiArray("tokens"));
                return ct::ScriptOutputs{{"mel", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 80, 1000},
                                                                                MLMultiArrayDataType::Float32)}};
            });
        // The vocoder returns 0.25 for all 480000 samples. The synthesizer's result is cut to 960
        // samples per speech token, so the sample counts the tests expect come from the token
        // count.
        synthesizer.models.vocoder = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, 1000}),
                          ct::arrayFeature("phase_vec", MLMultiArrayDataType::Float32, {1, 9, 1}),
                          ct::arrayFeature("noise", MLMultiArrayDataType::Float32, {1, 9, 480000})},
                         {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 480000})}),
            [](const ct::ScriptInputs&, coreml::MLState*) {
                return ct::ScriptOutputs{{"audio", ct::floatArray({1, 480000}, std::vector<float>(480000, 0.25f))}};
            });
        installModels();
    }

    // Step 0 is the prefill, and decode call n uses step n through curLens.size(). Steps beyond
    // the script reuse its last token. The favoured token gets 30 in the first block; a token of
    // 8194 or more favours nothing and leaves every logit at 0. With a contrary token, the
    // contrary token gets 25 in the first block and the favoured token gets 40 in the second, so
    // weight w scores them 30 + w(30 − 40) and 25 + 25w.
    std::vector<float> logitsFor(std::int64_t step) const {
        std::vector<float> logits(static_cast<std::size_t>(script.logitCount), 0.0f);
        const auto& tokens = script.tokens;
        const auto token = tokens[std::min<std::size_t>(static_cast<std::size_t>(step), tokens.size() - 1)];
        if (token < 8194 && token < script.logitCount) logits[static_cast<std::size_t>(token)] = 30.0f;
        if (script.contrary >= 0 && script.logitCount >= 2 * 8194) {
            logits[static_cast<std::size_t>(script.contrary)] = 25.0f;
            logits[static_cast<std::size_t>(8194 + token)] = 40.0f;
        }
        return logits;
    }

    // Rebuilds the prefill and decode models so their descriptions match script.logitCount and the
    // given state size. The decode model declares 60 fp16 states, kv_k_0 to kv_k_29 and kv_v_0 to
    // kv_v_29, each stateElements long. The default equals one prefill cache layer, and a smaller
    // size makes the states shorter than the caches they must take.
    void installModels(std::int64_t stateElements = layerElements) {
        std::vector<coreml::MLFeatureDescription> states;
        for (int l = 0; l < 30; ++l) {
            states.push_back(
                ct::stateFeature("kv_k_" + std::to_string(l), MLMultiArrayDataType::Float16, {stateElements}));
            states.push_back(
                ct::stateFeature("kv_v_" + std::to_string(l), MLMultiArrayDataType::Float16, {stateElements}));
        }
        synthesizer.models.prefill = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {2, 256, 1024}),
                          ct::arrayFeature("input_len", MLMultiArrayDataType::Int32, {1})},
                         {ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, script.logitCount}),
                          ct::arrayFeature("align_attn", MLMultiArrayDataType::Float32, {3, 2, 1024}),
                          ct::arrayFeature("kv_k", MLMultiArrayDataType::Float16, {30, layerElements}),
                          ct::arrayFeature("kv_v", MLMultiArrayDataType::Float16, {30, layerElements})}),
            [this](const ct::ScriptInputs& inputs, coreml::MLState*) {
                // Records the prefill length: conditioning rows, text tokens and two more
                // positions, 3 + 5 + 2 for the text "a".
                inputLen = static_cast<std::int64_t>(ct::values(*inputs.multiArray("input_len"))[0]);
                const auto embeds = inputs.multiArray("inputs_embeds");
                // Position 3 is the first after the three conditioning rows. Batch row 0 is the
                // conditional input and row 1 the unconditional one, per the first test's
                // expectations.
                prefillRow = {embeds->get({0, 3, 0}).floatValue(), embeds->get({1, 3, 0}).floatValue()};
                // Step 0 logits and the shared caches, so every run transfers the same known
                // pattern.
                return ct::ScriptOutputs{
                    {"logits", ct::floatArray({1, script.logitCount}, logitsFor(0))},
                    {"align_attn", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{3, 2, 1024},
                                                                  MLMultiArrayDataType::Float32)},
                    {"kv_k", sharedCaches().first},
                    {"kv_v", sharedCaches().second}};
            });
        synthesizer.models.decode = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {2, 1, 1024}),
                          ct::arrayFeature("cur_len", MLMultiArrayDataType::Int32, {1})},
                         {ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, script.logitCount}),
                          ct::arrayFeature("align_attn", MLMultiArrayDataType::Float32, {3, 1024})},
                         states),
            [this](const ct::ScriptInputs& inputs, coreml::MLState* state) {
                // cur_len starts at the prefill length and grows by one per call: 10, 11, 12, 13
                // for "a".
                const auto cur = static_cast<std::int64_t>(ct::values(*inputs.multiArray("cur_len"))[0]);
                curLens.push_back(cur);
                const auto embeds = inputs.multiArray("inputs_embeds");
                // Speech row r holds r and a position adds at most 1.023, so truncating the fed
                // embedding's first value gives back the token id.
                fedTokens.push_back(static_cast<std::int64_t>(embeds->get({1, 0, 0}).floatValue()));
                // Only on the first decode call. By then the prefill caches must already be in the
                // decode state: layer 7 keys read 7.0 at element 0 and 7.75 at their last element,
                // and layer 29 values read 129.5 at element 2.
                if (curLens.size() == 1 && state) {
                    const auto k7 = state->buffer("kv_k_7");
                    const auto v29 = state->buffer("kv_v_29");
                    stateSample = {k7->get(0).floatValue(), k7->get(layerElements - 1).floatValue(),
                                   v29->get(2).floatValue()};
                }
                // Uses the count after the push, so the first decode call answers with the
                // script's step 1.
                return ct::ScriptOutputs{
                    {"logits",
                     ct::floatArray({1, script.logitCount}, logitsFor(static_cast<std::int64_t>(curLens.size())))},
                    {"align_attn", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{3, 1024},
                                                                  MLMultiArrayDataType::Float32)}};
            });
    }

    // Runs a synthesis and returns the ChatterboxError it throws. A call that returns normally
    // yields processingFailed("no error") instead.
    ChatterboxError errorOf(std::string_view text, ChatterboxSynthesisParameters p = {},
                            std::string_view language = "en") {
        return chatterboxtest::chatterboxErrorOf([&] { synthesizer.synthesize(text, language, p); });
    }

    sonaric::testing::TemporaryDirectory folder;
    ChatterboxSynthesizer synthesizer;
    Script script;
    std::int64_t inputLen = 0;
    std::vector<float> prefillRow, stateSample, flowTokens;
    // These accumulate across runs. Tests that synthesize twice clear fedTokens and curLens,
    // because logitsFor reads the step from curLens.size().
    std::vector<std::int64_t> curLens, fedTokens;
};

TEST_F(SynthesizerFixture, GeneratesFeedsBackAndRenders) {
    // "a" gives [en] a . between the text start and stop: T = 5, S = 5, so the stop is never held back.
    script.tokens = {10, 11, 6561, 12, 6562};
    // Upper-case "EN" is accepted. The prefill picks 10, and the decode calls are fed 10, 11, 6561
    // and 12 before the stop, 6562, is picked. 6561 is fed back but kept out of the speech tokens,
    // so the flow sees 1, 2, 10, 11, 12: three tokens over five steps.
    const auto result = synthesizer.synthesize("a", "EN");
    EXPECT_EQ(inputLen, 3 + 5 + 2);
    EXPECT_EQ(prefillRow[0], 255.0f);  // text start embedding + position 0
    EXPECT_EQ(prefillRow[1], 0.0f);    // the unconditional row leaves the text embedding out
    EXPECT_EQ(result.speechTokenCount, 3);
    EXPECT_EQ(result.decodeSteps, 5);
    EXPECT_EQ(curLens, (std::vector<std::int64_t>{10, 11, 12, 13}));
    EXPECT_EQ(fedTokens, (std::vector<std::int64_t>{10, 11, 6561, 12}));
    EXPECT_EQ(std::vector<float>(flowTokens.begin(), flowTokens.begin() + 6),
              (std::vector<float>{1, 2, 10, 11, 12, 0}));
    EXPECT_EQ(stateSample, (std::vector<float>{7.0f, 7.75f, 129.5f}));
    ASSERT_EQ(result.samples.size(), 3u * 960u);
    // The vocoder gave 0.25 everywhere, so the 0.0 first sample comes from the synthesizer's own
    // handling of the samples.
    EXPECT_EQ(result.samples[0], 0.0f);
    EXPECT_EQ(result.samples.back(), 0.25f);
}

TEST_F(SynthesizerFixture, GuidanceWeightZeroUsesConditionalLogitsOnly) {
    script.tokens = {10, 6562};
    script.contrary = 20;
    ChatterboxSynthesisParameters p;
    // Weight 0 leaves the conditional block alone: 30 for token 10 beats 25 for token 20.
    p.cfgWeight = 0.0f;
    synthesizer.synthesize("a", "en", p);
    EXPECT_EQ(fedTokens.front(), 10);
    // A second run that kept the old entries would start partway into the script, since the step
    // is taken from curLens.size().
    fedTokens.clear();
    curLens.clear();
    synthesizer.synthesize("a", "en");  // 0.5: 30 + 0.5 (30 - 40) < 25 + 0.5 × 25
    EXPECT_EQ(fedTokens.front(), 20);
}

TEST_F(SynthesizerFixture, RepeatedTokenForcesTheStop) {
    // The script never favours a stop token. The prefill and the first decode both pick 10 and the
    // next step picks 77, yet generation ends with two tokens after three steps.
    script.tokens = {10, 10, 77};
    const auto result = synthesizer.synthesize("a", "en");
    EXPECT_EQ(result.speechTokenCount, 2);
    EXPECT_EQ(result.decodeSteps, 3);
}

TEST_F(SynthesizerFixture, SameSeedSameTokens) {
    // A flat distribution: every token from the sampler's draw alone.
    script.tokens = {8194};
    script.logitCount = 2 * 8194;
    auto run = [&](std::uint64_t seed) {
        fedTokens.clear();
        curLens.clear();
        ChatterboxSynthesisParameters p;
        p.seed = seed;
        // A penalty of 1.0 leaves already generated tokens unweighted, so the distribution stays
        // flat for every draw.
        p.repetitionPenalty = 1.0f;
        // A random run may end in a ChatterboxError; the tokens fed before that point still count.
        try {
            synthesizer.synthesize("a", "en", p);
        } catch (const ChatterboxError&) {
        }
        return std::vector<std::int64_t>(fedTokens.begin(),
                                         fedTokens.begin() + std::min<std::size_t>(fedTokens.size(), 20));
    };
    const auto first = run(7);
    // At least 20 decode calls, so the three comparisons each cover 20 draws.
    EXPECT_EQ(first.size(), 20u);
    EXPECT_EQ(first, run(7));
    EXPECT_NE(first, run(8));
}

TEST_F(SynthesizerFixture, RefusesBeforeAnyModelRuns) {
    // The language is reported in lower case.
    EXPECT_EQ(errorOf("a", {}, "ZH"), ChatterboxError::unsupportedLanguage("zh"));
    // Each "a " adds "a" and "[SPACE]"; find the text whose T (with start and stop) is 252 = 255 - C.
    std::string text = "a";
    // T counts the encoded tokens plus start and stop. From "a" (T = 5) the loop reaches 5, 7, …,
    // 251, and the final "b" adds one to reach 252.
    auto tokensOf = [&](const std::string& t) {
        return static_cast<std::int64_t>(
                   synthesizer.models.tokenizer->encode(ChatterboxTokenizer::prepareText(t), "en").size()) +
               2;
    };
    while (tokensOf(text) < 252) text += tokensOf(text) == 251 ? "b" : " a";
    ASSERT_EQ(tokensOf(text), 252);
    EXPECT_EQ(errorOf(text), ChatterboxError::textTooLong(252, 251));
    // inputLen is still 0, so the prefill model never ran.
    EXPECT_EQ(inputLen, 0);
}

TEST_F(SynthesizerFixture, StopFirstMeansNoSpeech) {
    // The prefill already picks the stop, so there is no speech token to render.
    script.tokens = {6562};
    EXPECT_EQ(errorOf("a"), ChatterboxError::processingFailed("no speech tokens generated"));
}

TEST_F(SynthesizerFixture, BudgetIsCheckedAfterTheLoop) {
    // Never stops on its own: 1000 tokens, then too many for a 500-token flow with two prompt tokens.
    script.tokens.clear();
    // i × 7 % 6000 stays below 6000 and never equals its neighbour, so neither a stop nor a repeat
    // ends the loop.
    for (std::int64_t i = 0; i < 1001; ++i) script.tokens.push_back(i * 7 % 6000);
    // 498 is the 500 flow tokens less the two prompt tokens. The error reports all 1000 generated
    // tokens, so the count is compared only once the loop ends.
    EXPECT_EQ(errorOf("a"), ChatterboxError::generationTooLong(1000, 498));
    // The prefill gives the first of the 1000 tokens, so 999 decode calls give the rest.
    EXPECT_EQ(curLens.size(), 999u);
}

TEST_F(SynthesizerFixture, ShortOutputsAreRefused) {
    // A single block of 8194 logits, with the models rebuilt to describe it; the synthesizer
    // refuses this as processingFailed.
    script.tokens = {10, 6562};
    script.logitCount = 8194;
    installModels();
    EXPECT_EQ(errorOf("a").errorCase(), ChatterboxError::Case::processingFailed);
    script.logitCount = 2 * 8194;
    // Full logits again, but each decode state holds 1024 elements, fewer than one prefill cache
    // layer.
    installModels(1024);
    EXPECT_EQ(errorOf("a").errorCase(), ChatterboxError::Case::processingFailed);
}

TEST_F(SynthesizerFixture, ManagerLoadsOnFirstUseOnceAndKeepsFailuresOut) {
    int loads = 0;
    bool handlerGiven = true;
    bool fail = true;
    // The loader counts its calls, notes whether it got a progress handler, and throws until fail
    // is cleared.
    ChatterboxManager manager([&](const DownloadProgressHandler& handler) {
        ++loads;
        handlerGiven = handler != nullptr;
        if (fail) throw ChatterboxError::modelNotFound("chatterbox");
        return synthesizer.models;
    });
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { manager.initialize([](const DownloadProgress&) {}); }),
              ChatterboxError::modelNotFound("chatterbox"));
    // A failed load leaves the manager unloaded, so the next use loads again.
    EXPECT_FALSE(manager.isLoaded());
    fail = false;
    script.tokens = {10, 11, 6562};
    // synthesize loads on first use and passes no progress handler. loads reaches 2 because it
    // counts the failed attempt.
    const auto audio = manager.synthesize("a", "en");
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(handlerGiven);
    EXPECT_EQ(audio.sampleRate, 24000);
    // Two speech tokens, 10 and 11, at 960 samples each.
    EXPECT_EQ(audio.samples.size(), 2u * 960u);
    // The manager is already loaded, so initialize does not call the loader again.
    manager.initialize();
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { manager.synthesize("a", "xx"); }),
              ChatterboxError::unsupportedLanguage("xx"));
}

TEST_F(SynthesizerFixture, ManagerHoldsNoLockWhileLoading) {
    // Two first initialisations overlap: both load, neither waits for the other.
    std::atomic<int> entered{0};
    // Each load waits until both have entered, for up to five seconds. If loading held a lock, the
    // second could not enter and entered would stay at 1.
    ChatterboxManager manager([&](const DownloadProgressHandler&) {
        ++entered;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (entered.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return synthesizer.models;
    });
    EXPECT_FALSE(manager.isLoaded());
    std::thread other([&] { manager.initialize(); });
    manager.initialize();
    other.join();
    EXPECT_EQ(entered.load(), 2);
    EXPECT_TRUE(manager.isLoaded());
}

TEST(ChatterboxManagerSummary, FormatsTheLogLine) {
    ChatterboxSynthesizer::Result result;
    // 84480 samples at 24000 per second is 3.52 s.
    result.samples.resize(84480);
    result.speechTokenCount = 88;
    result.prefillSeconds = 0.1219;
    // Decode time is divided by decodeSteps, 89, not by the 88 tokens: 14.2 ms per step.
    result.decodeSeconds = 0.0142 * 89;
    result.decodeSteps = 89;
    result.flowSeconds = 0.3101;
    result.vocoderSeconds = 0.0959;
    // Milliseconds are truncated: 121.9 shows as 121, 310.1 as 310 and 95.9 as 95.
    EXPECT_EQ(ChatterboxManager::summary(result),
              "Synthesized 3.52s (88 tokens): prefill 121ms, decode 14.2ms/token, flow 310ms, vocoder 95ms");
    // With zero steps the whole 2.5 ms is reported per token instead of being divided by zero.
    result.decodeSteps = 0;
    result.decodeSeconds = 0.0025;
    EXPECT_NE(ChatterboxManager::summary(result).find("decode 2.5ms/token"), std::string::npos);
}

}  // namespace chatterbox_synth_tests
}  // namespace sonaric
