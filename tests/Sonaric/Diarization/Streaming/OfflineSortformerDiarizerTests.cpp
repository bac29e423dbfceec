/*
 * Drives OfflineSortformerDiarizer through a scripted offline model. The model answers every call
 * with a constant 384 x 4 prediction window and records the valid mel length it was given.
 * Complete audio becomes windows of up to 3072 mel frames, and each window's 384 output frames are
 * stitched into one timeline. The tests check where windows start, how overlapping frames are
 * averaged, how a new window's speaker columns are matched to the stitched ones, resampling, empty
 * input, refused models and the one info line logged per run. bestSpeakerMapping is also tested on
 * its own with small matrices.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerDiarizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerDiarizerTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
namespace st = sortformertest;

namespace {

// Speaker columns per output frame in the finalized predictions, which are laid out frame-major.
constexpr std::int64_t K = 4;

// Inverts the mel frame count used by the diarizer, frames = (samples + 112) / 160 + 1. For
// example, 1000 frames give 159728 samples. The argument must be at least 2, or the result wraps
// around as an unsigned value.
std::size_t offlineSamplesForMelFrames(std::int64_t frames) {
    return static_cast<std::size_t>((frames - 1) * 160 - 112);
}

// The scripted model ignores the audio, so only the length of this tone matters to the windowing.
std::vector<float> tone(std::size_t length) {
    return sonaric::testing::sines(length, 16000, {400.0}, 0.5f);
}

// 384 frames of four speakers, every frame `row`.
std::vector<float> constantWindow(std::array<float, 4> row) {
    // Holds 384 rows of 4 values, 1536 floats frame-major, matching the model's [1, 384, 4]
    // output.
    std::vector<float> out;
    for (int i = 0; i < 384; ++i) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// Keeps only the diarizer's own log messages, so unrelated categories cannot break the exact
// comparisons.
std::vector<std::string> infoLines(const platform::logging::CaptureSink& sink) {
    std::vector<std::string> result;
    for (const auto& record : sink.records())
        if (record.category == "OfflineSortformerDiarizer") result.push_back(record.message);
    return result;
}

class OfflineSortformerDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The debug level lets the diarizer's info line reach the capture sink; console mirroring
        // is off to keep test output quiet.
        AppLogger::setMirrorsToConsole(false);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
    }

    // A diarizer whose model answers constant windows: window w's rows are `rows[w]` (the last one repeated).
    std::unique_ptr<OfflineSortformerDiarizer> makeDiarizer(
        std::vector<std::array<float, 4>> rows,
        OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1()) {
        // Call n gets rows[n]. Calls past the end reuse the last entry, so rows must not be empty.
        auto model = st::makeScriptedOfflineModel(
            [rows](std::int64_t call, std::int64_t) {
                return constantWindow(rows[static_cast<std::size_t>(
                    std::min<std::int64_t>(call, static_cast<std::int64_t>(rows.size()) - 1))]);
            },
            lengths);
        auto diarizer = std::make_unique<OfflineSortformerDiarizer>(config);
        diarizer->initialize(OfflineSortformerModels(config, model, 0.0));
        return diarizer;
    }

    // Shared between the fixture and the model's closure, so each call's valid mel length shows up
    // here. The table-driven test clears it before each row.
    std::shared_ptr<std::vector<std::int64_t>> lengths = std::make_shared<std::vector<std::int64_t>>();
};

float at(const std::vector<float>& predictions, std::int64_t frame, std::int64_t speaker) {
    return predictions[static_cast<std::size_t>(frame * K + speaker)];
}

}  // namespace

// Worked case for 5000 frames with overlap 100: the step is 384 - 100 = 284 output frames, or 2272
// mel frames, so window 1 holds the 2728 frames that remain. The total is 5000 / 8 = 625 output
// frames. With overlap 0 or below, the step is a whole window of 3072 mel frames. An overlap of
// 384 leaves a step of one output frame (8 mel frames), so 3088 frames give windows starting at 0,
// 8, 16 and 24.
TEST_F(OfflineSortformerDiarizerTest, WindowsOverlapByTheConfiguredOutputFramesAndAverageThere) {
    struct Row {
        const char* name;
        std::int64_t melFrames;
        std::int64_t overlap;
        std::vector<std::int64_t> windowLengths;
        std::int64_t totalOut;
    };
    const std::vector<Row> rows = {
        {"one short window", 1000, 100, {1000}, 125},
        {"exactly one window's frames give two windows", 3072, 100, {3072, 800}, 384},
        {"5000 frames", 5000, 100, {3072, 2728}, 625},
        {"no overlap", 5000, 0, {3072, 1928}, 625},
        {"negative overlap", 5000, -7, {3072, 1928}, 625},
        {"overlap of a whole window advances by one output frame", 3088, 384, {3072, 3072, 3072, 3064}, 386},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::logging::CaptureSink sink;
        lengths->clear();
        OfflineSortformerConfig config;
        config.overlapOutputFrames = row.overlap;
        auto diarizer =
            makeDiarizer({{0.2f, 0.0f, 0.0f, 0.0f}, {0.6f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}, config);
        const auto timeline = diarizer->processComplete(tone(offlineSamplesForMelFrames(row.melFrames)));
        // Each recorded length is the window's valid mel frames; a window is full at 3072 and
        // shorter only where the audio ends.
        EXPECT_EQ(*lengths, row.windowLengths);
        EXPECT_EQ(timeline->numFinalizedFrames(), row.totalOut);
        // Exactly one info line per run, giving the window count and the output frame count.
        EXPECT_EQ(infoLines(sink),
                  std::vector<std::string>{"Offline diarization: " + std::to_string(row.windowLengths.size()) +
                                           " window(s), " + std::to_string(row.totalOut) + " frames"});
    }
}

TEST_F(OfflineSortformerDiarizerTest, OverlappingFramesHoldARunningPairwiseAverage) {
    // 5000 frames: window 1 starts at output frame 284; frames 284 ..< 384 average 0.2 and 0.6.
    auto diarizer = makeDiarizer({{0.2f, 0.0f, 0.0f, 0.0f}, {0.6f, 0.0f, 0.0f, 0.0f}});
    const auto p = diarizer->processComplete(tone(offlineSamplesForMelFrames(5000)))->finalizedPredictions();
    EXPECT_EQ(at(p, 283, 0), 0.2f);
    // Window 1 covers output frames 284 to 383, so these take the mean of 0.2 and 0.6. Frame 384
    // onward is covered by window 1 only.
    EXPECT_EQ(at(p, 284, 0), (0.2f + 0.6f) * 0.5f);
    EXPECT_EQ(at(p, 383, 0), (0.2f + 0.6f) * 0.5f);
    EXPECT_EQ(at(p, 384, 0), 0.6f);
    EXPECT_EQ(at(p, 624, 0), 0.6f);

    // Advancing one output frame at a time, frame 2 is under three windows: ((a + b) / 2 + c) / 2.
    OfflineSortformerConfig config;
    // An overlap larger than a 384-frame window leaves a step of one output frame, as in the 384
    // case above, so 3088 mel frames again give four windows.
    config.overlapOutputFrames = 1000;
    auto stepping =
        makeDiarizer({{0.2f, 0.0f, 0.0f, 0.0f}, {0.6f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}, config);
    const auto q = stepping->processComplete(tone(offlineSamplesForMelFrames(3088)))->finalizedPredictions();
    // Frame 0 is covered by window 0 only; frame 2 is covered by windows 0, 1 and 2.
    EXPECT_EQ(at(q, 0, 0), 0.2f);
    EXPECT_EQ(at(q, 2, 0), ((0.2f + 0.6f) * 0.5f + 1.0f) * 0.5f);
}

TEST_F(OfflineSortformerDiarizerTest, ANewWindowsSwappedSpeakersAreWrittenToTheirStitchedColumns) {
    // Window 0: speaker 0 speaks, speaker 1 a little. Window 1 has the two columns swapped.
    auto diarizer = makeDiarizer({{0.9f, 0.1f, 0.0f, 0.0f}, {0.1f, 0.9f, 0.0f, 0.0f}});
    const auto p = diarizer->processComplete(tone(offlineSamplesForMelFrames(5000)))->finalizedPredictions();
    // Frame 300 lies in the overlap. Window 1 remapped puts 0.9 back into column 0, so the average
    // of 0.9 and 0.9 stays 0.9.
    EXPECT_EQ(at(p, 300, 0), 0.9f);
    EXPECT_EQ(at(p, 300, 1), 0.1f);
    // Frame 600 comes only from window 1, yet its columns follow the mapping found in the overlap.
    EXPECT_EQ(at(p, 600, 0), 0.9f);
    EXPECT_EQ(at(p, 600, 1), 0.1f);

    // Without overlap nothing is searched: the columns stay as the model gave them.
    OfflineSortformerConfig config;
    config.overlapOutputFrames = 0;
    auto abutting = makeDiarizer({{0.9f, 0.1f, 0.0f, 0.0f}, {0.1f, 0.9f, 0.0f, 0.0f}}, config);
    const auto q = abutting->processComplete(tone(offlineSamplesForMelFrames(5000)))->finalizedPredictions();
    // With no overlap, window 1 starts at frame 384, so frame 400 shows window 1's raw, swapped
    // columns.
    EXPECT_EQ(at(q, 400, 0), 0.1f);
    EXPECT_EQ(at(q, 400, 1), 0.9f);
}

// With a one-hot previous block, entry (i, j) of the correlation is current[i][j]. Take the
// rotation: permutation 120 scores current[0][1] + current[1][2] + current[2][0] = 3. Inverting it
// maps new speaker j to stitched column i, giving {2, 0, 1}.
TEST(OfflineSortformerSpeakerMapping, PermutationsAreTriedInRecursiveSwapOrderAndInverted) {
    // With the stitched rows one-hot, the correlation matrix is the new window's rows themselves.
    const std::vector<float> oneHot = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    struct Row {
        const char* name;
        std::vector<float> current;
        std::vector<std::int64_t> mapping;
    };
    const std::vector<Row> rows = {
        // 021 and 102 both score 3; 021 comes first.
        {"tie between 021 and 102", {1, 1, 0, 1, 0, 1, 0, 1, 1}, {0, 2, 1}},
        // The best permutation 120 maps new speaker 1 to column 0, 2 to 1 and 0 to 2.
        {"a rotation is inverted", {0, 1, 0, 0, 0, 1, 1, 0, 0}, {2, 0, 1}},
        {"all equal keeps the identity", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2}},
        {"all zero keeps the identity", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(OfflineSortformerDiarizer::bestSpeakerMapping(oneHot, row.current, 3, 3), row.mapping);
    }
    const std::vector<float> swapped = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    // A zero third argument gives the identity even for rows that would otherwise swap.
    EXPECT_EQ(OfflineSortformerDiarizer::bestSpeakerMapping(oneHot, swapped, 0, 3),
              (std::vector<std::int64_t>{0, 1, 2}));
    // Eight values cannot fill a 3 x 3 block, and the result is the identity.
    EXPECT_EQ(OfflineSortformerDiarizer::bestSpeakerMapping(oneHot, std::span<const float>(swapped).first(8), 3, 3),
              (std::vector<std::int64_t>{0, 1, 2}));
    // Zero speakers give an empty mapping rather than an identity.
    EXPECT_TRUE(OfflineSortformerDiarizer::bestSpeakerMapping(oneHot, swapped, 3, 0).empty());
}

TEST_F(OfflineSortformerDiarizerTest, AudioAtAnotherRateIsResampledWhenItsRateIsGiven) {
    auto diarizer = makeDiarizer({{0.9f, 0.0f, 0.0f, 0.0f}});
    const auto at44k = sonaric::testing::sines(88200, 44100, {400.0}, 0.5f);
    // Two seconds at 44.1 kHz become 32000 samples, so (32000 + 112) / 160 + 1 = 201 mel frames.
    // Read as 16 kHz, the same 88200 samples give 552.
    diarizer->processComplete(at44k, 44100.0);
    diarizer->processComplete(at44k);  // taken as 16 kHz
    diarizer->processComplete(at44k, 16000.0);
    EXPECT_EQ(*lengths,
              (std::vector<std::int64_t>{(32000 + 112) / 160 + 1, (88200 + 112) / 160 + 1, (88200 + 112) / 160 + 1}));
}

TEST_F(OfflineSortformerDiarizerTest, EmptyAudioGivesAnEmptyTimelineAndNoModelsAreRefused) {
    auto diarizer = makeDiarizer({{0.9f, 0.0f, 0.0f, 0.0f}});
    EXPECT_TRUE(diarizer->isAvailable());
    // Empty audio yields a zero-frame timeline without calling the model, at either rate.
    const auto empty = diarizer->processComplete(std::vector<float>{});
    EXPECT_EQ(empty->numFrames(), 0);
    EXPECT_EQ(diarizer->processComplete(std::vector<float>{}, 44100.0)->numFrames(), 0);
    EXPECT_TRUE(lengths->empty());

    // A diarizer built without models reports itself unavailable and throws notInitialized rather
    // than returning an empty timeline.
    OfflineSortformerDiarizer unloaded;
    EXPECT_FALSE(unloaded.isAvailable());
    try {
        unloaded.processComplete(tone(16000));
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::notInitialized);
    }
}

TEST_F(OfflineSortformerDiarizerTest, ACallersTimelineSettingsAreKeptWithTheModelsSlotCount) {
    DiarizerTimelineConfig mine = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    mine.onsetThreshold = 0.8f;
    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig::offlineV2_1(), mine);
    // The speaker count is overridden to the model's 4 slots, but the caller's onset threshold is
    // kept.
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 4);
    EXPECT_EQ(diarizer.timelineConfig().onsetThreshold, 0.8f);
    OfflineSortformerDiarizer defaults;
    EXPECT_EQ(defaults.timelineConfig(), DiarizerTimelineConfig::defaultConfig(4, 0.08f));
}

TEST_F(OfflineSortformerDiarizerTest, AShortModelOutputIsRefused) {
    namespace ct = coreml::testing;
    // The model declares and returns only 10 frames where a window holds 384, and the diarizer
    // reports this as inferenceFailed.
    auto shortModel = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("mel", coreml::MLMultiArrayDataType::Float32, {1, 128, 3072}),
                      ct::arrayFeature("mel_length", coreml::MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("speaker_preds", coreml::MLMultiArrayDataType::Float32, {1, 10, 4})}),
        [](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"speaker_preds", ct::floatArray({1, 10, 4}, std::vector<float>(40, 0.5f))}};
        });
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(), shortModel, 0.0));
    try {
        diarizer.processComplete(tone(16000));
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::inferenceFailed);
    }
}
