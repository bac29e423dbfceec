// Generated audio streamed through the tiny real release on the executor: the final text is what the
// batch recogniser's own decoding of the same windows gives.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// A 0.5-amplitude tone over the given encoder frames (1,280 samples each), silence elsewhere.
std::vector<float> toneBursts(std::int64_t samples, const std::vector<std::pair<std::int64_t, std::int64_t>>& frames) {
    // Frames are 1,280 samples, 80 ms at 16 kHz; frame range {5, 11} fills samples 6,400 to
    // 14,079, and ends past the buffer are cut at samples.
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    for (const auto& [first, end] : frames)
        for (std::int64_t i = first * 1280; i < std::min(end * 1280, samples); ++i)
            audio[static_cast<std::size_t>(i)] = 0.5f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
    // The tone is 440 Hz at 16 kHz, so frames outside the listed ranges stay exactly zero.
    return audio;
}

// Buffers hold size samples except the last: 160,000 in 3,333s gives 48 full buffers and one of
// 16.
void streamInBuffers(SlidingWindowAsrManager& manager, const std::vector<float>& audio, std::size_t size) {
    const auto format = *platform::AudioFormat::standard(16000, 1);
    for (std::size_t at = 0; at < audio.size(); at += size) {
        const auto n = static_cast<std::uint32_t>(std::min(size, audio.size() - at));
        std::shared_ptr<platform::AudioPCMBuffer> buffer = platform::AudioPCMBuffer::make(format, n);
        // The last buffer can be shorter than size, so the frame length is set to the copied count
        // n.
        buffer->setFrameLength(n);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), n, buffer->floatChannelData()[0]);
        manager.streamAudio(buffer);
    }
}

class TinyReleaseStreamTest : public ::testing::Test {
protected:
    // Runs once for the suite: it writes the tiny release under a temp directory named by process
    // id and loads it for CPU only.
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        // root and models are heap statics shared by every test and freed in TearDownTestSuite.
        root = new fs::path(fs::temp_directory_path() / ("sonaric-sliding-window-" + std::to_string(::getpid())));
        asrtest::writeTinyRelease(*root / "parakeet-zarin", AsrModelVersion::zarin);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        models = new AsrModels(AsrModels::loadLocal(*root / "parakeet-zarin", AsrModelVersion::zarin, configuration));
    }
    // The models are deleted before their files are removed.
    static void TearDownTestSuite() {
        delete models;
        fs::remove_all(*root);
        delete root;
    }
    static inline fs::path* root = nullptr;
    static inline AsrModels* models = nullptr;
};

}  // namespace

TEST_F(TinyReleaseStreamTest, OneWindowStreamMatchesTheBatchDecoding) {
    // 64,000 samples are 4 s, or 50 frames, with tones in frames 5 to 10 and 20 to 24.
    const auto audio = toneBursts(64000, {{5, 11}, {20, 25}});
    auto manager = SlidingWindowAsrManager::make();
    manager->loadModels(*models);
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming(AudioSource::microphone);
    streamInBuffers(*manager, audio, 1000);
    const auto text = manager->finish();

    // A separate manager decodes the same audio as one chunk from a fresh decoder state; the
    // streamed tokens must match it exactly.
    AsrManager reference(ASRConfig(), *models);
    auto state = TdtDecoderState::make(reference.decoderLayerCount());
    const auto expected = reference.transcribeSlidingWindowChunk(audio, state, {}, std::nullopt, 0, true);
    ASSERT_FALSE(expected.tokenIds.empty());
    EXPECT_EQ(manager->accumulatedTokens(), expected.tokenIds);
    EXPECT_EQ(text, reference.convertTokensToText(expected.tokenIds));
    // The first update from the stream must already carry the final text and tokens.
    const auto update = updates.next();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->text, text);
    EXPECT_EQ(update->tokenIds, expected.tokenIds);
    EXPECT_EQ(manager->volatileTranscript(), text);
}

TEST_F(TinyReleaseStreamTest, ManyWindowsJoinIntoTheKeptTokens) {
    // With 2 s chunks and 1 s of context on each side, 10 s of audio gives the 5 chunks checked
    // below.
    auto config = SlidingWindowAsrConfig::defaultConfig();
    config.chunkSeconds = 2.0;
    config.leftContextSeconds = 1.0;
    config.rightContextSeconds = 1.0;
    // 160,000 samples are 10 s, or 125 frames, which bounds every timestamp below 125.
    const auto audio = toneBursts(160000, {{5, 11}, {30, 36}, {60, 66}, {100, 106}});
    auto manager = SlidingWindowAsrManager::make(config);
    manager->loadModels(*models);
    manager->startStreaming(AudioSource::microphone);
    streamInBuffers(*manager, audio, 3333);
    const auto text = manager->finish();
    EXPECT_EQ(manager->processedChunks(), 5);
    EXPECT_EQ(manager->failedWindowCount(), 0);
    AsrManager renderer(ASRConfig(), *models);
    EXPECT_FALSE(text.empty());
    // The text must be exactly the rendering of the kept tokens, so the joins between windows add
    // or drop nothing.
    EXPECT_EQ(text, renderer.convertTokensToText(manager->accumulatedTokens()));
    const auto frames = manager->accumulatedTokenTimestamps();
    // Every kept token has its stream frame, inside the stream.
    EXPECT_EQ(frames.size(), manager->accumulatedTokens().size());
    for (const auto frame : frames) {
        EXPECT_GE(frame, 0);
        EXPECT_LT(frame, 125);
    }
}
