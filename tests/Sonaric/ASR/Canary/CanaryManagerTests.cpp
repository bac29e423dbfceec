// The Canary recogniser on scripted models: the window plan, what each model is fed (the padded
// window, lengths, the encoder output turned frames-first, the mask, the growing token sequence and
// its mask at every decoder step), the end token, the sequence length the decoder declares, the
// merge of overlapping windows, the text assembly, Float16 and strided outputs, the argmax rule and
// every missing or malformed output, and audio refused for a NaN or infinite sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/ASR/Canary/CanaryManager.hpp"
#include "Sonaric/ASR/Canary/CanaryPipeline.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

using namespace sonaric;
using namespace coreml;
using namespace coreml::testing;

namespace {

// The projection's logits width. Each token a Plan scripts, and CanaryConfig::eosId answered after
// them, is used as an index into a vector of this many scores.
constexpr std::int64_t vocabularySize = 32;
// The scripted tokenizer maps these two ids to the tags "<|en|>" and "<|transcribe|>", so they
// never reach the text. They fill input_ids positions 0 and 1 at the first decoder step.
const std::vector<std::int32_t> shortPrompt{7, 8};

// How the scripted models answer.
struct Plan {
    // The tokens of each window in order; the projection answers them one per step, then the end token.
    std::vector<std::vector<std::int64_t>> windows{{20, 21}};
    // Sets L, the second dimension declared for "input_ids" and "decoder_mask". The manager reads
    // its sequence length from this description.
    std::int64_t declaredLength = 16;  // 0: "input_ids" declares no array shape
    // std::nullopt leaves "encoder_length" out of the encoder's outputs. Otherwise it is answered
    // as a one-element Float32 array, and it decides how many ones the encoder mask gets.
    std::optional<float> encoderLength = 100.0f;
    MLMultiArrayDataType encoderType = MLMultiArrayDataType::Float32;
    MLMultiArrayDataType decoderType = MLMultiArrayDataType::Float32;
    MLMultiArrayDataType logitsType = MLMultiArrayDataType::Float32;
    bool stridedOutputs = false;  // padded encoder and decoder rows, logits as a column view
    // The names the scripted models answer under. The manager looks outputs up by fixed names, so
    // renaming one here makes the manager report that output as missing.
    std::string processedName = "processed", processedLengthName = "processed_length", encoderName = "encoder",
                decoderName = "decoder", logitsName = "logits";
    // The shape actually answered, while the description still declares [1, 1024, 188]. Only a
    // rank-3 shape gets the encoderValue pattern; any other shape stays all zero.
    std::vector<std::int64_t> encoderShape{1, 1024, 188};
    std::vector<std::int64_t> decoderRows{};  // replaces L rows
    // The width of each decoder row. The projection expects element 1023 of its hidden input to be
    // the 0.25 filler.
    std::int64_t decoderWidth = 1024;
    // Makes the projection answer an empty [1, 0] logits array.
    bool emptyLogits = false;
};

// What the scripted models saw.
struct Seen {
    // One entry per preprocessor run, that is, per window: the count of real samples before the
    // zero padding.
    std::vector<std::int64_t> audioLengths;
    // The first four samples fed to the preprocessor. Each window overwrites them, so after a
    // transcription they belong to the last window.
    std::vector<float> firstSamples;
    // Element 239999, the last of the 240000-sample input. It stays -1 until a preprocessor run
    // writes it.
    float lastSample = -1;
    std::int64_t featuresLength = -1;
    std::vector<float> embeddingProbes;  // embeddings[0, t, h] at the probe points
    // Like embeddingProbes, this is taken only at the very first decoder run, so both describe the
    // first window.
    std::vector<float> mask;
    std::vector<std::vector<std::int32_t>> ids;  // input_ids at every decoder step
    std::vector<std::vector<float>> decoderMasks;
    std::vector<float> hiddenFirst;  // hidden[0] at every projection
    // Atomic because the cancellation test reads it after a transcription attempted on the task's
    // thread.
    std::atomic<int> decoderRuns = 0;
    // Starts at -1 so the first preprocessor run makes it 0. It selects the window's token list in
    // Plan::windows.
    int window = -1;
    // Index into the current window's token list. Every preprocessor run resets it and every
    // projection run advances it.
    std::size_t step = 0;
};

// (t, h) pairs: the four corners of the 188 × 1024 embeddings plus one point inside.
const std::vector<std::pair<std::int64_t, std::int64_t>> probes{{0, 0}, {0, 1023}, {187, 0}, {5, 700}, {187, 1023}};

// The encoder's element (h, t), which the embeddings must hold at (t, h); exact in Float16.
float encoderValue(std::int64_t h, std::int64_t t) {
    // A whole part from 0 to 7 plus a multiple of 1/256 below 1: for h = 700, t = 5 that is 4 +
    // 5/256 = 4.01953125. Below 8, Float16's spacing is at most 1/256, so every value converts
    // without rounding.
    return static_cast<float>(h % 8) + static_cast<float>(t) / 256.0f;
}

// `values` (row-major for `shape`) in an array of `type` (Float32 or Float16 when padded), padded rows
// when `padded`; every dimension but the last two is 1.
std::shared_ptr<MLMultiArray> arrayOf(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type,
                                      const std::vector<float>& values, bool padded) {
    // Contiguous arrays are filled as Float32 and converted when another type is asked for.
    if (!padded) {
        auto floats = floatArray(shape, values);
        return type == MLMultiArrayDataType::Float32 ? floats : floats->converted(type);
    }
    // Rows are three elements longer than their width, and each outer stride is the next stride
    // times the next dimension. For [1, 16, 1024] the strides become {16432, 1027, 1}.
    auto strides = MLMultiArray::contiguousStrides(shape);
    const std::int64_t row = shape.back() + 3;
    strides[shape.size() - 2] = row;
    for (std::size_t d = shape.size() - 2; d-- > 0;) strides[d] = strides[d + 1] * shape[d + 1];
    // Only the shape's own elements are written below; the three padding slots at the end of each
    // row are never written.
    auto array = std::make_shared<MLMultiArray>(shape, type, strides);
    // Raw writes: the per-element setter is too slow for a million elements per test.
    const std::int64_t width = shape.back();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The flat index splits into a row and a column. Because every leading dimension is 1, row
        // × row stride reaches the element: i = 1025 at width 1024 lands at 1 × 1027 + 1 = 1028.
        const auto row = static_cast<std::int64_t>(i) / width;
        const std::int64_t offset = row * strides[strides.size() - 2] + static_cast<std::int64_t>(i) % width;
        // Float16 elements are stored as their raw 16-bit patterns.
        if (type == MLMultiArrayDataType::Float16)
            static_cast<std::uint16_t*>(array->dataPointer())[offset] = floatToHalf(values[i]);
        else
            static_cast<float*>(array->dataPointer())[offset] = values[i];
    }
    return array;
}

// Builds the preprocessor, encoder, decoder, projection and tokenizer the manager runs. All model
// closures share one Plan they answer by and one Seen they record into.
CanaryModels scriptedModels(std::shared_ptr<const Plan> plan, std::shared_ptr<Seen> seen) {
    CanaryModels models;
    models.preprocessor =
        makeScriptedModel(describe({arrayFeature("audio_signal", MLMultiArrayDataType::Float32, {1, 240000}),
                                    arrayFeature("audio_length", MLMultiArrayDataType::Int32, {1})},
                                   {arrayFeature(plan->processedName, MLMultiArrayDataType::Float32, {1, 2, 3}),
                                    arrayFeature(plan->processedLengthName, MLMultiArrayDataType::Float32, {1})}),
                          [plan, seen](const ScriptInputs& in, MLState*) {
                              const auto audio = in.multiArray("audio_signal");
                              // For example, 3 for three samples of audio, and 48001 for the last
                              // window of 432001 samples.
                              seen->audioLengths.push_back(in.multiArray("audio_length")->get(0).int64Value());
                              seen->firstSamples = {audio->get(0).floatValue(), audio->get(1).floatValue(),
                                                    audio->get(2).floatValue(), audio->get(3).floatValue()};
                              seen->lastSample = audio->get(239999).floatValue();
                              // A new window starts the next token list from its first step.
                              ++seen->window;
                              seen->step = 0;
                              // The manager passes "processed" on as "features" and truncates
                              // 1499.75 to 1499 for "features_length".
                              return ScriptOutputs{{plan->processedName, floatArray({1, 2, 3}, {1, 2, 3, 4, 5, 6})},
                                                   {plan->processedLengthName, floatArray({1}, {1499.75f})}};
                          });
    std::vector<MLFeatureDescription> encoderOutputs{
        arrayFeature(plan->encoderName, plan->encoderType, {1, 1024, 188})};
    if (plan->encoderLength)
        encoderOutputs.push_back(arrayFeature("encoder_length", MLMultiArrayDataType::Float32, {1}));
    models.encoder = makeScriptedModel(
        describe({arrayFeature("features", MLMultiArrayDataType::Float32, {1, 2, 3}),
                  arrayFeature("features_length", MLMultiArrayDataType::Int32, {1})},
                 encoderOutputs),
        [plan, seen](const ScriptInputs& in, MLState*) {
            seen->featuresLength = in.multiArray("features_length")->get(0).int64Value();
            // The answered array holds encoderValue(h, t) at [0, h, t], hidden units first; the
            // manager must turn it frames first.
            const auto& shape = plan->encoderShape;
            std::int64_t count = 1;
            for (auto d : shape) count *= d;
            std::vector<float> values(static_cast<std::size_t>(count), 0.0f);
            if (shape.size() == 3)
                for (std::int64_t h = 0; h < shape[1]; ++h)
                    for (std::int64_t t = 0; t < shape[2]; ++t)
                        values[static_cast<std::size_t>(h * shape[2] + t)] = encoderValue(h, t);
            ScriptOutputs out{{plan->encoderName, arrayOf(shape, plan->encoderType, values, plan->stridedOutputs)}};
            if (plan->encoderLength) out["encoder_length"] = floatArray({1}, {*plan->encoderLength});
            return out;
        });
    // With no declared length the mask is still declared, at 128 positions, so only "input_ids"
    // lacks a shape.
    std::vector<MLFeatureDescription> decoderInputs{
        arrayFeature("decoder_mask", MLMultiArrayDataType::Float32,
                     {1, plan->declaredLength > 0 ? plan->declaredLength : 128}),
        arrayFeature("encoder_embeddings", MLMultiArrayDataType::Float32, {1, 188, 1024}),
        arrayFeature("encoder_mask", MLMultiArrayDataType::Float32, {1, 188})};
    if (plan->declaredLength > 0) {
        decoderInputs.push_back(arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, plan->declaredLength}));
    } else {
        MLFeatureDescription ids;  // an input that says nothing about its array
        ids.name = "input_ids";
        decoderInputs.push_back(std::move(ids));
    }
    models.decoder = makeScriptedModel(
        describe(decoderInputs, {arrayFeature(plan->decoderName, plan->decoderType, {1, 16, 1024})}),
        [plan, seen](const ScriptInputs& in, MLState*) {
            // Counted first, so every run is counted even when the manager later rejects what it
            // answers.
            ++seen->decoderRuns;
            const auto ids = in.multiArray("input_ids");
            const auto mask = in.multiArray("decoder_mask");
            std::vector<std::int32_t> idValues;
            for (std::int64_t i = 0; i < ids->count(); ++i) idValues.push_back(ids->get(i).int32Value());
            seen->ids.push_back(idValues);
            seen->decoderMasks.push_back(mask->floatValues());
            // True only at the first decoder run of a whole transcription, because ids keeps
            // growing across windows.
            if (seen->ids.size() == 1) {
                const auto embeddings = in.multiArray("encoder_embeddings");
                seen->embeddingProbes.clear();
                for (const auto& [t, h] : probes)
                    seen->embeddingProbes.push_back(embeddings->get({0, t, h}).floatValue());
                seen->mask = in.multiArray("encoder_mask")->floatValues();
            }
            // Row i holds i + 0.5 in its first element and 0.25 elsewhere.
            const std::int64_t rows = plan->decoderRows.empty() ? ids->shape()[1] : plan->decoderRows[0];
            std::vector<float> values(static_cast<std::size_t>(rows * plan->decoderWidth), 0.25f);
            for (std::int64_t i = 0; i < rows; ++i)
                values[static_cast<std::size_t>(i * plan->decoderWidth)] = static_cast<float>(i) + 0.5f;
            return ScriptOutputs{{plan->decoderName, arrayOf({1, rows, plan->decoderWidth}, plan->decoderType, values,
                                                             plan->stridedOutputs)}};
        });
    models.projection = makeScriptedModel(
        describe({arrayFeature("hidden", MLMultiArrayDataType::Float32, {1, 1024})},
                 {arrayFeature(plan->logitsName, plan->logitsType, {1, vocabularySize})}),
        [plan, seen](const ScriptInputs& in, MLState*) {
            const auto hidden = in.multiArray("hidden");
            // The first element names the decoder row that was passed on. Element 1023 checks that
            // the full row width arrived, including when rows are strided.
            seen->hiddenFirst.push_back(hidden->get(0).floatValue());
            EXPECT_EQ(hidden->get(1023).floatValue(), 0.25f);
            // The modulo lets a single token list serve every window.
            const auto& tokens = plan->windows[static_cast<std::size_t>(seen->window) % plan->windows.size()];
            // Past the end of the list the end token is answered, so {20, 21} decodes as 20, 21,
            // then end.
            const std::int64_t token = seen->step < tokens.size() ? tokens[seen->step] : CanaryConfig::eosId;
            ++seen->step;
            if (plan->emptyLogits) return ScriptOutputs{{plan->logitsName, floatArray({1, 0}, {})}};
            // 2.0 against -1.0 makes the scripted token the single maximum.
            std::vector<float> values(vocabularySize, -1.0f);
            values[static_cast<std::size_t>(token)] = 2.0f;
            if (!plan->stridedOutputs)
                return ScriptOutputs{{plan->logitsName, arrayOf({1, vocabularySize}, plan->logitsType, values, false)}};
            // A [V, 1] column of a [V, 2] block: stride 2 between the scores.
            auto column = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{vocabularySize, 1}, plan->logitsType,
                                                         std::vector<std::int64_t>{2, 1});
            for (std::int64_t v = 0; v < vocabularySize; ++v) column->set({v, 0}, values[static_cast<std::size_t>(v)]);
            return ScriptOutputs{{plan->logitsName, column}};
        });
    models.tokenizer = std::make_shared<const Tokenizer>(std::map<std::string, std::string>{{"7", "<|en|>"},
                                                                                            {"8", "<|transcribe|>"},
                                                                                            {"20", "\u2581hello"},
                                                                                            {"21", "\u2581world"},
                                                                                            {"22", "<|pnc|>"},
                                                                                            {"23", "."},
                                                                                            {"24", "\u2581again"},
                                                                                            {"25", "\u2581one"},
                                                                                            {"26", "\u2581two"},
                                                                                            {"27", "\u2581three"},
                                                                                            {"28", "\u2581four"},
                                                                                            {"29", "\u2581five"},
                                                                                            {"30", "\u2581six"}});
    return models;
}

class CanaryManagerTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    // Each call replaces plan, seen and the manager, destroying the previous manager. A reference
    // returned by an earlier call must not be used after a later call.
    CanaryManager& manager(Plan p, std::vector<std::int32_t> prompt = shortPrompt) {
        plan = std::make_shared<const Plan>(std::move(p));
        seen = std::make_shared<Seen>();
        // plan and seen are assigned before the models that capture them are built.
        current = std::make_unique<CanaryManager>(scriptedModels(plan, seen), std::move(prompt));
        return *current;
    }
    // Returns the message of a processingFailed ASRError, or "no error" when transcription
    // succeeds. Other exception types propagate.
    std::string failure(Plan p, std::vector<float> audio = {0.5f}) {
        try {
            manager(std::move(p)).transcribe(audio);
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
            return e.message();
        }
        return "no error";
    }

    std::shared_ptr<const Plan> plan;
    std::shared_ptr<Seen> seen;
    std::unique_ptr<CanaryManager> current;
};

// Each window is 240000 samples and windows start 192000 apart. The plan stops at the first window
// that ends at the sample count: 432000 ends with [192000, 432000), while 432001 needs a third
// window starting at 384000.
TEST(CanaryWindowPlanTest, WindowsOf240000Every192000UntilOneReachesTheEnd) {
    using R = canary::SampleRange;
    const struct {
        std::int64_t samples;
        std::vector<R> windows;
    } cases[] = {
        {0, {{0, 0}}},
        {1, {{0, 1}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {192000, 240001}}},
        {432000, {{0, 240000}, {192000, 432000}}},
        {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
    };
    for (const auto& c : cases) EXPECT_EQ(canary::windowPlan(c.samples), c.windows) << c.samples;
}

TEST_F(CanaryManagerTest, FeedsEveryModelAndDecodesStepByStep) {
    auto& m = manager({.windows = {{20, 22, 21}}});
    // The preprocessor, the encoder and four decoder steps run: three tokens, then the end token.
    // The tag id 22 adds no text.
    EXPECT_EQ(m.transcribe(std::vector<float>{0.5f, -0.25f, 1.0f}), "hello world");
    EXPECT_EQ(seen->audioLengths, (std::vector<std::int64_t>{3}));
    // The fourth sample is zero padding.
    EXPECT_EQ(seen->firstSamples, (std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f}));
    EXPECT_EQ(seen->lastSample, 0.0f);
    EXPECT_EQ(seen->featuresLength, 1499);  // element 0 of "processed_length" as an integer
    // Frames first: embeddings[0, t, h] = encoder[0, h, t].
    for (std::size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(seen->embeddingProbes[i], encoderValue(probes[i].second, probes[i].first)) << i;
    ASSERT_EQ(seen->mask.size(), 188u);
    // encoder_length 100 gives ones at frames 0 to 99 and zeros at frames 100 to 187.
    EXPECT_EQ(std::count(seen->mask.begin(), seen->mask.end(), 1.0f), 100);
    EXPECT_EQ(seen->mask[99], 1.0f);
    EXPECT_EQ(seen->mask[100], 0.0f);

    // Four steps over L = 16: the prompt, then each kept token; undecoded positions hold 0.
    ASSERT_EQ(seen->ids.size(), 4u);
    std::vector<std::int32_t> expected(16, 0);
    expected[0] = 7;
    expected[1] = 8;
    const std::int32_t kept[] = {20, 22, 21};
    for (std::size_t step = 0; step < 4; ++step) {
        // Step k holds the prompt plus the first k kept tokens and marks k + 2 positions. Step 2,
        // for example, is {7, 8, 20, 22, 0, ...} with four ones.
        if (step > 0) expected[step + 1] = kept[step - 1];
        EXPECT_EQ(seen->ids[step], expected) << step;
        std::vector<float> mask(16, 0.0f);
        std::fill_n(mask.begin(), step + 2, 1.0f);
        EXPECT_EQ(seen->decoderMasks[step], mask) << step;
    }
    // The hidden vector is the decoder's row at the last filled position.
    EXPECT_EQ(seen->hiddenFirst, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
}

TEST_F(CanaryManagerTest, SequenceLengthComesFromTheDecoderDescription) {
    // L = 16 with a prompt of 2: at most 14 tokens, never the end token.
    std::vector<std::int64_t> many(20, 25);
    auto& bounded = manager({.windows = {many}});
    // Fourteen scripted 25s fill positions 2 to 15. Once no position is left, decoding stops
    // without asking for another token.
    EXPECT_EQ(bounded.transcribe(std::vector<float>(10)), "one one one one one one one one one one one one one one");
    EXPECT_EQ(seen->decoderRuns, 14);
    EXPECT_EQ(seen->ids.back()[14], 25);  // the last step runs with position 15 still empty
    EXPECT_EQ(seen->ids.back()[15], 0);

    // No "input_ids" description: 128 positions.
    auto& fallback = manager({.windows = {{25}}, .declaredLength = 0});
    // 128 when the input declares no array shape.
    EXPECT_EQ(canary::decoderSequenceLength(*fallback.models().decoder), 128);
    EXPECT_EQ(fallback.transcribe(std::vector<float>(10)), "one");
    EXPECT_EQ(seen->ids[0].size(), 128u);

    // A prompt of L ids or more: nothing, without running the decoder.
    for (std::size_t length : {16u, 17u}) {
        auto& full = manager({}, std::vector<std::int32_t>(length, 9));
        EXPECT_EQ(full.transcribe(std::vector<float>(10)), "");
        EXPECT_EQ(seen->decoderRuns, 0);
        EXPECT_EQ(seen->audioLengths.size(), 1u);  // the window was still encoded
    }
}

TEST_F(CanaryManagerTest, TheEndTokenFirstGivesAnEmptyWindow) {
    auto& m = manager({.windows = {{}}});
    EXPECT_EQ(m.transcribe(std::vector<float>{}), "");
    // Zero samples still make one window, of length 0 and all zeros.
    EXPECT_EQ(seen->audioLengths, (std::vector<std::int64_t>{0}));  // empty audio: one window of zeros
    // A single step, answered with the end token.
    EXPECT_EQ(seen->decoderRuns, 1);
}

TEST_F(CanaryManagerTest, OverlappingWindowsAreMerged) {
    // Window 2 repeats the last four ids of window 1 (dropped once); window 3 shares only three with
    // window 2 (kept twice).
    auto& m = manager({.windows = {{20, 25, 26, 27, 28}, {25, 26, 27, 28, 29}, {27, 28, 29, 30}}});
    // 432001 samples make three windows, as in the window plan test.
    std::vector<float> audio(432001, 0.0f);
    // Marks the third window's first sample, which firstSamples reports because it holds the last
    // window's values.
    audio[384000] = 0.75f;
    // Window 1 gives "hello one two three four". Window 2 adds only "five" after its four repeated
    // ids. Window 3 adds "three four five six" in full, so an overlap of three ids is not merged.
    EXPECT_EQ(m.transcribe(audio), "hello one two three four five three four five six");
    // 48001 = 432001 − 384000.
    EXPECT_EQ(seen->audioLengths, (std::vector<std::int64_t>{240000, 240000, 48001}));
    EXPECT_EQ(seen->firstSamples[0], 0.75f);  // the last window starts at 384000
}

TEST(CanaryTextTest, PiecesTagsAndSpacing) {
    const Tokenizer tokenizer(std::map<std::string, std::string>{{"1", "\u2581hello"},
                                                                 {"2", "\u2581world"},
                                                                 {"3", "<|en|>"},
                                                                 {"4", "<|pnc|>"},
                                                                 {"5", "a"},
                                                                 {"6", "\u2581<|nopnc|>\u2581"},
                                                                 {"7", "<|bad"},
                                                                 {"8", "|x|>"},
                                                                 {"9", "\t"},
                                                                 {"10", "\n"}});
    const struct {
        std::vector<std::int64_t> ids;
        std::string text;
    } cases[] = {
        {{1, 2}, "hello world"},
        {{3, 1, 2, 4}, "hello world"},       // tags at the ends go with the spaces next to them
        {{1, 3, 2}, "hello world"},          // a tag inside: nothing in its place
        {{1, 5, 3, 5, 2}, "helloaa world"},  // the characters on both sides stay as they were
        {{1, 6, 2}, "hello   world"},        // spaces neither added nor collapsed
        {{7, 8}, "<|bad|x|>"},               // the first bar after "<|" is not followed by ">"
        {{9, 1, 9}, "hello"},                // tabs trimmed
        {{1, 10}, "hello\n"},                // line breaks are not
        {{1, 99, 2}, "hello world"},         // unknown ids contribute nothing
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canary::assembleText(c.ids, tokenizer), c.text) << c.text;
    // "<|x|>" and "<||>" are removed. In "<|y|z|>" the first bar after "<|" is followed by z, so
    // it stays, and the unclosed "<|" at the end also stays.
    EXPECT_EQ(canary::removingTags("a<|x|>b<||>c<|y|z|>d<|"), "abc<|y|z|>d<|");
    // The outer "<|a" fails the same rule at "<|b", so only the inner "<|b|>" is removed. The
    // joined "<|a" and "|>" are not scanned again.
    EXPECT_EQ(canary::removingTags("<|a<|b|>|>"), "<|a|>");
}

// A value replaces the best only when it is strictly greater, starting from
// std::numeric_limits<float>::lowest(). So all -inf or all NaN keep index 0, NaN never wins, and
// {lowest, -1e30} picks 1.
TEST(CanaryArgmaxTest, StartsFromTheLowestFiniteFloatAndTheFirstMaximumWins) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float lowest = std::numeric_limits<float>::lowest();
    const float nan = std::nanf("");
    const struct {
        std::vector<float> values;
        std::int64_t best;
    } cases[] = {
        {{1, 3, 3, 2}, 1}, {{-inf, lowest, -inf}, 0}, {{-inf, -inf}, 0}, {{nan, 1, nan, 1}, 1},
        {{nan, nan}, 0},   {{0, inf, inf}, 1},        {{-5, -4, -6}, 1}, {{lowest, -1e30f}, 1},
    };
    // One scratch buffer is reused across every call.
    std::vector<float> scratch;
    for (const auto& c : cases) {
        const auto shape = std::vector<std::int64_t>{1, static_cast<std::int64_t>(c.values.size())};
        EXPECT_EQ(canary::argmaxOfAllElements(*floatArray(shape, c.values), scratch), c.best);
        // Float16: the same choice where the values survive the narrowing.
        bool representable = true;
        // Float16 cannot hold lowest or -1e30 (its largest finite value is 65504), so those cases
        // run only in Float32.
        for (float v : c.values)
            representable = representable && (std::isnan(v) || std::isinf(v) || std::fabs(v) < 60000);
        if (representable) {
            EXPECT_EQ(canary::argmaxOfAllElements(*halfArray(shape, c.values), scratch), c.best);
        }
    }
    // Longer than the vector lanes: the first of equal maxima wherever they fall, NaN skipped.
    std::vector<float> many(40, -2.0f);
    many[3] = nan;
    many[35] = 7.0f;
    many[37] = 7.0f;
    // In [2, 20] the maxima at flat indices 35 and 37 are both in the last row; 35 comes first.
    EXPECT_EQ(canary::argmaxOfAllElements(*floatArray({2, 20}, many), scratch), 35);
    many[18] = 7.0f;
    // An equal maximum at 18, in an earlier lane, moves the answer there.
    EXPECT_EQ(canary::argmaxOfAllElements(*floatArray({40}, many), scratch), 18);
    std::vector<float> zeros(33, -1.0f);
    zeros[20] = -0.0f;
    zeros[32] = 0.0f;
    EXPECT_EQ(canary::argmaxOfAllElements(*floatArray({33}, zeros), scratch), 20);  // −0 and +0 are equal
    // Nothing is strictly greater than the starting value, so index 0 stays.
    EXPECT_EQ(canary::argmaxOfAllElements(*floatArray({33}, std::vector<float>(33, lowest)), scratch), 0);
    // Flattened over every dimension, through the strides: a transposed view.
    auto transposed = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{2, 3}, MLMultiArrayDataType::Float32,
                                                     std::vector<std::int64_t>{1, 2});
    // Row-major elements (0,0) (0,1) (0,2) (1,0) (1,1) (1,2) = 1 4 2 5 5 0.
    const float storage[] = {1, 5, 4, 5, 2, 0};
    std::copy(std::begin(storage), std::end(storage), static_cast<float*>(transposed->dataPointer()));
    EXPECT_EQ(canary::argmaxOfAllElements(*transposed, scratch), 3);
    auto int32s = int32Array({1, 3}, {4, 9, 9});
    // Integer arrays follow the same rule: the first 9 wins.
    EXPECT_EQ(canary::argmaxOfAllElements(*int32s, scratch), 1);
}

TEST_F(CanaryManagerTest, HalfPrecisionAndStridedOutputsGiveTheSameTokens) {
    // Ids 20, 21, 24, 23 spell "hello world again." because the "." piece has no word-start
    // marker.
    const Plan reference{.windows = {{20, 21, 24, 23}}};
    const std::string expected = manager(reference).transcribe(std::vector<float>(100));
    const auto referenceProbes = seen->embeddingProbes;
    const auto referenceHidden = seen->hiddenFirst;
    ASSERT_EQ(expected, "hello world again.");
    const struct {
        MLMultiArrayDataType encoder, decoder, logits;
        bool strided;
    } cases[] = {
        {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float16, false},
        {MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float32, true},
        {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float16, true},
        {MLMultiArrayDataType::Double, MLMultiArrayDataType::Double, MLMultiArrayDataType::Int32, false},
    };
    // Each variant changes only the output types and strides. The text, the embedding probes and
    // the hidden values must all match the contiguous Float32 run, including with Double outputs
    // and Int32 logits.
    for (const auto& c : cases) {
        Plan variant = reference;
        variant.encoderType = c.encoder;
        variant.decoderType = c.decoder;
        variant.logitsType = c.logits;
        variant.stridedOutputs = c.strided;
        EXPECT_EQ(manager(variant).transcribe(std::vector<float>(100)), expected) << c.strided;
        EXPECT_EQ(seen->embeddingProbes, referenceProbes) << c.strided;  // all exact in Float16
        EXPECT_EQ(seen->hiddenFirst, referenceHidden) << c.strided;
    }
}

TEST_F(CanaryManagerTest, EncoderLengthSetsTheMaskWithinOneTo188) {
    const struct {
        std::optional<float> length;
        std::int64_t ones;
    } cases[] = {{std::nullopt, 188}, {0.0f, 1}, {-3.0f, 1}, {187.9f, 187}, {500.0f, 188}, {std::nanf(""), 1}};
    // Traced: no output gives 188 ones; 0, -3 and NaN give 1; 187.9 truncates to 187; 500 is
    // clamped to 188.
    for (const auto& c : cases) {
        manager({.encoderLength = c.length}).transcribe(std::vector<float>(10));
        EXPECT_EQ(std::count(seen->mask.begin(), seen->mask.end(), 1.0f), c.ones);
        // Frame 0 is marked in every case.
        EXPECT_EQ(seen->mask[0], 1.0f);
    }
}

TEST_F(CanaryManagerTest, MissingAndMalformedOutputsNameTheOutput) {
    EXPECT_EQ(failure({.processedName = "features_out"}), "Canary preprocessor produced no `processed`");
    // A renamed "processed_length" is reported with the same `processed` message.
    EXPECT_EQ(failure({.processedLengthName = "length"}), "Canary preprocessor produced no `processed`");
    EXPECT_EQ(failure({.encoderName = "hidden_states"}), "Canary encoder produced no `encoder`");
    EXPECT_EQ(failure({.decoderName = "states"}), "Canary decoder produced no `decoder`");
    EXPECT_EQ(failure({.logitsName = "scores"}), "Canary projection produced no `logits`");

    // Builds the expected text: what the output had to be, against its actual type and dimensions.
    const auto malformed = [](const std::string& model, const std::string& name, const std::string& expected,
                              const std::string& got) {
        return "Canary " + model + " produced a malformed `" + name + "`: expected " + expected + ", got " + got;
    };
    // The encoder output must be rank 3, with 1024 units and at least 188 frames.
    EXPECT_EQ(failure({.encoderShape = {1, 1024, 187}}),
              malformed("encoder", "encoder", "[1, 1024, at least 188]", "Float32 1 × 1024 × 187"));
    EXPECT_EQ(failure({.encoderShape = {1, 512, 188}}),
              malformed("encoder", "encoder", "[1, 1024, at least 188]", "Float32 1 × 512 × 188"));
    EXPECT_EQ(failure({.encoderShape = {1024, 188}}),
              malformed("encoder", "encoder", "[1, 1024, at least 188]", "Float32 1024 × 188"));
    // The decoder output needs at least L = 16 rows of width 1024.
    EXPECT_EQ(failure({.decoderRows = {15}}),
              malformed("decoder", "decoder", "[1, at least 16, 1024]", "Float32 1 × 15 × 1024"));
    EXPECT_EQ(failure({.decoderWidth = 1000}),
              malformed("decoder", "decoder", "[1, at least 16, 1024]", "Float32 1 × 16 × 1000"));
    EXPECT_EQ(failure({.emptyLogits = true}), malformed("projection", "logits", "at least one score", "Float32 1 × 0"));
    // An empty prompt leaves no position to read the first hidden vector from.
    try {
        // An empty prompt is refused before the decoder runs.
        manager({}, {}).transcribe(std::vector<float>(3));
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.message(), "Canary decoding needs a prompt of at least one token");
        EXPECT_EQ(seen->decoderRuns, 0);
    }
    // A longer encoder output is read up to frame 188 only.
    EXPECT_EQ(manager({.encoderShape = {1, 1024, 200}}).transcribe(std::vector<float>(3)), "hello world");
}

TEST_F(CanaryManagerTest, ACancelledTaskStopsBeforeTheNextDecoderStepAndTheManagerStaysUsable) {
    auto& m = manager({.windows = {{20, 21}}});
    // The closure spins until cancel() takes effect, so transcription starts only on a task that
    // is already cancelled. It is stopped before any decoder step runs.
    platform::Task<std::string> task([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        return m.transcribe(std::vector<float>(3));
    });
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(seen->decoderRuns, 0);
    // The same manager, called afterwards from the test thread, decodes normally.
    EXPECT_EQ(m.transcribe(std::vector<float>(3)), "hello world");
}

TEST(CanaryManagerModelsTest, UnloadedModelsAreReportedInsteadOfDereferenced) {
    // Default CanaryModels hold no models. The manager reports notInitialized here, not
    // processingFailed.
    CanaryManager manager(CanaryModels{}, shortPrompt);
    try {
        manager.transcribe(std::vector<float>(3));
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::notInitialized);
    }
}

using sonaric::testing::invalidAudioMessage;
using sonaric::testing::nonFiniteText;

// A NaN or infinite sample, first, in the middle or last, in one window or in the last of three, is
// refused whole before the preprocessor runs, in memory and from a float WAV read whole: it would
// otherwise garble every token of its window and the transcript would still come back. The manager
// goes on working.
TEST_F(CanaryManagerTest, NonFiniteAudioIsRefusedWithTheValueAndItsIndexBeforeAnyModelRuns) {
    auto& m = manager({});
    const sonaric::testing::TemporaryDirectory folder;
    const auto file = folder / "non-finite.wav";
    // 1600 samples fit in one window; 432001 samples take three, so a bad sample can fall in the
    // last window.
    for (const std::size_t length : {std::size_t{1600}, std::size_t{432001}}) {
        const auto clean = sonaric::testing::sines(length, 16000, {440.0});
        for (const auto& c : sonaric::testing::nonFiniteCases(clean)) {
            SCOPED_TRACE(c.name + " of " + std::to_string(length));
            EXPECT_EQ(invalidAudioMessage([&] { m.transcribe(c.samples); }), nonFiniteText(c.samples));
            // A Float32 WAV keeps NaN and infinity as stored, so the file path meets the same
            // samples.
            sonaric::testing::writeWav(file, c.samples, 1, 16000, sonaric::testing::WavSampleType::float32);
            EXPECT_EQ(invalidAudioMessage([&] { m.transcribe(file); }), nonFiniteText(c.samples));
            // The preprocessor never ran, for either entry point.
            EXPECT_TRUE(seen->audioLengths.empty());
            EXPECT_EQ(seen->decoderRuns, 0);
        }
    }
    // A valid call afterwards still transcribes.
    EXPECT_EQ(m.transcribe(std::vector<float>{0.5f, -0.25f, 1.0f}), "hello world");
}

}  // namespace
