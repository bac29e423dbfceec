// Both Sortformer diarizers on real tiny bundles run by the executor: speaker 0 follows the low band
// and speaker 1 the high band (see SortformerDiarizerTestSupport.hpp). The recording has a low tone,
// then a high tone, then both, so the expected turns are known to the frame.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerDiarizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerDiarizer.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerDiarizerTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
namespace st = sortformertest;

namespace {

// Seconds per part: low tone, high tone, both.
constexpr double partSeconds = 12.0;
constexpr std::int64_t partFrames = 150;  // 12 s at 0.08 s a frame

std::vector<float> recording() {
    const auto length = static_cast<std::size_t>(3 * partSeconds * 16000);
    const auto low = sonaric::testing::sines(length, 16000, {400.0}, 0.5f);
    const auto high = sonaric::testing::sines(length, 16000, {4000.0}, 0.5f);
    std::vector<float> samples(length);
    const auto part = static_cast<std::size_t>(partSeconds * 16000);
    for (std::size_t i = 0; i < length; ++i)
        samples[i] = (i < part || i >= 2 * part ? low[i] : 0.0f) + (i >= part ? high[i] : 0.0f);
    return samples;
}

struct Turn {
    std::int64_t start;
    std::int64_t end;
};

std::map<std::int64_t, std::vector<Turn>> turns(const DiarizerTimeline& timeline) {
    std::map<std::int64_t, std::vector<Turn>> result;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const auto& segment : speaker->finalizedSegments())
            result[slot].push_back({segment.startFrame, segment.endFrame});
    return result;
}

// Speaker 0 talks in the first and third part, speaker 1 from the second part to `end`.
void expectTurns(const DiarizerTimeline& timeline, std::int64_t end) {
    const auto found = turns(timeline);
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(found.count(0), 1u);
    ASSERT_EQ(found.count(1), 1u);
    const auto& low = found.at(0);
    const auto& high = found.at(1);
    ASSERT_EQ(low.size(), 2u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(low[0].start, 0);
    EXPECT_NEAR(low[0].end, partFrames, 1);
    EXPECT_NEAR(low[1].start, 2 * partFrames, 1);
    EXPECT_EQ(low[1].end, end);
    EXPECT_NEAR(high[0].start, partFrames, 1);
    EXPECT_EQ(high[0].end, end);
}

class SortformerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        audio = recording();
        sonaric::testing::writeWav(directory / "talk.wav", audio, 1, 16000, sonaric::testing::WavSampleType::float32);
    }

    sonaric::testing::TemporaryDirectory directory;
    std::vector<float> audio;
};

}  // namespace

TEST_F(SortformerEndToEndTest, TheStreamingDiarizerFindsTheTurnsStreamedAndAsAFile) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const auto bundle = st::writeBandStreamingBundle(config, directory / "Band.mlmodelc");
    SortformerDiarizer diarizer(config);
    diarizer.initialize(bundle, coreml::MLComputeUnits::cpuOnly);
    ASSERT_TRUE(diarizer.isAvailable());

    for (std::size_t at = 0; at < audio.size(); at += 320)
        diarizer.process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    diarizer.finalizeSession();
    // 3601 mel frames: 73 chunks of 6 final frames and the last chunk's 7 frames of look-ahead.
    EXPECT_EQ(diarizer.numFramesProcessed(), 73 * 6 + 7);
    expectTurns(*diarizer.timeline(), 73 * 6 + 7);
    const auto streamed = diarizer.timeline()->finalizedPredictions();

    diarizer.reset();
    const auto timeline = diarizer.processComplete(directory / "talk.wav");
    expectTurns(*timeline, 73 * 6 + 7);
    EXPECT_EQ(timeline->finalizedPredictions(), streamed);
}

TEST_F(SortformerEndToEndTest, TheOfflineDiarizerStitchesTheTurnsAcrossWindows) {
    const auto bundle = st::writeBandOfflineBundle(directory / "BandOffline.mlmodelc");
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(bundle, coreml::MLComputeUnits::cpuOnly);
    // 36 s: two windows, the second from 22.72 s.
    const auto fromSamples = diarizer.processComplete(audio);
    expectTurns(*fromSamples, 451);
    const auto fromFile = diarizer.processComplete(directory / "talk.wav");
    expectTurns(*fromFile, 451);
    EXPECT_EQ(fromFile->finalizedPredictions(), fromSamples->finalizedPredictions());
}
