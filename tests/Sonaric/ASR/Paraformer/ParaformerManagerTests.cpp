// The Paraformer recogniser on scripted models: what each model is fed (scaling, buckets, lengths,
// padded rows), the cut at 512 frames with its warning, the cut at 128 tokens, no embedding (the
// decoder not run), the text and timed words, half-precision and strided outputs, and every missing
// or malformed output, and audio refused for a NaN or infinite sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

using namespace sonaric;
using namespace coreml;
using namespace coreml::testing;

namespace {

// What the scripted models answer.
struct Plan {
    // The preprocessor's row count; 600 in the cut test is more than the 512-row bucket can take.
    std::int64_t frames = 10;          // T of the features
    // Copied into the leading entries of the alphas output. Entries past the output's size are
    // dropped.
    std::vector<float> alphas;         // per valid frame; padding frames get 0
    // Entry k puts a 2.0 peak at column tokens[k] of logits row k, so that row's best id is the
    // token.
    std::vector<std::int64_t> tokens;  // best id of each logits row; later rows give 0
    MLMultiArrayDataType encoderType = MLMultiArrayDataType::Float32;
    MLMultiArrayDataType alphasType = MLMultiArrayDataType::Float32;
    MLMultiArrayDataType logitsType = MLMultiArrayDataType::Float32;
    // Gives the encoder output strides of {bucket·520, 520, 1}. The manager must follow the
    // strides to read row t at t·520, not at t·512.
    bool paddedEncoderRows = false;  // enc_out rows 520 elements apart
    // Renaming any of these makes the scripted model answer under a name the manager does not look
    // for. The missing-output cases rely on this.
    std::string featuresName = "features", encoderName = "enc_out", alphasName = "alphas", logitsName = "logits";
    // A non-empty shape here, or in the three fields below, produces the malformed outputs.
    std::vector<std::int64_t> featuresShape{};  // replaces [1, T, 560]
    std::vector<std::int64_t> encoderShape{};   // replaces [1, bucket, 512]
    std::vector<std::int64_t> alphasShape{};    // replaces [1, bucket]
    std::vector<std::int64_t> logitsShape{};    // replaces [1, 128, 8]
};

// What the scripted models saw.
struct Seen {
    // Up to three leading waveform samples. It stays empty when the preprocessor never ran.
    std::vector<float> firstSamples;
    // −1 means the model that records the value never ran.
    std::int64_t bucket = -1, speechLength = -1, elen = -1, tn = -1;
    // True when each sampled column of speech row t held t + 1 for t below the length and 0 for
    // padding rows.
    bool speechRowsRight = false;
    std::vector<float> acRow0, acLastRow;  // first two values of ac rows 0 and tn − 1
    // First value of enc row 511 as the decoder got it.
    float encRow511 = -1;
    // Counts decoder calls across every transcription by the same manager.
    std::atomic<int> decoderRuns = 0;
};

// Builds a float32 array, then converts it only when another element type is asked for. This is
// how the half, Int32 and Double variants are made.
std::shared_ptr<MLMultiArray> arrayOf(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                                      const std::vector<float>& values) {
    auto floats = floatArray(std::move(shape), values);
    return type == MLMultiArrayDataType::Float32 ? floats : floats->converted(type);
}

// The four closures share plan and seen through shared pointers. A later manager() call swaps in
// new ones without touching models already built.
ParaformerModels scriptedModels(std::shared_ptr<const Plan> plan, std::shared_ptr<Seen> seen) {
    ParaformerModels models;
    models.preprocessor = makeScriptedModel(
        describe({rangedArrayFeature("waveform", MLMultiArrayDataType::Float32, {{1, 1}, {0, -1}})},
                 {arrayFeature(plan->featuresName, MLMultiArrayDataType::Float32, {1, 1, 560})}),
        [plan, seen](const ScriptInputs& inputs, MLState*) {
            const auto waveform = inputs.multiArray("waveform")->floatValues();
            // Records at most three samples, so a shorter waveform cannot be read past its end.
            // The expected 16384 for 0.5 shows the manager scales samples by 32768 first.
            seen->firstSamples.assign(waveform.begin(), waveform.begin() + std::min<std::size_t>(waveform.size(), 3));
            auto shape =
                plan->featuresShape.empty() ? std::vector<std::int64_t>{1, plan->frames, 560} : plan->featuresShape;
            std::int64_t count = 1;
            for (const auto d : shape) count *= d;
            std::vector<float> values(static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i)
                values[static_cast<std::size_t>(i)] = static_cast<float>(i / 560 + 1);
            return ScriptOutputs{{plan->featuresName, floatArray(shape, values)}};
        });
    MLFeatureDescription speech = arrayFeature("speech", MLMultiArrayDataType::Float32, {1, 128, 560});
    speech.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    // The manager must pick one of these three row counts and pad up to it. 10 frames give 128,
    // 200 give 256, and 600 are cut to 512.
    speech.multiArrayConstraint->shapeConstraint.enumeratedShapes = {{1, 128, 560}, {1, 256, 560}, {1, 512, 560}};
    models.encoder = makeScriptedModel(
        describe({speech, arrayFeature("speech_lengths", MLMultiArrayDataType::Int32, {1})},
                 {arrayFeature(plan->encoderName, plan->encoderType, {1, 128, 512})}),
        [plan, seen](const ScriptInputs& inputs, MLState*) {
            const auto speechArray = inputs.multiArray("speech");
            const std::int64_t bucket = speechArray->shape()[1];
            // The valid frame count the manager sends. Rows at or past it are padding.
            const std::int64_t length = inputs.multiArray("speech_lengths")->get(0).intValue();
            seen->bucket = bucket;
            seen->speechLength = length;
            const auto values = speechArray->floatValues();
            bool right = true;
            // Samples columns 0, 111, 222, 333, 444 and 555 of every row instead of all 560.
            for (std::int64_t t = 0; t < bucket; ++t)
                for (std::int64_t j = 0; j < 560; j += 111)
                    right = right && values[static_cast<std::size_t>(t * 560 + j)] == (t < length ? t + 1 : 0);
            seen->speechRowsRight = right;
            // Row t: (frame value, 1, 0, ...), read back from the speech rows.
            const auto shape =
                plan->encoderShape.empty() ? std::vector<std::int64_t>{1, bucket, 512} : plan->encoderShape;
            // 520 leaves 8 unused elements after each 512-wide row when padded.
            const std::int64_t rowStride = plan->paddedEncoderRows ? 520 : shape[2];
            std::vector<float> storage(static_cast<std::size_t>(shape[1] * rowStride), 0.0f);
            // Column 0 copies the speech value (t + 1, or 0 for padding) and column 1 is set to 1.
            // Each encoder row is therefore (frame value, 1, 0, …), which the embedding checks
            // read back.
            for (std::int64_t t = 0; t < shape[1] && t < bucket; ++t) {
                storage[static_cast<std::size_t>(t * rowStride)] = values[static_cast<std::size_t>(t * 560)];
                if (shape[2] > 1) storage[static_cast<std::size_t>(t * rowStride + 1)] = 1.0f;
            }
            if (!plan->paddedEncoderRows)
                return ScriptOutputs{{plan->encoderName, arrayOf(shape, plan->encoderType, storage)}};
            // With these strides, element (0, t, c) sits at t·520 + c, matching the storage layout
            // copied below.
            auto padded = std::make_shared<MLMultiArray>(shape, plan->encoderType,
                                                         std::vector<std::int64_t>{shape[1] * rowStride, rowStride, 1});
            for (std::size_t i = 0; i < storage.size(); ++i) {
                // Half-precision storage is written as raw 16-bit patterns. Any other type is
                // written as float.
                if (plan->encoderType == MLMultiArrayDataType::Float16)
                    static_cast<std::uint16_t*>(padded->dataPointer())[i] = floatToHalf(storage[i]);
                else
                    static_cast<float*>(padded->dataPointer())[i] = storage[i];
            }
            return ScriptOutputs{{plan->encoderName, padded}};
        });
    // enc_out may have any size from 1 to 4096 in its last two dimensions, so every bucket is
    // accepted.
    models.cifAlphas = makeScriptedModel(
        describe({rangedArrayFeature("enc_out", plan->encoderType, {{1, 1}, {1, 4096}, {1, 4096}})},
                 {arrayFeature(plan->alphasName, plan->alphasType, {1, 128})}),
        [plan](const ScriptInputs& inputs, MLState*) {
            const std::int64_t bucket = inputs.multiArray("enc_out")->shape()[1];
            auto shape = plan->alphasShape.empty() ? std::vector<std::int64_t>{1, bucket} : plan->alphasShape;
            // Only the first two dimensions size the values. A {1, 128, 1} override still holds
            // 128 entries.
            std::vector<float> values(static_cast<std::size_t>(shape[0] * shape[1]), 0.0f);
            // Alphas beyond the plan stay 0, so padding rows never add weight.
            for (std::size_t i = 0; i < plan->alphas.size() && i < values.size(); ++i) values[i] = plan->alphas[i];
            return ScriptOutputs{{plan->alphasName, arrayOf(shape, plan->alphasType, values)}};
        });
    // enc always has 512 rows and ac 128. The manager must pad or cut the encoder output and the
    // embeddings to these sizes.
    models.decoder = makeScriptedModel(
        describe({arrayFeature("enc", MLMultiArrayDataType::Float32, {1, 512, 512}),
                  arrayFeature("elen", MLMultiArrayDataType::Int32, {1}),
                  arrayFeature("ac", MLMultiArrayDataType::Float32, {1, 128, 512}),
                  arrayFeature("tn", MLMultiArrayDataType::Int32, {1})},
                 {arrayFeature(plan->logitsName, plan->logitsType, {1, 128, 8})}),
        [plan, seen](const ScriptInputs& inputs, MLState*) {
            ++seen->decoderRuns;
            seen->elen = inputs.multiArray("elen")->get(0).intValue();
            seen->tn = inputs.multiArray("tn")->get(0).intValue();
            const auto enc = inputs.multiArray("enc");
            seen->encRow511 = enc->get({0, 511, 0}).floatValue();
            const auto ac = inputs.multiArray("ac");
            // Clamped so a tn of 0 reads row 0 rather than row −1.
            const std::int64_t last = std::max<std::int64_t>(seen->tn - 1, 0);
            seen->acRow0 = {ac->get({0, 0, 0}).floatValue(), ac->get({0, 0, 1}).floatValue()};
            seen->acLastRow = {ac->get({0, last, 0}).floatValue(), ac->get({0, last, 1}).floatValue()};
            const auto shape = plan->logitsShape.empty() ? std::vector<std::int64_t>{1, 128, 8} : plan->logitsShape;
            std::int64_t count = 1;
            for (const auto d : shape) count *= d;
            std::vector<float> values(static_cast<std::size_t>(count), 0.0f);
            // Only 3-D logits get peaks. A 2-D override stays all zeros.
            if (shape.size() == 3)
                for (std::size_t k = 0; k < plan->tokens.size() && static_cast<std::int64_t>(k) < shape[1]; ++k)
                    values[k * static_cast<std::size_t>(shape[2]) + static_cast<std::size_t>(plan->tokens[k])] = 2.0f;
            return ScriptOutputs{{plan->logitsName, arrayOf(shape, plan->logitsType, values)}};
        });
    models.vocabulary = {{0, "<blank>"}, {1, "<s>"},         {2, "</s>"}, {3, "\u2581he"},
                         {4, "llo"},     {5, "\u2581world"}, {6, "ni@@"}};
    return models;
}

class ParaformerManagerTest : public ::testing::Test {
protected:
    // Keeps captured log records off the console. The checks read them from the capture sink
    // instead.
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    // Each call replaces plan, seen and the manager. The previous manager is destroyed, so a
    // reference returned by an earlier call must not be used afterwards.
    ParaformerManager& manager(Plan p) {
        plan = std::make_shared<const Plan>(std::move(p));
        seen = std::make_shared<Seen>();
        current = std::make_unique<ParaformerManager>(scriptedModels(plan, seen));
        return *current;
    }
    // The manager logs nothing but its warning.
    std::vector<std::string> warnings() const {
        std::vector<std::string> result;
        // Keeps only the manager's own category. Records from other categories do not count.
        for (const auto& r : log.records())
            if (r.category == "ParaformerManager") result.push_back(r.message);
        return result;
    }

    std::shared_ptr<const Plan> plan;
    std::shared_ptr<Seen> seen;
    std::unique_ptr<ParaformerManager> current;
    // Collects records for the whole test. Warning counts build up across calls, as in the second
    // timed check.
    platform::logging::CaptureSink log;
};

TEST_F(ParaformerManagerTest, FeedsEachModelAndAssemblesTheText) {
    // Ten frames of 0.5: five tokens; rows 0 ... 4 of the logits name 1, 3, 4, 5, 2.
    auto& m = manager({.frames = 10, .alphas = std::vector<float>(10, 0.5f), .tokens = {1, 3, 4, 5, 2}});
    // Four samples are enough: the scripted preprocessor answers with 10 frames whatever the
    // waveform length.
    EXPECT_EQ(m.transcribe(std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f}), "hello world");
    EXPECT_EQ(seen->firstSamples, (std::vector<float>{16384.0f, -8192.0f, 32768.0f}));
    // 10 frames fit the smallest bucket, 128.
    EXPECT_EQ(seen->bucket, 128);
    EXPECT_EQ(seen->speechLength, 10);
    EXPECT_TRUE(seen->speechRowsRight);
    EXPECT_EQ(seen->elen, 10);
    // Ten weights of 0.5 sum to 5, so one embedding fires every two frames.
    EXPECT_EQ(seen->tn, 5);
    // Embedding 0 = 0.5·row0 + 0.5·row1 = (1.5, 1); embedding 4 = 0.5·row8 + 0.5·row9 = (9.5, 1).
    EXPECT_EQ(seen->acRow0, (std::vector<float>{1.5f, 1.0f}));
    EXPECT_EQ(seen->acLastRow, (std::vector<float>{9.5f, 1.0f}));
    EXPECT_TRUE(warnings().empty());

    // The same run with timestamps: words on the fallback spans of the 4-sample input.
    const auto words = m.transcribeWithTimestamps(std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f});
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, "he");
    EXPECT_EQ(words[1].text, "llo");
    EXPECT_EQ(words[2].text, "world");
    // One decoder run per transcription: one plain, one timed.
    EXPECT_EQ(seen->decoderRuns, 2);
}

TEST_F(ParaformerManagerTest, CutsAt512FramesWithOneWarningAnd128Tokens) {
    // 600 frames, every one firing a token: 512 frames used, 512 embeddings, 128 decoded.
    std::vector<std::int64_t> tokens(128, 3);
    tokens[127] = 5;
    // A weight of 1.0 per frame fires one embedding per frame. Embedding k then equals frame row
    // k, i.e. (k + 1, 1).
    auto& m = manager({.frames = 600, .alphas = std::vector<float>(600, 1.0f), .tokens = tokens});
    const std::string text = m.transcribe(std::vector<float>(16, 0.1f));
    // 600 frames exceed the largest bucket, so only 512 are sent, all valid.
    EXPECT_EQ(seen->bucket, 512);
    EXPECT_EQ(seen->speechLength, 512);
    EXPECT_TRUE(seen->speechRowsRight);
    EXPECT_EQ(seen->elen, 512);
    EXPECT_EQ(seen->tn, 128);
    // Frame 511 carries the value 512, proving no row was shifted or padded at the end.
    EXPECT_EQ(seen->encRow511, 512.0f);  // the last encoder row handed to the decoder
    // Only embeddings 0 to 127 reach the decoder. Row 127 is frame 127's (128, 1).
    EXPECT_EQ(seen->acLastRow, (std::vector<float>{128.0f, 1.0f}));
    std::string expected;
    for (int i = 0; i < 127; ++i) expected += " he";
    EXPECT_EQ(text, expected.substr(1) + " world");
    const auto messages = warnings();
    ASSERT_EQ(messages.size(), 1u);
    // The warning reports the original frame count before the cut.
    EXPECT_EQ(messages[0], "audio too long (600 frames); truncating to 512");

    // The timed route cuts the same way; its spans still end within all of the input (1 ms here).
    const auto words = m.transcribeWithTimestamps(std::vector<float>(16, 0.1f));
    // The timed route logs its own warning, making two in this test.
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(seen->tn, 128);
    ASSERT_FALSE(words.empty());
    EXPECT_LE(words.size(), 128u);
    for (const auto& word : words) EXPECT_LE(word.endTime, 0.001);

    // 200 embeddings out of 200 frames: only the first 128 are decoded.
    auto& n = manager({.frames = 200, .alphas = std::vector<float>(200, 1.0f), .tokens = {6, 6}});
    EXPECT_EQ(n.transcribe(std::vector<float>(16, 0.1f)), "ni@@ni@@");  // "@@" stays in the plain text
    EXPECT_EQ(seen->bucket, 256);
    EXPECT_EQ(seen->tn, 128);
    EXPECT_EQ(seen->acLastRow, (std::vector<float>{128.0f, 1.0f}));
}

TEST_F(ParaformerManagerTest, NoEmbeddingMeansNoDecoderRun) {
    // 0.3 + 0.2 reaches only 0.5, so nothing fires. The empty case gives zero frames and no weight
    // at all.
    for (const auto& alphas : {std::vector<float>{0.3f, 0.2f}, std::vector<float>{}}) {
        auto& m = manager({.frames = static_cast<std::int64_t>(alphas.size()), .alphas = alphas, .tokens = {3}});
        EXPECT_EQ(m.transcribe(std::vector<float>(16, 0.1f)), "");
        EXPECT_TRUE(m.transcribeWithTimestamps(std::vector<float>(16, 0.1f)).empty());
        EXPECT_EQ(seen->decoderRuns, 0);
        // Even zero frames are padded to the smallest bucket.
        EXPECT_EQ(seen->bucket, 128);
    }
}

TEST_F(ParaformerManagerTest, HalfPrecisionAndStridedOutputsGiveTheSameResult) {
    Plan base{.frames = 10, .alphas = std::vector<float>(10, 0.5f), .tokens = {3, 4, 5}};
    auto& reference = manager(base);
    // 4000 samples at 16 kHz are 0.25 s, giving the timed route real spans to compare.
    const std::vector<float> audio(4000, 0.2f);
    const std::string text = reference.transcribe(audio);
    const auto words = reference.transcribeWithTimestamps(audio);
    const auto ac = seen->acLastRow;
    ASSERT_EQ(text, "hello world");

    Plan half = base;
    // All values involved (1 to 10, 0.5, 9.5, 2.0) are exact in half precision, so the results
    // must match float32 exactly.
    half.encoderType = half.alphasType = half.logitsType = MLMultiArrayDataType::Float16;
    half.paddedEncoderRows = true;
    auto& other = manager(half);
    EXPECT_EQ(other.transcribe(audio), text);
    // Compares text and times of every word.
    EXPECT_EQ(other.transcribeWithTimestamps(audio), words);
    EXPECT_EQ(seen->acLastRow, ac);

    // Float32 strided encoder output, but alphas of another element type.
    Plan padded = base;
    padded.paddedEncoderRows = true;
    padded.alphasType = MLMultiArrayDataType::Int32;  // read element by element: no weight, no token
    EXPECT_EQ(manager(padded).transcribe(audio), "");
}

TEST_F(ParaformerManagerTest, MissingOrMalformedOutputsNameTheOutput) {
    // Four frames of weight 1 fire four embeddings. Each case changes just one thing from this
    // base.
    const Plan base{.frames = 4, .alphas = {1, 1, 1, 1}, .tokens = {3}};
    auto variant = [&](auto edit) {
        Plan p = base;
        edit(p);
        return p;
    };
    // Each case's message is the start of the expected error text.
    const struct {
        Plan plan;
        std::string message;
    } cases[] = {
        {variant([](Plan& p) { p.featuresName = "feats"; }), "Paraformer preprocessor produced no `features`"},
        {variant([](Plan& p) { p.encoderName = "encoded"; }), "Paraformer encoder produced no `enc_out`"},
        {variant([](Plan& p) { p.alphasName = "weights"; }), "Paraformer CifAlphas produced no `alphas`"},
        {variant([](Plan& p) { p.logitsName = "scores"; }), "Paraformer decoder produced no `logits`"},
        {variant([](Plan& p) {
             // Two dimensions instead of three.
             p.featuresShape = {4, 560};
         }),
         "Paraformer preprocessor produced a malformed `features`"},
        {variant([](Plan& p) {
             // 80 features per frame instead of 560.
             p.featuresShape = {1, 4, 80};
         }),
         "Paraformer preprocessor produced a malformed `features`"},
        {variant([](Plan& p) {
             // 256 columns where 512 are needed.
             p.encoderShape = {1, 128, 256};
         }),
         "Paraformer encoder produced a malformed `enc_out`"},
        {variant([](Plan& p) {
             // 3 rows, fewer than the 128-row bucket sent.
             p.encoderShape = {1, 3, 512};
         }),
         "Paraformer encoder produced a malformed `enc_out`"},
        {variant([](Plan& p) { p.encoderType = MLMultiArrayDataType::Int32; }),
         "Paraformer encoder produced a malformed `enc_out`"},
        {variant([](Plan& p) {
             // 3 weights for a 128-row bucket.
             p.alphasShape = {1, 3};
         }),
         "Paraformer CifAlphas produced a malformed `alphas`"},
        {variant([](Plan& p) {
             // Three dimensions instead of two.
             p.alphasShape = {1, 128, 1};
         }),
         "Paraformer CifAlphas produced a malformed `alphas`"},
        {variant([](Plan& p) {
             // 3 rows where the decoder's 128 are expected.
             p.logitsShape = {1, 3, 8};
         }),
         "Paraformer decoder produced a malformed `logits`"},
        {variant([](Plan& p) {
             // Two dimensions instead of three.
             p.logitsShape = {4, 8};
         }),
         "Paraformer decoder produced a malformed `logits`"},
        {variant([](Plan& p) { p.logitsType = MLMultiArrayDataType::Double; }),
         "Paraformer decoder produced a malformed `logits`"},
    };
    // Every case runs on both routes, each with a fresh manager.
    for (const auto& c : cases) {
        for (const bool timed : {false, true}) {
            auto& m = manager(c.plan);
            try {
                if (timed)
                    m.transcribeWithTimestamps(std::vector<float>(16, 0.1f));
                else
                    m.transcribe(std::vector<float>(16, 0.1f));
                // Reached only when no error was thrown.
                ADD_FAILURE() << c.message;
            } catch (const ASRError& e) {
                EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
                // A prefix match, so the manager may add text after the output's name.
                EXPECT_TRUE(std::string(e.what()).starts_with("ASR processing failed: " + c.message)) << e.what();
            }
        }
    }
}

using sonaric::testing::invalidAudioMessage;
using sonaric::testing::nonFiniteText;

// A NaN or infinite sample, first, in the middle or last, is refused whole before the preprocessor runs,
// on both roads, in memory and from a float WAV read whole: it would otherwise garble the tokens and
// their times and the transcript would still come back. The manager goes on working.
TEST_F(ParaformerManagerTest, NonFiniteAudioIsRefusedWithTheValueAndItsIndexBeforeAnyModelRuns) {
    // Same plan as the first test, so the final call can expect the same text.
    auto& m = manager({.frames = 10, .alphas = std::vector<float>(10, 0.5f), .tokens = {1, 3, 4, 5, 2}});
    const sonaric::testing::TemporaryDirectory folder;
    const auto file = folder / "non-finite.wav";
    // One second of a 440 Hz sine at 16 kHz, with the non-finite sample placed as each case
    // defines.
    for (const auto& c : sonaric::testing::nonFiniteCases(sonaric::testing::sines(16000, 16000, {440.0}))) {
        SCOPED_TRACE(c.name);
        const auto expected = nonFiniteText(c.samples);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribe(c.samples); }), expected);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribeWithTimestamps(c.samples); }), expected);
        // A float32 WAV carries the NaN or infinity through to the file route.
        sonaric::testing::writeWav(file, c.samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribe(file); }), expected);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribeWithTimestamps(file); }), expected);
        // Still empty after all four calls: the preprocessor never ran for any of them.
        EXPECT_TRUE(seen->firstSamples.empty());
        EXPECT_EQ(seen->decoderRuns, 0);
    }
    // A refusal leaves the manager usable.
    EXPECT_EQ(m.transcribe(std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f}), "hello world");
}

}  // namespace
