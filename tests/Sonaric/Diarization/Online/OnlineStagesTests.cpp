// The online diarizer's segmentation and embedding stages on scripted models.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"
#include "Sonaric/Diarization/Online/EmbeddingExtractor.hpp"
#include "Sonaric/Diarization/Online/SegmentationProcessor.hpp"
#include "tests/Sonaric/Diarization/Online/ScriptedOnlineModels.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
using ::testing::Each;
using ::testing::ElementsAre;

// Values cycle 1 to 1000 and are never zero, so zero padding stays distinct from real samples. For
// example, index 999 gives 1000 and index 1000 gives 1.
std::vector<float> stageRamp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 1000 + 1);
    return samples;
}

// Fails the test if run returns. A thrown DiarizerError must be processingFailed and, when message
// is non-empty, carry exactly that text. Any other exception escapes and fails the test.
void expectProcessingFailed(const std::function<void()>& run, const std::string& message = {}) {
    try {
        run();
        FAIL() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
        if (!message.empty()) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

// calls is shared with each scripted model the test builds, so inputs and prediction counts can be
// read back after a call.
class OnlineStagesTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }
    std::shared_ptr<onlinescripted::Calls> calls = std::make_shared<onlinescripted::Calls>();
};

// ----- Segmentation -----

TEST_F(OnlineStagesTest, ShortChunksAreZeroPaddedAndLongOnesCut) {
    // Default options: a {1, 589, 7} "segments" output that stays all zero.
    const auto model = onlinescripted::segmentation({}, calls);
    SegmentationProcessor processor;
    // 80000 samples fill half the 160000 window and must be padded. 200000 must be cut to the
    // first 160000.
    for (std::size_t count : {std::size_t{80000}, std::size_t{200000}}) {
        const auto audio = stageRamp(count);
        processor.getSegments(audio, *model, 160000);
        ASSERT_EQ(calls->lastAudio.size(), 160000u);
        // For 80000, the model sees 80000 ramp values then 80000 zeros. For 200000, it sees 160000
        // ramp values and an empty tail, which Each accepts.
        const std::size_t real = std::min<std::size_t>(count, 160000);
        EXPECT_TRUE(
            std::equal(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(real), calls->lastAudio.begin()));
        EXPECT_THAT(
            std::vector<float>(calls->lastAudio.begin() + static_cast<std::ptrdiff_t>(real), calls->lastAudio.end()),
            Each(0.0f));
    }
}

// The expected rows show the decoding: class 0 means no speaker, classes 1 to 3 one speaker each,
// and classes 4 to 6 the pairs {0,1}, {0,2}, {1,2}.
TEST_F(OnlineStagesTest, EachFrameDecodesItsWinningClassThroughThePowersetTable) {
    // Frame f < 7 is won by class f; frame 7 has equal scores; frame 8 ties classes 4 and 5.
    onlinescripted::SegmentationOptions options{.frames = 9};
    // Even with two batch items, the result holds a single frame list.
    options.shape = {2, 9, 7};  // a second batch item is never read
    options.scores = [](int, std::int64_t frame) {
        std::vector<float> scores(7, 1.0f);
        if (frame < 7) scores[static_cast<std::size_t>(frame)] = 3.0f;
        // Frame 8 ties classes 4 and 5 and decodes as {1,1,0}, class 4, so ties go to the lower
        // class. Frame 7's all-equal scores give class 0, no speaker.
        if (frame == 8) scores[4] = scores[5] = 2.0f;
        return scores;
    };
    SegmentationProcessor processor;
    const auto result = processor.getSegments(stageRamp(160000), *onlinescripted::segmentation(options, calls), 160000);
    ASSERT_EQ(result.segments.size(), 1u);
    const auto& frames = result.segments[0];
    ASSERT_EQ(frames.size(), 9u);
    const std::vector<std::vector<float>> expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                                                      {1, 0, 1}, {0, 1, 1}, {0, 0, 0}, {1, 1, 0}};
    EXPECT_EQ(frames, expected);
    // The raw model output is kept alongside the decoded frames.
    ASSERT_NE(result.featureProvider, nullptr);
    EXPECT_NE(result.featureProvider->multiArray("segments"), nullptr);
}

TEST_F(OnlineStagesTest, OutputsThatAreNotPowersetScoresFailTheCall) {
    SegmentationProcessor processor;
    const auto audio = stageRamp(1000);
    expectProcessingFailed(
        [&] { processor.getSegments(audio, *onlinescripted::segmentation({.outputName = "logits"}, calls), 160000); },
        "Missing segments output from segmentation model");
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t frames, classes;
    };
    // A two-dimensional shape, eight classes and an empty batch must each fail, besides the
    // wrongly named output above.
    for (const Case& c : {Case{{589, 7}, 589, 7}, Case{{1, 5, 8}, 5, 8}, Case{{0, 5, 7}, 5, 7}}) {
        SCOPED_TRACE(c.shape.size());
        onlinescripted::SegmentationOptions options{.frames = c.frames, .classes = c.classes, .shape = c.shape};
        // winners yields seven scores. The eight-class case swaps in an eight-value function,
        // because the scripted model reads `classes` values per frame.
        options.scores = onlinescripted::winners([](int, std::int64_t) { return 1; });
        if (c.classes > 7) options.scores = [](int, std::int64_t) { return std::vector<float>(8, 1.0f); };
        if (c.shape[0] == 0) options.scores = nullptr;
        const auto model = onlinescripted::segmentation(options, calls);
        expectProcessingFailed([&] { processor.getSegments(audio, *model, 160000); });
    }
    using namespace coreml::testing;
    // The shape and name are right but the data is Float16, so the element type is checked as
    // well.
    const auto half =
        makeScriptedModel(describe({arrayFeature("audio", coreml::MLMultiArrayDataType::Float32, {1, 1, 160000})},
                                   {arrayFeature("segments", coreml::MLMultiArrayDataType::Float16, {1, 2, 7})}),
                          [](const ScriptInputs&, coreml::MLState*) {
                              return ScriptOutputs{{"segments", halfArray({1, 2, 7}, std::vector<float>(14, 1.0f))}};
                          });
    expectProcessingFailed([&] { processor.getSegments(audio, *half, 160000); });
}

// ----- Embeddings -----

class EmbeddingStageTest : public OnlineStagesTest {
protected:
    // Each call builds a fresh extractor on a new scripted model that shares `calls`. Masks
    // default to 100 frames.
    std::vector<std::vector<float>> run(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                        float threshold, onlinescripted::EmbeddingOptions options = {.frames = 100}) {
        EmbeddingExtractor extractor(onlinescripted::embedding(options, calls));
        return extractor.getEmbeddings(audio, masks, threshold);
    }
};

// With no masks the result is empty and the model is never run.
TEST_F(EmbeddingStageTest, NoMasksMeanNoPrediction) {
    EXPECT_TRUE(run(stageRamp(1000), {}, 10.0f).empty());
    EXPECT_EQ(calls->embedding, 0);
}

// The prediction runs when the mask sum reaches the threshold. Sum 10 against 10 runs; sum 9 does
// not; sum 0 against 0 runs. Skipped masks give 256 zeros; predicted ones give the scripted 0.5.
TEST_F(EmbeddingStageTest, AMaskBelowTheThresholdCostsNoPredictionAndGivesZeros) {
    struct Case {
        float maskValue;  // every one of the 100 frames
        float threshold;
        bool predicted;
    };
    for (const Case& c :
         {Case{0.09f, 10.0f, false}, Case{0.1f, 10.0f, true}, Case{0.0f, 0.0f, true}, Case{0.0f, 0.5f, false}}) {
        SCOPED_TRACE(c.maskValue);
        calls->embedding = 0;
        std::vector<float> mask(100, 0.0f);
        // Sums of exactly 9 and 10.
        if (c.maskValue > 0) std::fill_n(mask.begin(), c.maskValue > 0.095f ? 10 : 9, 1.0f);
        const auto embeddings = run(stageRamp(160000), {mask}, c.threshold);
        ASSERT_EQ(embeddings.size(), 1u);
        ASSERT_EQ(embeddings[0].size(), 256u);
        EXPECT_EQ(calls->embedding, c.predicted ? 1 : 0);
        EXPECT_THAT(embeddings[0], Each(c.predicted ? 0.5f : 0.0f));
    }
}

TEST_F(EmbeddingStageTest, ShortAudioAndItsMaskAreRepeatedToFillTheWindow) {
    std::vector<float> mask(100);
    std::iota(mask.begin(), mask.end(), 1.0f);
    // A whole window uses the whole mask.
    run(stageRamp(160000), {mask}, 0.0f);
    // back() is the most recent prediction's input.
    EXPECT_EQ(calls->maskRows0.back(), mask);
    // Half a window covers the first 50 mask values, followed by themselves; so is the audio.
    const auto half = stageRamp(80000);
    run(half, {mask}, 0.0f);
    std::vector<float> expectedMask(mask.begin(), mask.begin() + 50);
    expectedMask.insert(expectedMask.end(), mask.begin(), mask.begin() + 50);
    // 80000 samples are half of 160000, so 100 frames × 0.5 = 50 mask values are used, then
    // repeated once to fill 100.
    EXPECT_EQ(calls->maskRows0.back(), expectedMask);
    std::vector<float> expectedAudio = half;
    expectedAudio.insert(expectedAudio.end(), half.begin(), half.end());
    EXPECT_EQ(calls->waveformRows0.back(), expectedAudio);
    // With one mask, the model's other two mask rows stay zero.
    EXPECT_THAT(calls->maskRowsRest.back(), Each(0.0f));
    // Three samples: 0.0019 frames round to none, so every prediction sees an empty mask.
    run(stageRamp(3), {mask}, 0.0f);
    EXPECT_THAT(calls->maskRows0.back(), Each(0.0f));
    // The three-sample audio is tiled across the window: 159999 % 3 = 0, so the last sample equals
    // the first ramp value, 1.
    EXPECT_EQ(calls->waveformRows0.back()[159999], stageRamp(3)[159999 % 3]);
}

// Both masks sum to 100, which reaches threshold 10, so two predictions run even on empty audio.
// They see zero audio and zero masks.
TEST_F(EmbeddingStageTest, EmptyAudioGivesZeroWaveformAndMasks) {
    run({}, {std::vector<float>(100, 1.0f), std::vector<float>(100, 1.0f)}, 10.0f);
    ASSERT_EQ(calls->embedding, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT(calls->waveformRows0[static_cast<std::size_t>(i)], Each(0.0f));
        EXPECT_THAT(calls->maskRows0[static_cast<std::size_t>(i)], Each(0.0f));
    }
}

// The row is mask[0] × i, so values such as 2 × 255 = 510 come back only if nothing rescales them.
TEST_F(EmbeddingStageTest, EmbeddingsAreTheModelsFirstValuesUnnormalised) {
    onlinescripted::EmbeddingOptions options{.frames = 100};
    options.make = [](const std::vector<float>&, const std::vector<float>& mask) {
        std::vector<float> row(256);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = mask[0] * static_cast<float>(i);
        return row;
    };
    const auto embeddings =
        run(stageRamp(160000), {std::vector<float>(100, 2.0f), std::vector<float>(100, 3.0f)}, 1.0f, options);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0][255], 2.0f * 255);
    EXPECT_EQ(embeddings[1][1], 3.0f);
}

TEST_F(EmbeddingStageTest, AMissingOutputGivesZerosButMalformedInputOrOutputFails) {
    const auto masks = std::vector<std::vector<float>>{std::vector<float>(100, 1.0f)};
    // An output named "features" instead of "embedding" still costs one prediction but yields
    // zeros.
    const auto zeros = run(stageRamp(1000), masks, 1.0f, {.frames = 100, .outputName = "features"});
    ASSERT_EQ(zeros.size(), 1u);
    EXPECT_THAT(zeros[0], Each(0.0f));
    EXPECT_EQ(calls->embedding, 1);

    // An output shape of {1, 100} instead of {3, 256} must fail.
    expectProcessingFailed([&] { run(stageRamp(1000), masks, 1.0f, {.frames = 100, .outputShape = {1, 100}}); });
    // Reset so the next check counts only the unequal-mask run.
    calls->embedding = 0;
    // Masks of 100 and 99 frames must fail before any prediction.
    expectProcessingFailed([&] {
        run(stageRamp(1000), {std::vector<float>(100, 1.0f), std::vector<float>(99, 1.0f)}, 1.0f);
    });
    EXPECT_EQ(calls->embedding, 0);
}

}  // namespace
