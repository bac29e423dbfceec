/*
 * Runs the offline segmentation processor over ramp audio with scripted segmentation models,
 * checking how it cuts windows, batches them, decodes frames and reports chunks. Since sample i of
 * the ramp holds i + 1, every nonzero value in a recorded window names its source position and a
 * zero marks padding. The fixture shares one Calls record with each model it builds, and in runs
 * that record, the first batch and window are the one-window warm-up before the real batches.
 * Further tests cover powerset decoding, tie-breaking, output layouts, a frame count that changes
 * between batches, a handler that stops, an onset above one and the mask helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineSegmentationProcessor.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/Diarization/Offline/ScriptedDiarizerModels.hpp"

namespace {

using namespace sonaric;
using ::testing::ElementsAre;
using Weights = std::vector<std::vector<float>>;

// One-second windows every 0.2 s keep the scripted runs small.
OfflineDiarizerConfig smallWindows() {
    OfflineDiarizerConfig config;
    config.segmentation.windowDurationSeconds = 1.0;
    return config;
}

// Values start at 1 so no real sample is ever 0 and padding stays recognisable.
std::vector<float> segmentRamp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i + 1);
    return samples;
}

class SegmentationStageTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    // Each run builds a fresh model from the options but records into the fixture's calls, which a
    // test must replace to count afresh.
    SegmentationOutput run(const scripted::SegmentationOptions& options, std::size_t samples,
                           const OfflineSegmentationProcessor::ChunkHandler& handler = nullptr) {
        const auto model = scripted::segmentation(options, calls);
        OfflineSegmentationProcessor processor;
        return processor.process(ArrayAudioSampleSource(segmentRamp(samples)), *model, config, handler);
    }

    std::shared_ptr<scripted::Calls> calls = std::make_shared<scripted::Calls>();
    OfflineDiarizerConfig config = smallWindows();
    testsupport::LogCapture log;
};

TEST_F(SegmentationStageTest, WindowsStartEveryStepAndReadEachSampleOnceAcrossBatches) {
    // Starts 3200 samples apart at offsets 0.2 s apart mean 16000 samples per second, so a
    // 16000-sample window lasts one second.
    scripted::SegmentationOptions options{.windowSamples = 16000, .recordWindows = true};
    // 33 windows: a batch of 32 and a batch of 1, under their own pooled inputs.
    const std::size_t samples = 32 * 3200 + 1;
    std::vector<std::int64_t> handed;
    // Returning false lets the processor keep handing chunks, whose indices must arrive in order 0
    // to 32.
    const auto output = run(options, samples, [&](const SegmentationChunk& chunk) {
        handed.push_back(chunk.chunkIndex);
        return false;
    });
    // The warm-up window, then the two batches.
    EXPECT_THAT(calls->segmentationBatches, ElementsAre(1, 32, 1));
    ASSERT_EQ(output.numChunks, 33);
    ASSERT_EQ(handed.size(), 33u);
    for (std::int64_t i = 0; i < 33; ++i) {
        EXPECT_EQ(handed[static_cast<std::size_t>(i)], i);
        EXPECT_DOUBLE_EQ(output.chunkOffsets[static_cast<std::size_t>(i)], 0.2 * static_cast<double>(i));
    }
    const auto reference = segmentRamp(samples);
    // Index 0 is the warm-up window, so window w of the real run sits at w + 1.
    ASSERT_EQ(calls->windows.size(), 34u);
    for (std::size_t w = 0; w < 33; ++w) {
        const auto& window = calls->windows[w + 1];
        // Every 997th sample is spot-checked: sample i of window w comes from position 3200 w + i,
        // or is zero past the end; the last window starts at 102400 and holds only the final
        // sample, 102401.
        for (std::size_t i = 0; i < window.size(); i += 997) {
            const std::size_t position = w * 3200 + i;
            ASSERT_EQ(window[i], position < samples ? reference[position] : 0.0f) << "window " << w << " sample " << i;
        }
        // The last sample of each window is checked on its own, since the stride of 997 need not
        // land on index 15999.
        ASSERT_EQ(window.back(), w * 3200 + 15999 < samples ? reference[w * 3200 + 15999] : 0.0f) << "window " << w;
    }
    // Ten frames over a one-second window give 0.1 s frames, and 7 powerset classes decode to 3
    // speakers.
    EXPECT_EQ(output.numFrames, 10);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 0.1);
}

TEST_F(SegmentationStageTest, ShortRecordingsAreZeroPaddedToWholeWindows) {
    scripted::SegmentationOptions options{.windowSamples = 16000, .recordWindows = true};
    // A single sample still yields one full window, with the sample first and the other 15999
    // values zero.
    auto output = run(options, 1);
    ASSERT_EQ(output.numChunks, 1);
    ASSERT_EQ(calls->windows.size(), 2u);
    EXPECT_EQ(calls->windows[1][0], 1.0f);
    EXPECT_EQ(std::count(calls->windows[1].begin(), calls->windows[1].end(), 0.0f), 15999);

    // Exactly one window long: five windows, the last four partly zero.
    calls = std::make_shared<scripted::Calls>();
    output = run(options, 16000);
    // Windows start at every multiple of 3200 below the sample count, so 16000 samples give starts
    // 0 to 12800.
    EXPECT_THAT(output.chunkOffsets, ElementsAre(0.0, 0.2, 0.4, 0.6, 0.8));

    // A recording with no samples is refused rather than padded.
    EXPECT_THROW(run(options, 0), OfflineDiarizationError);
}

TEST_F(SegmentationStageTest, FramesDecodeToTheWinningPowersetEntry) {
    struct Row {
        std::int64_t classes;
        std::int64_t winner;
        std::vector<float> weights;
    };
    // Each row names a class count, the class that wins every frame and the speaker weights that
    // class must decode to; the 9-class rows also expect an error log, because only 8 powerset
    // entries exist.
    for (const Row& row : {Row{7, 0, {0, 0, 0}}, Row{7, 2, {0, 1, 0}}, Row{7, 6, {0, 1, 1}}, Row{8, 7, {1, 1, 1}},
                           Row{9, 8, {1, 1, 1}}, Row{9, 4, {1, 1, 0}}}) {
        SCOPED_TRACE(std::to_string(row.classes) + " classes, winner " + std::to_string(row.winner));
        // The log is cleared per row so an error from a 9-class row cannot leak into another row's
        // checks.
        log.clear();
        scripted::SegmentationOptions options{.windowSamples = 16000, .classes = row.classes};
        // The lambda holds row by reference and is used only within this iteration's run.
        options.winner = [&](const std::vector<float>&, std::int64_t) { return row.winner; };
        const auto output = run(options, 100);
        ASSERT_EQ(output.speakerWeights.size(), 1u);
        EXPECT_EQ(output.speakerWeights[0].row(3), row.weights);
        const auto& logProbs = output.logProbs[0][3];
        ASSERT_EQ(logProbs.size(), static_cast<std::size_t>(row.classes));
        double total = 0;
        // The exponentials of the log-probabilities must sum to 1 within 1e-5.
        for (float v : logProbs) total += std::exp(v);
        EXPECT_NEAR(total, 1.0, 1e-5);
        // Scores are expected to pass through log-softmax: with 5 for the winner and 0 for the
        // rest, the winner gets 5 - log(e^5 + classes - 1), about -0.0396 for 7 classes.
        EXPECT_NEAR(logProbs[static_cast<std::size_t>(row.winner)], 5.0f - std::log(std::exp(5.0f) + row.classes - 1),
                    1e-5);
        const auto errors = log.messages("OfflineSegmentation", platform::logging::LogType::error);
        if (row.classes > 8)
            EXPECT_THAT(errors, ::testing::Contains(
                                    "Segmentation model returned 9 classes but only 8 powerset entries available"));
        else
            EXPECT_TRUE(errors.empty());
    }
}

TEST_F(SegmentationStageTest, TiedScoresTakeTheLowestClass) {
    using namespace coreml::testing;
    // Classes 2 and 4 both score 3 in every frame; all others score 0.
    std::vector<float> scores(10 * 7, 0.0f);
    for (int t = 0; t < 10; ++t)
        scores[static_cast<std::size_t>(t * 7 + 2)] = scores[static_cast<std::size_t>(t * 7 + 4)] = 3.0f;
    auto model =
        makeScriptedModel(describe({arrayFeature("audio", coreml::MLMultiArrayDataType::Float32, {1, 1, 16000})},
                                   {arrayFeature("log_probs", coreml::MLMultiArrayDataType::Float32, {1, 10, 7})}),
                          [scores](const ScriptInputs&, coreml::MLState*) {
                              return ScriptOutputs{{"log_probs", floatArray({1, 10, 7}, scores)}};
                          });
    OfflineSegmentationProcessor processor;
    const auto output = processor.process(ArrayAudioSampleSource(segmentRamp(10)), *model, config);
    // Class 2 decodes to speaker 1 alone, the weights of the lower of the two tied classes.
    EXPECT_EQ(output.speakerWeights[0].row(0), (std::vector<float>{0, 1, 0}));
}

TEST_F(SegmentationStageTest, OutputLayoutsAndNames) {
    // A rank-2 output decodes only the first window of its batch.
    scripted::SegmentationOptions rank2{.windowSamples = 16000, .rank = 2};
    // With rank 2, 16000 samples give a single chunk, where the rank-3 layout gives five.
    EXPECT_EQ(run(rank2, 16000).numChunks, 1);
    // Any multi-array output serves when neither usual name is there.
    scripted::SegmentationOptions renamed{.windowSamples = 16000, .outputName = "scores"};
    // An output named scores is still found, and all five chunks decode.
    EXPECT_EQ(run(renamed, 16000).numChunks, 5);
    scripted::SegmentationOptions rank4{.windowSamples = 16000, .rank = 4};
    try {
        run(rank4, 16000);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        // A rank-4 output is refused, and the message lists its full shape.
        EXPECT_EQ(error.message(), "Unexpected segmentation output shape [1, 1, 10, 7]");
    }
}

TEST_F(SegmentationStageTest, AFrameCountThatChangesBetweenBatchesIsRefused) {
    using namespace coreml::testing;
    // Here calls counts model invocations and hides the fixture's record.
    auto calls = std::make_shared<int>(0);
    auto feature = arrayFeature("audio", coreml::MLMultiArrayDataType::Float32, {1, 1, 16000});
    feature.multiArrayConstraint->shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::range;
    // The leading dimension takes 1 to 32 windows, so the 33 windows go out as a warm-up, a batch
    // of 32 and a batch of 1.
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 32}, {1, 1}, {16000, 16000}};
    auto model = makeScriptedModel(
        describe({feature}, {arrayFeature("segments", coreml::MLMultiArrayDataType::Float32, {1, 10, 7})}),
        [calls](const ScriptInputs& inputs, coreml::MLState*) {
            const auto n = inputs.multiArray("audio")->shape()[0];
            // The warm-up and the batch of 32 report 10 frames; the third call, the batch of 1,
            // reports 12.
            const std::int64_t frames = (*calls)++ < 2 ? 10 : 12;
            return ScriptOutputs{
                {"segments",
                 floatArray({n, frames, 7}, std::vector<float>(static_cast<std::size_t>(n * frames * 7), 0.0f))}};
        });
    OfflineSegmentationProcessor processor;
    try {
        processor.process(ArrayAudioSampleSource(segmentRamp(32 * 3200 + 1)), *model, config);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        // The first frame count seen is kept, and a later batch that disagrees fails the run.
        EXPECT_EQ(error.message(), "Segmentation model returned 12 frames after 10");
    }
}

TEST_F(SegmentationStageTest, AHandlerThatAsksToStopIsCalledOnceAndTheOutputStaysComplete) {
    scripted::SegmentationOptions options{.windowSamples = 16000};
    int calls = 0;
    // Returning true asks the processor to stop handing chunks after the first.
    const auto output = run(options, 16000, [&](const SegmentationChunk&) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 1);
    // Stopping ends only the handing of chunks; all five chunks still land in the output.
    EXPECT_EQ(output.numChunks, 5);
    EXPECT_EQ(output.speakerWeights.size(), 5u);
}

TEST_F(SegmentationStageTest, AnOnsetAboveOneCountsNoMaskSpeechButKeepsTheWeights) {
    // Powerset speaker weights are 0 or 1, so an onset of 1.5 is never reached.
    config.segmentation.speechOnsetThreshold = 1.5f;
    scripted::SegmentationOptions options{.windowSamples = 16000};
    options.winner = [](const std::vector<float>&, std::int64_t) { return 1; };
    // 3200 samples make a single window.
    const auto output = run(options, 3200);
    // Class 1 decodes to speaker 0 alone, and those weights survive the unreachable threshold.
    EXPECT_EQ(output.speakerWeights[0].row(0), (std::vector<float>{1, 0, 0}));
    // The log reports none of the 10 frames as mask speech.
    EXPECT_THAT(log.messages("OfflineSegmentation"),
                ::testing::Contains("Segmentation mask speech frames = 0 / 10 (ratio=0.000, speechSeconds≈0.0s)"));
}

TEST(MaskHelpers, ResamplingInterpolatesBetweenHalfSampleCentres) {
    const auto up = makeMaskResamplePlan(2, 4);
    // The expected values match reading the source at position (j + 0.5) * from / to - 0.5,
    // clamped to the ends: for 2 to 4, targets 1 and 2 sit at 0.25 and 0.75, while targets 0 and 3
    // clamp to the end values.
    EXPECT_THAT(resampleMask({0.0f, 1.0f}, up), ElementsAre(0.0f, 0.25f, 0.75f, 1.0f));
    const auto down = makeMaskResamplePlan(4, 2);
    // For 4 to 2 the targets sit at 0.5 and 2.5, each halfway between a 0 and a 1, so both read
    // 0.5.
    EXPECT_THAT(resampleMask({0.0f, 1.0f, 1.0f, 0.0f}, down), ElementsAre(0.5f, 0.5f));
    // Equal counts leave the mask unchanged.
    EXPECT_THAT(resampleMask({1.0f, 1.0f, 1.0f}, makeMaskResamplePlan(3, 3)), ElementsAre(1.0f, 1.0f, 1.0f));
    // Outside the helper's limits: nothing instead of a read past the mask.
    EXPECT_TRUE(resampleMask({}, up).empty());
    // A mask shorter than the plan's source count, including an empty one, yields nothing.
    EXPECT_TRUE(resampleMask({1.0f}, up).empty());
    // A zero source count gives a plan with no targets.
    EXPECT_EQ(makeMaskResamplePlan(0, 4).targetCount, 0);
}

TEST(MaskHelpers, EmptyFilterbankFramesAreThoseWithoutANonZeroSample) {
    // Only two samples are nonzero, and frames 5 to 7 start at 800 or later, so they hold neither.
    std::vector<float> mask(1000, 0.0f);
    mask[0] = 1.0f;
    mask[799] = 0.5f;
    // Frames cover [160 j, 160 j + 400): sample 0 lies in frame 0, sample 799 in frames 3 and 4.
    EXPECT_THAT(emptyMaskFbankFrames(mask, 8), ElementsAre(false, true, true, false, false, true, true, true));
    // An empty mask has no nonzero sample, so each of the 2 requested frames counts as empty.
    EXPECT_THAT(emptyMaskFbankFrames({}, 2), ElementsAre(true, true));
}

}  // namespace
