// Tiny real bundles of both detectors, written with the BundleWriter and run through the executor
// on generated recordings of tone bursts and silence: as samples, as a WAV file and (for the
// Silero-style detector) as a 44.1 kHz PCM buffer.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/VAD/FsmnVadManager.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "tests/Sonaric/VAD/VadTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

// 23 chunks of 4,096 samples: silence, bursts over chunks 2...9 and 16...19, silence.
constexpr std::size_t chunk = 4096;
// 23 × 4,096 = 94,208 samples, which is 5.888 s at 16 kHz.
constexpr std::size_t recordingSamples = 23 * chunk;
// Each pair is a half-open sample range of a 0.5-amplitude tone: 8,192 up to 40,960 and 65,536 up
// to 81,920.
const std::vector<std::pair<std::size_t, std::size_t>> bursts = {{2 * chunk, 10 * chunk}, {16 * chunk, 20 * chunk}};
// With the default padding of 1,600 samples, the first segment runs from 8192 − 1600 = 6592 to
// 40960 + 1600 = 42560. The second starts at 65536 − 1600 = 63936 and is still open at the end. By
// the last chunk its silence from 81,920 has lasted only 8,192 samples, under the 12,000 needed,
// so it ends at the recording's length, 94,208.
const std::vector<VadSegment> expectedSegments = {VadSegment(6592 / 16000.0, 42560 / 16000.0),
                                                  VadSegment(63936 / 16000.0, 94208 / 16000.0)};

class SileroBundleTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The directory and manager live on the heap behind
    // static members so that every test in the suite shares them.
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        folder = new sonaric::testing::TemporaryDirectory();
        // A models folder as the detector expects it: <base>/Models/silero-vad/<bundle>.
        const fs::path repository = folder->path() / "base" / "Models" / "silero-vad";
        fs::create_directories(repository);
        vadtest::writeSileroBundle(repository);
        // Loading from the folder must not need the network.
        ModelHub::setOfflineMode(true);
        vad = new VadManager(VadConfig::defaultConfig(), folder->path() / "base");
        // Offline mode is a static setting, so it is switched off again straight after loading
        // rather than left on for later tests.
        ModelHub::setOfflineMode(false);
    }
    static void TearDownTestSuite() {
        // The manager is deleted before the folder its bundle was loaded from.
        delete vad;
        delete folder;
    }

    // Used where resampling moves the boundaries slightly; the segment count must still match
    // exactly before any times are compared.
    static void expectSegments(const std::vector<VadSegment>& segments, double tolerance) {
        ASSERT_EQ(segments.size(), expectedSegments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_NEAR(segments[i].startTime(), expectedSegments[i].startTime(), tolerance) << i;
            EXPECT_NEAR(segments[i].endTime(), expectedSegments[i].endTime(), tolerance) << i;
        }
    }

    static inline sonaric::testing::TemporaryDirectory* folder = nullptr;
    static inline VadManager* vad = nullptr;
};

TEST_F(SileroBundleTest, SegmentsOfSamples) {
    ASSERT_TRUE(vad->isAvailable());
    const auto samples = vadtest::toneBursts(recordingSamples, bursts);
    const auto results = vad->process(samples);
    // One result per 4,096-sample chunk: 94,208 / 4,096 = 23.
    ASSERT_EQ(results.size(), 23u);
    EXPECT_EQ(results[1].probability(), 0.0f);
    // The bundle's probability is 100 × the chunk's mean square, clipped to 0...1. Silence gives
    // 0, and the 0.5 tone (mean square 0.125, scaled to 12.5) gives 1.
    EXPECT_EQ(results[2].probability(), 1.0f);
    // The bundle adds 1 to each hidden value per call, so 23 in every element shows the state
    // starting at zero and carried through all 23 chunks.
    EXPECT_EQ(results[22].outputState().hiddenState(), std::vector<float>(128, 23.0f));
    EXPECT_EQ(vad->segmentSpeech(samples, {}), expectedSegments);
}

TEST_F(SileroBundleTest, SegmentsOfAWavFile) {
    const fs::path wav = folder->path() / "bursts.wav";
    sonaric::testing::writeWav(wav, vadtest::toneBursts(recordingSamples, bursts), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    const auto results = vad->process(wav);
    // The recording's length is passed with the results, and the open second segment ends at it
    // (94,208 samples).
    EXPECT_EQ(vad->segmentSpeech(results, static_cast<std::int64_t>(recordingSamples), {}), expectedSegments);
}

TEST_F(SileroBundleTest, SegmentsOfA44kBuffer) {
    const double rate = 44100.0;
    // Maps a 16 kHz sample position to 44.1 kHz, truncating: 94208 × 44100 / 16000 = 259660.8
    // becomes 259,660 frames.
    const auto scale = [&](std::size_t samples16k) {
        return static_cast<std::size_t>(static_cast<double>(samples16k) * rate / 16000.0);
    };
    const std::size_t frames = scale(recordingSamples);
    // The tone is generated at 44.1 kHz so it stays at 440 Hz, over the scaled positions (8192 →
    // 22579.2 → 22579).
    const auto samples = vadtest::toneBursts(
        frames, {{scale(bursts[0].first), scale(bursts[0].second)}, {scale(bursts[1].first), scale(bursts[1].second)}},
        rate);
    const auto format = platform::AudioFormat::standard(rate, 1);
    ASSERT_TRUE(format.has_value());
    auto buffer = platform::AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(frames));
    ASSERT_NE(buffer, nullptr);
    // The frame length is set to the full capacity so that all the copied samples count as the
    // buffer's content.
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    const auto results = vad->process(*buffer);
    // The buffer still yields 23 chunk results, the same count as the 16 kHz recording.
    ASSERT_EQ(results.size(), 23u);
    // The segments' ends follow the converted length, within a sample or two of 94208.
    expectSegments(vad->segmentSpeech(results, static_cast<std::int64_t>(recordingSamples), {}), 1e-3);
}

TEST_F(SileroBundleTest, StreamingEvents) {
    const auto samples = vadtest::toneBursts(recordingSamples, bursts);
    VadStreamState state = vad->makeStreamState();
    std::vector<VadStreamEvent> events;
    // 94,208 is an exact multiple of the chunk, so every subspan is a full 4,096 samples.
    for (std::size_t offset = 0; offset < samples.size(); offset += chunk) {
        const auto result =
            vad->processStreamingChunk(std::span<const float>(samples).subspan(offset, chunk), state, {}, true, 3);
        if (result.event()) events.push_back(*result.event());
        // The returned state replaces the old one, so the next chunk continues from it.
        state = result.state();
    }
    using Kind = VadStreamEvent::Kind;
    // Times are the sample positions over 16,000: 6592 → 0.412 s, 42560 → 2.66 s and 63936 → 3.996
    // s. No end event follows the second start.
    EXPECT_EQ(events, (std::vector<VadStreamEvent>{VadStreamEvent(Kind::speechStart, 6592, 0.412),
                                                   VadStreamEvent(Kind::speechEnd, 42560, 2.66),
                                                   VadStreamEvent(Kind::speechStart, 63936, 3.996)}));
    // The second speech is still open when the input runs out, so the state stays triggered.
    EXPECT_TRUE(state.triggered);
}

// Tone over frames 100...299 and 500...599 of an 8 s recording.
std::vector<float> fsmnRecording() {
    return vadtest::toneBursts(128000, {{16000, 48000}, {80000, 96000}});
}
// In both segments the start lies 210 before and the end 130 after the tone's frames, counted at
// 10 per frame: frame 100 → 1000 − 210 = 790, and frame 300 → 3000 + 130 = 3130.
const std::vector<FsmnVadSegment> fsmnExpected = {{790, 3130}, {4790, 6130}};

TEST(FsmnBundleTest, DetectsSpeechInSamplesAndFiles) {
    AppLogger::setMirrorsToConsole(false);
    sonaric::testing::TemporaryDirectory folder;
    vadtest::writeFsmnBundles(folder.path());
    ASSERT_TRUE(FsmnVadModels::modelsExist(folder.path()));
    FsmnVadManager manager(FsmnVadModels::load(folder.path()));
    // The loaded preprocessor must run on the CPU only, while the scorer may also use the Neural
    // Engine.
    EXPECT_EQ(manager.models().preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.models().scorer->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(manager.detect(fsmnRecording()), fsmnExpected);

    const fs::path wav = folder / "speech.wav";
    sonaric::testing::writeWav(wav, fsmnRecording(), 1, 16000, sonaric::testing::WavSampleType::float32);
    EXPECT_EQ(manager.detect(wav), fsmnExpected);
    // A path that does not exist must raise rather than return an empty list.
    EXPECT_THROW(manager.detect(folder / "missing.wav"), std::exception);
}

TEST(FsmnBundleTest, SpeechAcrossTheChunkSeam) {
    AppLogger::setMirrorsToConsole(false);
    sonaric::testing::TemporaryDirectory folder;
    vadtest::writeFsmnBundles(folder.path());
    FsmnVadManager manager(FsmnVadModels::load(folder.path()));
    // 40 s with a tone over frames 2900...3199; the second chunk starts at frame 3050.
    const auto audio = vadtest::toneBursts(640000, {{2900 * 160, 3200 * 160}});
    // 640,000 samples at 160 per frame give 4,000 frame scores.
    EXPECT_EQ(manager.frameScores(audio).size(), 4000u);
    // The segment follows the same 210/130 pattern around frames 2900 and 3200, so the speech
    // comes out as one whole segment across the seam.
    EXPECT_EQ(manager.detect(audio), (std::vector<FsmnVadSegment>{{28790, 32130}}));
}

TEST(FsmnBundleTest, PackagesAreCompiledOnLoad) {
    AppLogger::setMirrorsToConsole(false);
    sonaric::testing::TemporaryDirectory folder;
    vadtest::writeFsmnBundles(folder.path(), true);
    // Only packages are written, so the compiled models this check looks for are absent.
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder.path()));
    FsmnVadManager manager(FsmnVadModels::load(folder.path()));
    EXPECT_EQ(manager.detect(fsmnRecording()), fsmnExpected);
    // The compiled copies were temporary: the folder holds the packages alone.
    EXPECT_EQ(folder.fileNames(), (std::vector<std::string>{"FsmnVad.mlpackage", "FsmnVadPreprocessor.mlpackage"}));
}

}  // namespace
}  // namespace sonaric
