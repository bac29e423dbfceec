// The Tindel synthesis with scripted models: the prompt and its 512-row limit, the cache transfer,
// the token loop (first step's history, 6561 fed back but not rendered, the budget while decoding,
// the silence tokens), each capacity's flow and vocoder sizes, the checks of every model output,
// reproducibility, and the manager around it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelManager.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSynthesizer.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace chatterbox_tindel_synth_tests {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;
// Elements per cache layer. The prefill cache outputs and every decode state are sized by it: 12 ×
// 1179648 = 14155776 in the refusal test.
constexpr std::int64_t layerElements = chatterboxTindelCacheLayerElements;
// The row width of the text, speech and conditioning tables, and of each embedding row fed to the
// models.
constexpr std::int64_t H = 768;

// "A", "a", "Ġ", ".", "Ġa": "a a a" prepares to "A a a." and encodes to 1 5 5 4.
const char* const vocabJson = R"({"A": 1, "a": 2, "\u0120": 3, ".": 4, "\u0120a": 5})";
// The one merge rule joins Ġ and a, which is why each " a" after the first becomes id 5.
const char* const mergesText = "#version: 0.2\n\u0120 a\n";

// Every element of row r equals offset + r, so any element read back from an embedding names the
// row that was copied.
ChatterboxTables::Table filledTable(std::int64_t rows, float offset) {
    ChatterboxTables::Table table;
    table.rows = rows;
    table.cols = H;
    table.values.resize(static_cast<std::size_t>(rows * H));
    for (std::int64_t r = 0; r < rows; ++r)
        std::fill_n(table.values.begin() + r * H, H, offset + static_cast<float>(r));
    return table;
}

// Text row r holds 1000 + r, speech row r holds r: the fed token is readable from the input.
const std::shared_ptr<const ChatterboxTables::Tindel>& sharedTables() {
    // Built once and shared: 6 text rows cover ids 0 to 5, and 6563 speech rows cover every id up
    // to the stop token 6562.
    static const auto tables = [] {
        auto t = std::make_shared<ChatterboxTables::Tindel>();
        t->textEmb = filledTable(6, 1000.0f);
        t->speechEmb = filledTable(6563, 0.0f);
        return std::shared_ptr<const ChatterboxTables::Tindel>(std::move(t));
    }();
    return tables;
}

// Full-size fp16 caches for the whole program: element i of layer l holds l + (i % 4) / 4 (keys) and
// 100 more (values).
const std::shared_ptr<MLMultiArray>& sharedCache(bool values) {
    // Each element of layer l is l + q × 0.25 with q = i % 4, stored as fp16. Worked: layer 11
    // element 0 is 11.0, and its last element (1179647 % 4 = 3) is 11.75. Value layer 3 element 2
    // is 100 + 3 + 0.5 = 103.5. These are the three numbers the decode script reads from its
    // state.
    auto make = [](float offset) {
        auto array =
            std::make_shared<MLMultiArray>(std::vector<std::int64_t>{12, layerElements}, MLMultiArrayDataType::Float16);
        auto* data = static_cast<std::uint16_t*>(array->dataPointer());
        for (std::int64_t l = 0; l < 12; ++l) {
            std::uint16_t pattern[4];
            for (int q = 0; q < 4; ++q) pattern[q] = coreml::floatToHalf(offset + static_cast<float>(l) + q * 0.25f);
            for (std::int64_t i = 0; i < layerElements; ++i) data[l * layerElements + i] = pattern[i % 4];
        }
        return array;
    };
    // Static, so the two arrays of 12 × 1179648 halves are filled once for the whole program.
    static const auto keys = make(0.0f);
    static const auto valueCache = make(100.0f);
    return values ? valueCache : keys;
}

struct TindelFixture : ::testing::Test {
    // Writes the tokenizer files into a temporary folder, then sets the default voice of 3
    // conditioning rows and 2 prompt tokens before the models are built.
    TindelFixture() {
        chatterboxtest::writeText(folder / "vocab.json", vocabJson);
        chatterboxtest::writeText(folder / "merges.txt", mergesText);
        chatterboxtest::writeText(folder / "added_tokens.json", "{}");
        tokenizer = std::make_shared<ChatterboxTindelTokenizer>(folder / "vocab.json", folder / "merges.txt",
                                                                folder / "added_tokens.json");
        setVoice(3, 2);
        installModels();
    }

    // A voice of `condRows` conditioning rows (all 0.5) and `promptTokens` prompt tokens (1, 2, ...).
    void setVoice(std::int64_t condRows, std::int64_t promptTokens) {
        auto voice = std::make_shared<ChatterboxTables::Voice>();
        voice->condEmb.rows = condRows;
        voice->condEmb.cols = H;
        voice->condEmb.values.assign(static_cast<std::size_t>(condRows * H), 0.5f);
        for (std::int64_t i = 0; i < promptTokens; ++i) voice->promptTokens.push_back(static_cast<std::int32_t>(i + 1));
        // Two prompt feature rows per prompt token.
        voice->promptFeat.rows = 2 * promptTokens;
        voice->promptFeat.cols = 80;
        voice->promptFeat.values.assign(static_cast<std::size_t>(2 * promptTokens * 80), 0.0f);
        voice->embedding.assign(192, 0.0f);
        this->voice = voice;
    }

    // The favoured token of each step (the last repeats) at 30 over zeros, unless `logits` is set.
    std::vector<float> logitsFor(std::int64_t step) const {
        // Steps past the script's end repeat its last token. Worked: with {10, 6562}, step 0
        // favours 10, and step 1 and every later step favour 6562. A token at or beyond logitCount
        // sets nothing, leaving all logits zero.
        if (logits) return logits(step);
        std::vector<float> values(static_cast<std::size_t>(logitCount), 0.0f);
        const auto token = tokens[std::min<std::size_t>(static_cast<std::size_t>(step), tokens.size() - 1)];
        if (token < logitCount) values[static_cast<std::size_t>(token)] = 30.0f;
        return values;
    }

    std::shared_ptr<MLMultiArray> logitsArray(std::int64_t step) const {
        const auto values = logitsFor(step);
        // Integer logits, used to check that the synthesizer refuses an Int32 output.
        if (logitType == MLMultiArrayDataType::Int32)
            return ct::int32Array({1, logitCount}, std::vector<std::int32_t>(values.begin(), values.end()));
        return ct::floatArray({1, logitCount}, values);
    }

    std::vector<coreml::MLFeatureDescription> present(std::vector<coreml::MLFeatureDescription> features) const {
        // Drops each output named in missing from the description, so the model lacks that output
        // altogether.
        std::erase_if(features, [&](const auto& d) { return missing.contains(d.name); });
        return features;
    }

    // Descriptions are fixed here, so a test that changes capacity, logitCount, logitType,
    // cacheRows, stateElements, shortMel or missing must call this again. The scripts read the
    // token script and the recording fields at run time.
    void installModels() {
        const std::int64_t B = flowTokenBucket(capacity);
        const std::int64_t M = melFrameBucket(capacity);
        std::vector<coreml::MLFeatureDescription> states;
        for (int l = 0; l < 12; ++l) {
            // Each of the 12 layers has a key state and a value state of stateElements fp16
            // elements; a shorter size lets a test check the state-size refusal.
            states.push_back(
                ct::stateFeature("kv_k_" + std::to_string(l), MLMultiArrayDataType::Float16, {stateElements}));
            states.push_back(
                ct::stateFeature("kv_v_" + std::to_string(l), MLMultiArrayDataType::Float16, {stateElements}));
        }
        models.prefill = ct::makeScriptedModel(
            ct::describe(
                {ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {1, 512, H}),
                 ct::arrayFeature("input_len", MLMultiArrayDataType::Int32, {1})},
                present({ct::arrayFeature("logits", logitType, {1, logitCount}),
                         ct::arrayFeature("kv_k", MLMultiArrayDataType::Float16, {12, layerElements}),
                         ct::arrayFeature("kv_v", MLMultiArrayDataType::Float16, {cacheRows, layerElements})})),
            [this](const ct::ScriptInputs& inputs, coreml::MLState*) {
                // Recorded so tests can check the prompt length and the prefill rows the
                // synthesizer built.
                inputLen = static_cast<std::int64_t>(ct::values(*inputs.multiArray("input_len"))[0]);
                prefillEmbeds = ct::values(*inputs.multiArray("inputs_embeds"));
                auto values = sharedCache(true);
                // With cacheRows other than 12, the value cache gets that many layers, which the
                // synthesizer must refuse.
                if (cacheRows != 12) {
                    values = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{cacheRows, layerElements},
                                                            MLMultiArrayDataType::Float16);
                }
                // Step 0's logits come from prefill, so the first sampled token is the script's
                // first entry.
                return ct::ScriptOutputs{{"logits", logitsArray(0)}, {"kv_k", sharedCache(false)}, {"kv_v", values}};
            });
        models.decode = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {1, 1, H}),
                          ct::arrayFeature("cur_len", MLMultiArrayDataType::Int32, {1})},
                         present({ct::arrayFeature("logits", logitType, {1, logitCount})}), states),
            [this](const ct::ScriptInputs& inputs, coreml::MLState* state) {
                curLens.push_back(static_cast<std::int64_t>(ct::values(*inputs.multiArray("cur_len"))[0]));
                const auto embeds = ct::values(*inputs.multiArray("inputs_embeds"));
                // Speech row r holds r, so the first embedding element is the id of the token fed
                // back.
                fedTokens.push_back(static_cast<std::int64_t>(embeds[0]));
                // Only on the first decode call, when the state still holds what prefill left;
                // nothing in this script writes to it.
                if (curLens.size() == 1 && state) {
                    const auto k11 = state->buffer("kv_k_11");
                    const auto v3 = state->buffer("kv_v_3");
                    stateSample = {k11->get(0).floatValue(), k11->get(layerElements - 1).floatValue(),
                                   v3->get(2).floatValue()};
                }
                // Decode call n returns step n's logits, because after n calls curLens holds n
                // entries.
                return ct::ScriptOutputs{{"logits", logitsArray(static_cast<std::int64_t>(curLens.size()))}};
            });
        models.flow = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, B}),
                          ct::arrayFeature("token_len", MLMultiArrayDataType::Int32, {1}),
                          ct::arrayFeature("prompt_len", MLMultiArrayDataType::Int32, {1}),
                          ct::arrayFeature("prompt_feat", MLMultiArrayDataType::Float32, {1, M, 80}),
                          ct::arrayFeature("embedding", MLMultiArrayDataType::Float32, {1, 192}),
                          ct::arrayFeature("z", MLMultiArrayDataType::Float32, {1, 80, M})},
                         present({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, melFrames(M)})})),
            [this, M](const ct::ScriptInputs& inputs, coreml::MLState*) {
                flowTokens = ct::values(*inputs.multiArray("tokens"));
                tokenLen = static_cast<std::int64_t>(ct::values(*inputs.multiArray("token_len"))[0]);
                // Band b, frame f holds b × 10000 + f.
                const std::int64_t frames = melFrames(M);
                std::vector<float> mel(static_cast<std::size_t>(80 * frames));
                for (std::int64_t b = 0; b < 80; ++b)
                    for (std::int64_t f = 0; f < frames; ++f)
                        mel[static_cast<std::size_t>(b * frames + f)] = static_cast<float>(b * 10000 + f);
                // Each value names its band and frame, so the vocoder input shows which flow
                // frames were passed and where they landed.
                return ct::ScriptOutputs{{"mel", ct::floatArray({1, 80, frames}, mel)}};
            });
        models.vocoder = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, M}),
                          ct::arrayFeature("phase_vec", MLMultiArrayDataType::Float32, {1, 9, 1}),
                          ct::arrayFeature("noise", MLMultiArrayDataType::Float32, {1, 9, M * 480})},
                         present({ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, M * 480})})),
            [this, M](const ct::ScriptInputs& inputs, coreml::MLState*) {
                vocoderMel = ct::values(*inputs.multiArray("mel"));
                // The noise element count is checked against 9 × M × 480.
                noiseCount = inputs.multiArray("noise")->count();
                return ct::ScriptOutputs{
                    {"audio",
                     ct::floatArray({1, M * 480}, std::vector<float>(static_cast<std::size_t>(M * 480), 0.25f))}};
            });
        models.capacity = capacity;
        models.tokenizer = tokenizer;
        models.tables = sharedTables();
        models.voice = voice;
    }

    // Worked: the standard capacity's M of 1000 with shortMel gives 999 frames, so 80 × 999 =
    // 79920 values against the expected 80000.
    std::int64_t melFrames(std::int64_t M) const { return shortMel ? M - 1 : M; }

    ChatterboxTindelSynthesizer::Result synthesize(std::string_view text, std::uint64_t seed = 1,
                                                   const ChatterboxTindelSamplingParameters& parameters = {}) {
        // Re-applied on each call, so a voice set after installModels is still used.
        models.voice = voice;
        return ChatterboxTindelSynthesizer{models}.synthesize(text, seed, parameters);
    }

    ChatterboxError errorOf(std::string_view text, const ChatterboxTindelSamplingParameters& parameters = {}) {
        return chatterboxtest::chatterboxErrorOf([&] { synthesize(text, 1, parameters); });
    }

    std::int64_t textTokens(const std::string& text) const {
        // Counts the ids of the prepared text, on which the prompt row limit and the prefill
        // length depend.
        return static_cast<std::int64_t>(tokenizer->encode(ChatterboxTindelTokenizer::prepareText(text)).size());
    }

    sonaric::testing::TemporaryDirectory folder;
    std::shared_ptr<const ChatterboxTindelTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    ChatterboxTindelModels models;

    // The script and its faults.
    std::vector<std::int64_t> tokens{10, 6562};
    // When set, replaces the token script for every step.
    std::function<std::vector<float>(std::int64_t step)> logits;
    std::int64_t logitCount = 6563;
    MLMultiArrayDataType logitType = MLMultiArrayDataType::Float32;
    // Layers in the prefill value cache; 12 is valid.
    std::int64_t cacheRows = 12;
    std::int64_t stateElements = layerElements;
    bool shortMel = false;
    std::set<std::string> missing;
    // Chooses the token and frame buckets that installModels builds the flow and vocoder with.
    ChatterboxTindelOutputCapacity capacity = ChatterboxTindelOutputCapacity::standard;

    // What the models saw.
    std::int64_t inputLen = 0, tokenLen = 0, noiseCount = 0;
    std::vector<float> prefillEmbeds, stateSample, flowTokens, vocoderMel;
    std::vector<std::int64_t> curLens, fedTokens;
};

TEST_F(TindelFixture, GeneratesFeedsBackAndRenders) {
    // A sampled 6561 goes back to the model but not to the flow; three silence tokens follow.
    tokens = {10, 11, 6561, 12, 6562};
    const auto result = synthesize("a a a");
    ASSERT_EQ(textTokens("a a a"), 4);
    // Three conditioning rows, four text ids and one start row.
    const std::int64_t L = 3 + 4 + 1;
    EXPECT_EQ(inputLen, L);
    // Conditioning, the text rows of ids 1 5 5 4, the start token's speech row, then zeros.
    EXPECT_EQ(prefillEmbeds[2 * H + 767], 0.5f);
    // Text rows start at row 3: id 1 reads 1001, the first 5 at row 4 reads 1005, and the final 4
    // at row 6 reads 1004.
    EXPECT_EQ(prefillEmbeds[3 * H], 1001.0f);
    EXPECT_EQ(prefillEmbeds[4 * H + 767], 1005.0f);
    EXPECT_EQ(prefillEmbeds[6 * H], 1004.0f);
    // The start row is speech row 6561, whose elements all hold 6561.
    EXPECT_EQ(prefillEmbeds[7 * H + 5], 6561.0f);
    // Rows from L up to 512 are zero padding.
    EXPECT_EQ(prefillEmbeds[8 * H], 0.0f);
    EXPECT_EQ(prefillEmbeds.back(), 0.0f);

    // Layer-11 key elements 0 and last, and value layer 3 element 2, match sharedCache, so both
    // caches reached the decode state.
    EXPECT_EQ(stateSample, (std::vector<float>{11.0f, 11.75f, 103.5f}));
    // Each decode call's cur_len is one more than the last, starting at the prompt length L.
    EXPECT_EQ(curLens, (std::vector<std::int64_t>{L, L + 1, L + 2, L + 3}));
    // The sampled 6561 is fed back; the stop token is not.
    EXPECT_EQ(fedTokens, (std::vector<std::int64_t>{10, 11, 6561, 12}));
    // Five draws (10, 11, 6561, 12 and the stop), one more than the four decode calls.
    EXPECT_EQ(result.decodeSteps, 5);
    // Tokens 10, 11 and 12 plus three silence tokens; 6561 and the stop are not counted.
    EXPECT_EQ(result.speechTokenCount, 6);
    EXPECT_EQ(tokenLen, 2 + 6);
    // Prompt tokens 1 and 2, the three speech tokens without 6561, three silence tokens 4299, then
    // zero padding.
    EXPECT_EQ(std::vector<float>(flowTokens.begin(), flowTokens.begin() + 9),
              (std::vector<float>{1, 2, 10, 11, 12, 4299, 4299, 4299, 0}));
    // 960 samples per speech token: 6 × 960.
    ASSERT_EQ(result.samples.size(), 6u * 960u);
    EXPECT_EQ(result.samples[479], 0.0f);
    EXPECT_EQ(result.samples.back(), 0.25f);
    EXPECT_GE(result.prefillSeconds, 0.0);
}

TEST_F(TindelFixture, TheFirstStepPenalisesTheStartToken) {
    // Step 1 favours 6561 a little over 20; the history {6561} penalises it, so 20 is drawn. Later
    // steps see only the sampled history.
    logits = [](std::int64_t step) {
        std::vector<float> values(6563, 0.0f);
        if (step == 0) {
            // The gap between 30 and 29.9 is small enough that the penalty on 6561 lets 20 win
            // under the default parameters.
            values[6561] = 30.0f;
            values[20] = 29.9f;
        } else {
            values[6562] = 30.0f;
        }
        return values;
    };
    const auto result = synthesize("a");
    EXPECT_EQ(fedTokens, (std::vector<std::int64_t>{20}));
    // One speech token, 20, plus three silence tokens.
    EXPECT_EQ(result.speechTokenCount, 4);
}

TEST_F(TindelFixture, PromptLimitIs512Rows) {
    const std::string text = "a a a a a a";
    const std::int64_t T = textTokens(text);
    // Conditioning rows 511 − T, plus T text rows, plus the start row make exactly 512.
    setVoice(511 - T, 2);
    EXPECT_NO_THROW(synthesize(text));
    EXPECT_EQ(inputLen, 512);

    inputLen = 0;
    const std::string longer = text + " a";
    ASSERT_EQ(textTokens(longer), T + 1);
    // One more text token needs 513 rows; the error reports T + 1 tokens against the T this voice
    // leaves room for.
    EXPECT_EQ(errorOf(longer), ChatterboxError::textTooLong(T + 1, T));
    // The prefill never ran, so the limit is checked before any prediction.
    EXPECT_EQ(inputLen, 0);
}

TEST_F(TindelFixture, AFirstStopTokenMeansNoSpeech) {
    tokens = {6562};
    EXPECT_EQ(errorOf("a"), ChatterboxError::processingFailed("no speech tokens generated"));
    // No decode call: a stop as the first token ends generation at prefill.
    EXPECT_TRUE(curLens.empty());
}

TEST_F(TindelFixture, TheBudgetIsCheckedWhileDecoding) {
    // Never stops: with P = 2 the standard capacity allows 495 speech tokens, so token 496 throws
    // before its prediction. A 6561 in between is not counted and costs one more step.
    tokens.clear();
    // i × 7 % 6000 stays below 6000, so neither 6561 nor the stop appears, except the one 6561
    // placed at step 3.
    for (std::int64_t i = 0; i < 1000; ++i) tokens.push_back(i == 3 ? 6561 : i * 7 % 6000);
    EXPECT_EQ(errorOf("a"), ChatterboxError::generationTooLong(496, 495));
    // 496 decode calls: steps 1 to 496. The last of them yields speech token 496, since step 3's
    // 6561 is not counted. The budget falls by one per prompt token: 495 with 2 prompt tokens, 0
    // with 497.
    EXPECT_EQ(curLens.size(), 496u);

    // A voice whose prompt fills the bucket leaves no budget: the first speech token throws.
    curLens.clear();
    // With 497 prompt tokens the budget is 0. The first speech token comes from the prefill
    // logits, so no decode call is made.
    setVoice(3, 497);
    EXPECT_EQ(errorOf("a"), ChatterboxError::generationTooLong(1, 0));
    EXPECT_TRUE(curLens.empty());
}

TEST_F(TindelFixture, OnlyTheFirst6563LogitsAreSampled) {
    // A larger logits output is accepted; its largest value lies beyond 6563 and is never drawn.
    logitCount = 7000;
    logits = [](std::int64_t step) {
        std::vector<float> values(7000, 0.0f);
        values[6900] = 100.0f;
        values[step == 0 ? 10 : 6562] = 30.0f;
        return values;
    };
    installModels();
    // Token 10, then the stop, gives one speech token plus three silence tokens.
    EXPECT_EQ(synthesize("a").speechTokenCount, 4);
    EXPECT_EQ(fedTokens, (std::vector<std::int64_t>{10}));
}

TEST_F(TindelFixture, UnusableOutputsAreRefused) {
    struct Case {
        std::string label;
        std::function<void(TindelFixture&)> fault;
        ChatterboxError expected;
    };
    // Worked: 11 value layers hold 11 × 1179648 = 12976128 values against 12 × 1179648 = 14155776;
    // the short mel holds 80 × 999 = 79920 against 80 × 1000.
    const std::vector<Case> cases{
        {"prefill logits missing", [](TindelFixture& f) { f.missing = {"logits"}; },
         ChatterboxError::processingFailed("prefill outputs missing")},
        {"prefill cache missing", [](TindelFixture& f) { f.missing = {"kv_v"}; },
         ChatterboxError::processingFailed("prefill outputs missing")},
        {"flow mel missing", [](TindelFixture& f) { f.missing = {"mel"}; },
         ChatterboxError::processingFailed("flow output missing")},
        {"vocoder audio missing", [](TindelFixture& f) { f.missing = {"audio"}; },
         ChatterboxError::processingFailed("vocoder output missing")},
        {"6562 logits", [](TindelFixture& f) { f.logitCount = 6562; },
         ChatterboxError::processingFailed("prefill logits holds 6562 values, expected 6563")},
        {"integer logits", [](TindelFixture& f) { f.logitType = MLMultiArrayDataType::Int32; },
         ChatterboxError::processingFailed("unexpected MLMultiArray dataType 131104")},
        {"11 value layers", [](TindelFixture& f) { f.cacheRows = 11; },
         ChatterboxError::processingFailed("prefill kv_v holds 12976128 values, expected 14155776")},
        {"short state arrays", [](TindelFixture& f) { f.stateElements = layerElements - 1; },
         ChatterboxError::processingFailed("decode state array is not 1179648 fp16 elements")},
        {"short flow mel", [](TindelFixture& f) { f.shortMel = true; },
         ChatterboxError::processingFailed("flow mel holds 79920 values, expected 80000")},
    };
    for (const auto& c : cases) {
        TindelFixture& f = *this;
        // Every knob is reset before each fault, so a case sees only its own fault.
        f.missing.clear();
        f.logitCount = 6563;
        f.logitType = MLMultiArrayDataType::Float32;
        f.cacheRows = 12;
        f.stateElements = layerElements;
        f.shortMel = false;
        c.fault(f);
        installModels();
        EXPECT_EQ(errorOf("a"), c.expected) << c.label;
    }
    // The decode step's output, checked like the prefill's.
    missing.clear();
    shortMel = false;
    stateElements = layerElements;
    installModels();
    // Without a stop at step 0, the synthesizer has to call the decode model.
    tokens = {10, 11, 6562};
    // Keeps the state descriptions but gives the decode model only an "other" output, so prefill
    // passes and the first decode step finds no logits.
    models.decode =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {1, 1, H}),
                                            ct::arrayFeature("cur_len", MLMultiArrayDataType::Int32, {1})},
                                           {ct::arrayFeature("other", MLMultiArrayDataType::Float32, {1})},
                                           models.decode->modelDescription().stateDescriptions()),
                              [](const ct::ScriptInputs&, coreml::MLState*) {
                                  return ct::ScriptOutputs{{"other", ct::floatArray({1}, {0.0f})}};
                              });
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { ChatterboxTindelSynthesizer{models}.synthesize("a", 1); }),
              ChatterboxError::processingFailed("decode outputs missing"));
}

TEST_F(TindelFixture, EachCapacityHasItsSizes) {
    // Two generated tokens and three silence tokens after a two-token prompt: the vocoder gets flow
    // frames 4 to 13 left-aligned, read at the capacity's row stride, and noise for M × 480 samples.
    tokens = {10, 11, 6562};
    for (const auto c : chatterboxTindelOutputCapacityAllCases) {
        capacity = c;
        curLens.clear();
        // Rebuilds the flow and vocoder with this capacity's B and M.
        installModels();
        const std::int64_t M = melFrameBucket(c);
        const auto result = synthesize("a");
        EXPECT_EQ(flowTokens.size(), static_cast<std::size_t>(flowTokenBucket(c)));
        // Two prompt tokens, two speech tokens and three silence tokens.
        EXPECT_EQ(tokenLen, 7);
        EXPECT_EQ(noiseCount, 9 * M * 480);
        ASSERT_EQ(vocoderMel.size(), static_cast<std::size_t>(80 * M));
        // Two mel frames per token. The two prompt tokens cover frames 0 to 3, so the vocoder's
        // first frame is 4 and frame 13 is the last of the five tokens, with zeros after.
        EXPECT_EQ(vocoderMel[0], 4.0f);
        EXPECT_EQ(vocoderMel[9], 13.0f);
        EXPECT_EQ(vocoderMel[10], 0.0f);
        // Band 79 starts at 79 × M, not at 79 × 10; its tenth value is 79 × 10000 + 13.
        EXPECT_EQ(vocoderMel[static_cast<std::size_t>(79 * M + 9)], 790013.0f);
        // Five tokens of 960 samples each, with the prompt excluded.
        EXPECT_EQ(result.samples.size(), 5u * 960u);
    }
}

TEST_F(TindelFixture, TheSeedFixesEveryToken) {
    // Flat logits: every token comes from the draw alone (the stop token lies outside the nucleus).
    logits = [](std::int64_t) { return std::vector<float>(6563, 0.0f); };
    // Each run clears the recordings and keeps only the first 20 fed tokens.
    const auto run = [&](std::uint64_t seed) {
        fedTokens.clear();
        curLens.clear();
        chatterboxtest::chatterboxErrorOf([&] { synthesize("a", seed); });
        return std::vector<std::int64_t>(fedTokens.begin(), fedTokens.begin() + 20);
    };
    const auto first = run(7);
    // The same seed gives the same tokens; a different seed gives a different sequence.
    EXPECT_EQ(first, run(7));
    EXPECT_NE(first, run(8));
}

TEST_F(TindelFixture, ManagerLoadsOnFirstUseAndStaysLoaded) {
    platform::logging::CaptureSink log;
    int loads = 0;
    bool handlerGiven = true;
    bool fail = true;
    // The loader counts its calls, records whether a progress handler came, throws while fail is
    // set, and otherwise returns the fixture's models.
    ChatterboxTindelManager manager(ChatterboxTindelOutputCapacity::extended, [&](const DownloadProgressHandler& h) {
        ++loads;
        handlerGiven = h != nullptr;
        if (fail) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
        return models;
    });
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_EQ(manager.outputCapacity(), ChatterboxTindelOutputCapacity::extended);
    // The first synthesis loads on demand. The loader's error reaches the caller and the manager
    // stays unloaded, so a later call loads again.
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { manager.synthesize("a", 1); }),
              ChatterboxError::malformedAsset("tables dimensions mismatch"));
    EXPECT_FALSE(manager.isLoaded());

    fail = false;
    manager.initialize([](const DownloadProgress&) {});
    EXPECT_TRUE(handlerGiven);
    manager.initialize();
    // The second initialize does not load: two loads in all, the failed one and the first
    // successful one.
    EXPECT_EQ(loads, 2);
    const auto isReady = [&](const platform::logging::LogRecord& r) {
        return r.category == "ChatterboxTindelManager" &&
               r.message == "Chatterbox Tindel models ready (extended capacity)";
    };
    const auto readyRecords = log.records();
    // The ready line is logged once, for the one successful load.
    EXPECT_EQ(std::count_if(readyRecords.begin(), readyRecords.end(), isReady), 1);

    // A failed synthesis leaves the manager loaded; the next one succeeds without a load.
    tokens.assign(1000, 0);
    // There is never a stop, so synthesis runs into the budget.
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int64_t>(i * 7 % 6000);
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { manager.synthesize("a", 1); }).errorCase(),
              ChatterboxError::Case::generationTooLong);
    tokens = {10, 6562};
    const auto audio = manager.synthesize("a", 1);
    // The loaded models are reused after the failure.
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(audio.sampleRate, 24000);
    // One speech token plus three silence tokens make 4 × 960 samples, which is 0.16 s at 24000
    // Hz.
    EXPECT_EQ(audio.samples.size(), 4u * 960u);
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.category == "ChatterboxTindelManager" &&
               r.message.starts_with("Synthesized 0.16s (4 tokens): prefill ");
    }));
}

}  // namespace chatterbox_tindel_synth_tests
}  // namespace sonaric
