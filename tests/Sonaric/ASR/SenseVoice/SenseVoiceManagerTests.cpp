// The SenseVoice configuration and manager on scripted models: buckets and precision raw values, the
// scaled waveform, the padded encoder input and its bucket, the cut at 1800 frames, the valid output
// frames, feature element types, outputs that are missing or malformed, and tag, language and trim
// rules, and audio refused for a NaN or infinite sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

using namespace sonaric;
using namespace coreml;
using namespace coreml::testing;

namespace {

// pickBucket is expected to give the smallest size from these cases that holds the frame count.
// 129 rises to 256 and 1025 rises to 1800. Counts above 1800 stay at 1800, and zero or negative
// counts take 128.
TEST(SenseVoiceConfigTest, BucketsAndPrecisions) {
    const std::pair<std::int64_t, std::int64_t> buckets[] = {{0, 128},     {128, 128},   {129, 256},   {1024, 1024},
                                                             {1025, 1800}, {1800, 1800}, {5000, 1800}, {-3, 128}};
    for (const auto& [frames, bucket] : buckets) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;

    // Each precision is tied to its raw string and its encoder bundle name; only fp16 uses the
    // bare "SenseVoiceSmall" with no suffix.
    const struct {
        SenseVoiceEncoderPrecision precision;
        std::string raw, encoder;
    } precisions[] = {{SenseVoiceEncoderPrecision::fp16, "fp16", "SenseVoiceSmall"},
                      {SenseVoiceEncoderPrecision::int8, "int8", "SenseVoiceSmall_int8"},
                      {SenseVoiceEncoderPrecision::fp32, "fp32", "SenseVoiceSmall_fp32"}};
    for (const auto& p : precisions) {
        EXPECT_EQ(rawValue(p.precision), p.raw);
        EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue(p.raw), p.precision);
        EXPECT_EQ(SenseVoiceModels::encoderModelName(p.precision), p.encoder);
        // Every precision needs exactly three files: the shared preprocessor bundle, its own
        // compiled encoder and the vocabulary.
        EXPECT_EQ(SenseVoiceModels::requiredModelFiles(p.precision),
                  (ModelNames::FileNameSet{"SenseVoicePreprocessor.mlmodelc", p.encoder + ".mlmodelc", "vocab.json"}));
    }
    // Parsing is exact: wrong case, an unknown name, the empty string and a leading space all give
    // no precision.
    for (const std::string raw : {"FP16", "fp8", "", " fp16"})
        EXPECT_FALSE(senseVoiceEncoderPrecisionFromRawValue(raw)) << raw;
}

// The language is simply the first tag, whatever it is, as the "HAPPY" case shows. Tags are cut
// out wherever they stand, and the spaces around them are kept ("a  b"). A "|" inside the brackets
// stops a tag from matching. "<||>" gives one empty tag and an empty language.
TEST(SenseVoiceTagsTest, TagsLanguageAndTrim) {
    const struct {
        std::string raw, text;
        std::optional<std::string> language;
        std::vector<std::string> tags;
    } cases[] = {
        {"<|en|><|NEUTRAL|><|Speech|> hello world", "hello world", "en", {"en", "NEUTRAL", "Speech"}},
        {"<|HAPPY|><|ja|> x", "x", "ja", {"HAPPY", "ja"}},
        {"<|HAPPY|><|BGM|>music", "music", "HAPPY", {"HAPPY", "BGM"}},
        {"\t plain text \t", "plain text", std::nullopt, {}},
        {"a <|en|> b<|x|>", "a  b", "en", {"en", "x"}},
        {"<||>", "", "", {""}},
        {"<|a|b|>", "<|a|b|>", std::nullopt, {}},
        {"\n<|zh|>\n", "\n\n", "zh", {"zh"}},  // line breaks are not trimmed
        {"", "", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto result = SenseVoiceManager::parseRawText(c.raw);
        EXPECT_EQ(result.text, c.text) << c.raw;
        EXPECT_EQ(result.language, c.language) << c.raw;
        EXPECT_EQ(result.tags, c.tags) << c.raw;
    }
}

// Plan describes what the scripted preprocessor and encoder return. Each field's default gives
// well-formed outputs, and a test overrides single fields to reach one edge case.
struct Plan {
    std::int64_t frames = 10;            // T of the features
    // Rows past the end of this list get id 0, which the vocabulary below maps to "<blank>".
    std::vector<std::int64_t> tokens{};  // best id of each logits row; later rows give blank
    // The default gives four more rows than the bucket, so the manager must cut the logits to T +
    // 4 rows itself.
    std::int64_t logitsFrames = -1;      // -1: bucket + 4
    MLMultiArrayDataType featuresType = MLMultiArrayDataType::Float32;
    std::vector<std::int64_t> featuresShape{};  // replaces [1, T, 560]
    std::vector<std::int64_t> logitsShape{};    // replaces [1, frames, 8]
    // Renaming either output makes the manager find no output under the name it asks for.
    std::string featuresName = "features", logitsName = "ctc_logits";
};

// Records what the scripted models received, so a test can check the manager's inputs after it has
// run.
struct Seen {
    // Stays empty when the preprocessor never ran, which the non-finite audio test relies on.
    std::vector<float> firstSamples;
    // Each stays -1 until the encoder runs.
    std::int64_t bucket = -1, speechLength = -1, language = -1, textnorm = -1;
    bool speechRight = false;
};

// Both closures hold the same plan and seen pointers as the fixture. The test can therefore read
// what the models saw after the manager has taken ownership of them.
SenseVoiceModels scriptedModels(std::shared_ptr<const Plan> plan, std::shared_ptr<Seen> seen) {
    SenseVoiceModels models;
    models.preprocessor = makeScriptedModel(
        describe({rangedArrayFeature("waveform", MLMultiArrayDataType::Float32, {{1, 1}, {0, -1}})},
                 {arrayFeature(plan->featuresName, MLMultiArrayDataType::Float32, {1, 1, 560})}),
        [plan, seen](const ScriptInputs& inputs, MLState*) {
            const auto waveform = inputs.multiArray("waveform")->floatValues();
            // The min keeps a waveform of fewer than three samples from being read past its end.
            seen->firstSamples.assign(waveform.begin(), waveform.begin() + std::min<std::size_t>(waveform.size(), 3));
            auto shape =
                plan->featuresShape.empty() ? std::vector<std::int64_t>{1, plan->frames, 560} : plan->featuresShape;
            std::int64_t count = 1;
            for (const auto d : shape) count *= d;
            // Value i of the flat features is i mod 1000 (exact in every numeric type used here).
            std::vector<float> values(static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i % 1000);
            auto floats = floatArray(shape, values);
            // Non-Float32 feature types are converted from the same float values. speechRight then
            // shows whether the manager converted them back value by value.
            return ScriptOutputs{{plan->featuresName, plan->featuresType == MLMultiArrayDataType::Float32
                                                          ? floats
                                                          : floats->converted(plan->featuresType)}};
        });
    models.encoder = makeScriptedModel(
        describe({rangedArrayFeature("speech", MLMultiArrayDataType::Float32, {{1, 1}, {1, 1800}, {560, 560}}),
                  arrayFeature("speech_lengths", MLMultiArrayDataType::Int32, {1}),
                  arrayFeature("language", MLMultiArrayDataType::Int32, {1}),
                  arrayFeature("textnorm", MLMultiArrayDataType::Int32, {1})},
                 {arrayFeature(plan->logitsName, MLMultiArrayDataType::Float32, {1, 1, 8})}),
        [plan, seen](const ScriptInputs& inputs, MLState*) {
            const auto speech = inputs.multiArray("speech");
            seen->bucket = speech->shape()[1];
            seen->speechLength = inputs.multiArray("speech_lengths")->get(0).intValue();
            seen->language = inputs.multiArray("language")->get(0).intValue();
            seen->textnorm = inputs.multiArray("textnorm")->get(0).intValue();
            const auto values = speech->floatValues();
            bool right = true;
            // Checks all bucket × 560 values. The first speechLength × 560 must be the features' i
            // mod 1000 in order, and the rest must be zero padding. For T = 10 in bucket 128, that
            // is 5600 copied values followed by 118 × 560 zeros.
            for (std::int64_t i = 0; i < seen->bucket * 560; ++i) {
                const float expected = i < seen->speechLength * 560 ? static_cast<float>(i % 1000) : 0.0f;
                if (values[static_cast<std::size_t>(i)] != expected) right = false;
            }
            seen->speechRight = right;
            // For bucket 128 this gives 132 rows.
            const std::int64_t rows = plan->logitsFrames >= 0 ? plan->logitsFrames : seen->bucket + 4;
            auto shape = plan->logitsShape.empty() ? std::vector<std::int64_t>{1, rows, 8} : plan->logitsShape;
            std::int64_t count = 1;
            for (const auto d : shape) count *= d;
            std::vector<float> logits(static_cast<std::size_t>(count), 0.0f);
            // Only a rank-3 shape gets one-hot rows; a malformed rank-2 shape comes back all
            // zeros.
            if (shape.size() == 3)
                for (std::int64_t t = 0; t < shape[1]; ++t) {
                    const auto k = static_cast<std::size_t>(t);
                    const std::int64_t id = k < plan->tokens.size() ? plan->tokens[k] : 0;
                    logits[static_cast<std::size_t>(t * shape[2] + id)] = 1.0f;
                }
            return ScriptOutputs{{plan->logitsName, floatArray(shape, logits)}};
        });
    // Ids 1, 2 and 6 are tags, and 3 and 4 start words with "▁". Id 5 is a bare "s" that attaches
    // to the word before it.
    models.vocabulary = {{0, "<blank>"},     {1, "<|en|>"}, {2, "<|HAPPY|>"}, {3, "\u2581hello"},
                         {4, "\u2581world"}, {5, "s"},      {6, "<|woitn|>"}};
    return models;
}

class SenseVoiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    // Every call replaces plan, seen and the manager, so seen and warnings always concern the
    // newest one. The returned reference is valid only until the next call.
    SenseVoiceManager& manager(Plan p, std::int32_t language = 0, std::int32_t textNorm = 15) {
        plan = std::make_shared<const Plan>(std::move(p));
        seen = std::make_shared<Seen>();
        current = std::make_unique<SenseVoiceManager>(scriptedModels(plan, seen), language, textNorm);
        return *current;
    }
    // Keeps only the records of the manager's own category from everything the capture sink
    // collected.
    std::vector<std::string> warnings() const {
        std::vector<std::string> result;
        for (const auto& r : log.records())
            if (r.category == "SenseVoiceManager") result.push_back(r.message);
        return result;
    }
    // Runs transcribe on sixteen samples of 0.1 and requires a processingFailed ASRError whose
    // message contains the given text.
    void expectFailure(const std::string& message) {
        try {
            current->transcribe(std::vector<float>(16, 0.1f));
            FAIL() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
            EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
        }
    }

    std::shared_ptr<const Plan> plan;
    std::shared_ptr<Seen> seen;
    std::unique_ptr<SenseVoiceManager> current;
    platform::logging::CaptureSink log;
};

TEST_F(SenseVoiceManagerTest, RunsBothModelsAndExtractsTags) {
    // The greedy trace goes: 1, 2 and 6 are tags, and 0 is blank. The pair 3, 3 collapses to
    // "hello", then comes a blank. The pair 4, 4 collapses to "world", and 5 appends "s", giving
    // "hello worlds".
    auto& m = manager({.frames = 10, .tokens = {1, 2, 6, 0, 3, 3, 0, 4, 4, 5}}, 3, 14);
    const auto result = m.transcribeDetailed(std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f});
    EXPECT_EQ(result, (SenseVoiceTranscription{"hello worlds", "en", {"en", "HAPPY", "woitn"}}));
    // Samples are scaled by 32768: 0.5 becomes 16384, -0.25 becomes -8192 and 1.0 becomes 32768.
    EXPECT_EQ(seen->firstSamples, (std::vector<float>{16384.0f, -8192.0f, 32768.0f}));
    EXPECT_EQ(seen->bucket, 128);
    EXPECT_EQ(seen->speechLength, 10);
    // Language 3 and text normalisation 14 reach the encoder unchanged.
    EXPECT_EQ(seen->language, 3);
    EXPECT_EQ(seen->textnorm, 14);
    EXPECT_TRUE(seen->speechRight);
    EXPECT_TRUE(warnings().empty());
    // A single sample still gives ten scripted frames, so the text is the same.
    EXPECT_EQ(m.transcribe(std::vector<float>{0.5f}), "hello worlds");
}

TEST_F(SenseVoiceManagerTest, DecodesOnlyTheValidFrames) {
    // T = 3: frames 0 ... 6 are valid; the token at frame 7 is not read.
    std::vector<std::int64_t> tokens = {3, 0, 0, 0, 0, 0, 4, 5};
    // With T = 3 the valid rows are 0 to 6. Row 6 gives "world", and row 7's "s" is dropped, so
    // the text lacks the final s.
    EXPECT_EQ(manager({.frames = 3, .tokens = tokens}).transcribe(std::vector<float>{0}), "hello world");
    // Fewer logits frames than T + 4: all of them and no more.
    EXPECT_EQ(manager({.frames = 3, .tokens = tokens, .logitsFrames = 6}).transcribe(std::vector<float>{0}), "hello");
    EXPECT_EQ(manager({.frames = 3, .tokens = tokens, .logitsFrames = 0}).transcribe(std::vector<float>{0}), "");
    // No feature frames: the four query frames still decode.
    EXPECT_EQ(manager({.frames = 0, .tokens = {1, 0, 0, 3, 4}}).transcribeDetailed(std::vector<float>{}),
              (SenseVoiceTranscription{"hello", "en", {"en"}}));
    // Empty audio is accepted: zero frames are still placed in the 128 bucket.
    EXPECT_EQ(seen->speechLength, 0);
    EXPECT_EQ(seen->bucket, 128);
}

TEST_F(SenseVoiceManagerTest, BucketsAndTheCutAt1800Frames) {
    // 129 frames take the 256 bucket, and the padding after them is still checked.
    manager({.frames = 129}).transcribe(std::vector<float>{0});
    EXPECT_EQ(seen->bucket, 256);
    EXPECT_EQ(seen->speechLength, 129);
    EXPECT_TRUE(seen->speechRight);

    manager({.frames = 1800}).transcribe(std::vector<float>{0});
    EXPECT_EQ(seen->bucket, 1800);
    EXPECT_TRUE(warnings().empty());

    // After the cut to 1800 frames, rows 0 to 1803 are valid, and the encoder's default row count
    // is also 1804.
    std::vector<std::int64_t> tokens(1805, 0);
    tokens[1803] = 3;  // the last valid frame of 1800 + 4
    tokens[1804] = 4;  // beyond it
    EXPECT_EQ(manager({.frames = 1801, .tokens = tokens}).transcribe(std::vector<float>{0}), "hello");
    EXPECT_EQ(seen->bucket, 1800);
    EXPECT_EQ(seen->speechLength, 1800);
    EXPECT_TRUE(seen->speechRight);
    // The warning names the frame count before and after the cut; exactly 1800 frames give none.
    EXPECT_EQ(warnings(), std::vector<std::string>{"Audio exceeds max length; truncating 1801 \u2192 1800 frames"});
}

TEST_F(SenseVoiceManagerTest, FeaturesOfOtherTypesAreConvertedValueByValue) {
    // Each type must arrive at the encoder as the same i mod 1000 values.
    for (const auto type : {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Double, MLMultiArrayDataType::Int32}) {
        manager({.frames = 5, .featuresType = type}).transcribe(std::vector<float>{0});
        EXPECT_TRUE(seen->speechRight);
        EXPECT_EQ(seen->speechLength, 5);
    }
}

TEST_F(SenseVoiceManagerTest, MissingOrMalformedOutputsFailNamingTheOutput) {
    // Each manager call builds a new manager, so expectFailure always exercises the plan just set.
    manager({.featuresName = "feats"});
    expectFailure("SenseVoice preprocessor produced no `features`");
    manager({.logitsName = "logits"});
    expectFailure("SenseVoice encoder produced no `ctc_logits`");
    // Both a wrong feature width of 80 and a missing batch axis are refused with a message naming
    // `features`.
    manager({.featuresShape = {1, 4, 80}});
    expectFailure("`features`");
    manager({.featuresShape = {4, 560}});
    expectFailure("`features`");
    manager({.logitsShape = {1, 8}});
    expectFailure("`ctc_logits`");
    // The manager stays usable after a failure.
    EXPECT_EQ(manager({.tokens = {3}}).transcribe(std::vector<float>{0}), "hello");
}

using sonaric::testing::invalidAudioMessage;
using sonaric::testing::nonFiniteText;

// A NaN or infinite sample, first, in the middle or last, is refused whole before the preprocessor runs,
// in memory and from a float WAV read whole: it would otherwise garble the text and the tags and the
// transcript would still come back. The manager goes on working.
TEST_F(SenseVoiceManagerTest, NonFiniteAudioIsRefusedWithTheValueAndItsIndexBeforeAnyModelRuns) {
    auto& m = manager({.frames = 10, .tokens = {1, 2, 6, 0, 3, 3, 0, 4, 4, 5}}, 3, 14);
    const sonaric::testing::TemporaryDirectory folder;
    const auto file = folder / "non-finite.wav";
    // Every case is derived from one sine signal.
    for (const auto& c : sonaric::testing::nonFiniteCases(sonaric::testing::sines(16000, 16000, {440.0}))) {
        SCOPED_TRACE(c.name);
        const auto expected = nonFiniteText(c.samples);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribeDetailed(c.samples); }), expected);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribe(c.samples); }), expected);
        // A float32 WAV keeps the NaN or infinite value as it is, so the file path must refuse it
        // too.
        sonaric::testing::writeWav(file, c.samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        EXPECT_EQ(invalidAudioMessage([&] { m.transcribe(file); }), expected);
        // Empty means the preprocessor ran for none of the three calls of any case.
        EXPECT_TRUE(seen->firstSamples.empty());
    }
    EXPECT_EQ(m.transcribe(std::vector<float>{0.5f}), "hello worlds");
}

}  // namespace
