// A tiny real release (four ML Program bundles and a vocabulary) loaded from a folder and run
// through the executor: tokens, timings, text and the carried state against a reference worked
// out from the models' definitions, and the buffer and file roads.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/Batch/ASRError.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t frameSamples = 1280;

// A 0.5-amplitude tone over the given encoder frames, silence elsewhere.
std::vector<float> toneBursts(std::int64_t samples, const std::vector<std::pair<std::int64_t, std::int64_t>>& frames) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    for (const auto& [first, end] : frames)
        for (std::int64_t i = first * frameSamples; i < std::min(end * frameSamples, samples); ++i)
            audio[static_cast<std::size_t>(i)] = 0.5f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
    return audio;
}

struct Expected {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
};

// The greedy decode as the tiny models and the decoder's rules make it, for one window decoded from
// a state whose last token is `last`: loud frames give a token moving two frames, quiet ones a
// blank moving one; a token whose move reaches the end is dropped; the end is quiet.
Expected referenceDecode(const std::vector<float>& samples, std::int64_t last, std::int64_t blank) {
    std::vector<float> window(samples);
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t rounded = (n + frameSamples - 1) / frameSamples * frameSamples;
    window.resize(240000, 0.0f);
    const auto energies = asrtest::referenceFrameEnergies(window);
    const std::int64_t L = rounded / frameSamples;
    Expected expected;
    for (std::int64_t t = 0; t < L;) {
        const std::int64_t token = asrtest::referenceToken(energies[static_cast<std::size_t>(t)], last, blank);
        if (token == blank) {
            t += 1;
            continue;
        }
        if (t + 2 >= L) break;
        expected.tokens.push_back(token);
        expected.frames.push_back(t);
        last = token;
        t += 2;
    }
    return expected;
}

class TinyReleaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        folder = new fs::path(fs::temp_directory_path() / ("sonaric-asr-release-" + std::to_string(::getpid())) /
                              "parakeet-zarin");
        asrtest::writeTinyRelease(*folder, AsrModelVersion::zarin);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        models = new AsrModels(AsrModels::loadLocal(*folder, AsrModelVersion::zarin, configuration));
    }
    static void TearDownTestSuite() {
        delete models;
        fs::remove_all(folder->parent_path());
        delete folder;
    }

    static inline fs::path* folder = nullptr;
    static inline AsrModels* models = nullptr;
};

TEST_F(TinyReleaseTest, AWindowDecodesIntoTheReferenceTokensTimingsAndText) {
    AsrManager manager(ASRConfig(), *models);
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.usesMelChunkContext());
    const auto audio = toneBursts(48000, {{5, 11}, {20, 25}});
    auto state = TdtDecoderState::make(manager.decoderLayerCount());
    const ASRResult result = manager.transcribe(audio, state);

    const Expected expected = referenceDecode(audio, 8192, 8192);
    ASSERT_EQ(expected.tokens, (std::vector<std::int64_t>{3, 4, 5, 6, 7, 1}));
    ASSERT_EQ(expected.frames, (std::vector<std::int64_t>{5, 7, 9, 20, 22, 24}));
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), expected.tokens.size());
    const auto vocabulary = asrtest::tinyVocabulary(AsrModelVersion::zarin);
    for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
        const TokenTiming& timing = (*result.tokenTimings)[i];
        EXPECT_EQ(timing.tokenId, expected.tokens[i]);
        // One frame of emission delay; a duration of two frames.
        const double start = static_cast<double>(expected.frames[i] - 1) * 0.08;
        EXPECT_DOUBLE_EQ(timing.startTime, start);
        EXPECT_DOUBLE_EQ(timing.endTime, start + 2 * 0.08);
        EXPECT_FLOAT_EQ(timing.confidence, asrtest::tokenProbability);
        std::string text = vocabulary[static_cast<std::size_t>(expected.tokens[i])];
        if (text.starts_with("\xE2\x96\x81")) text = " " + text.substr(3);
        EXPECT_EQ(timing.token, text);
    }
    EXPECT_EQ(result.text, "world. ab he");
    EXPECT_FLOAT_EQ(result.confidence, asrtest::tokenProbability);
    EXPECT_DOUBLE_EQ(result.duration, 3.0);
    EXPECT_GT(result.processingTime, 0.0);
    const auto words = buildWordTimings(*result.tokenTimings);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].word, "world.");
    EXPECT_DOUBLE_EQ(words[0].startTime, 4 * 0.08);
    EXPECT_DOUBLE_EQ(words[0].endTime, 8 * 0.08 + 0.16);

    // The state goes on: the predictor continues from the last token of the first window.
    EXPECT_EQ(state.lastToken, 1);
    EXPECT_FALSE(state.timeJump.has_value());
    const ASRResult second = manager.transcribe(audio, state);
    const Expected continued = referenceDecode(audio, 1, 8192);
    ASSERT_TRUE(second.tokenTimings);
    std::vector<std::int64_t> ids;
    for (const auto& timing : *second.tokenTimings) ids.push_back(timing.tokenId);
    EXPECT_EQ(ids, continued.tokens);
    EXPECT_EQ(ids.front(), 2);
}

TEST_F(TinyReleaseTest, QuietAudioGivesAnEmptyResultWithoutRetries) {
    AsrManager manager(ASRConfig(), *models);
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(std::vector<float>(48000, 0.001f), state);
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_TRUE(result.tokenTimings->empty());
}

TEST_F(TinyReleaseTest, BuffersAndFilesTakeTheSameRoad) {
    AsrManager manager(ASRConfig(), *models);
    const auto audio = toneBursts(32000, {{3, 9}});
    auto state = TdtDecoderState::make(2);
    const ASRResult direct = manager.transcribe(audio, state);
    ASSERT_FALSE(direct.text.empty());

    // A 16 kHz mono float buffer goes in unconverted.
    const auto format = platform::AudioFormat::standard(16000, 1);
    auto buffer = platform::AudioPCMBuffer::make(*format, 32000);
    std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(32000);
    state = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(*buffer, state).text, direct.text);

    // A 48 kHz stereo WAV file is loaded whole and converted.
    const fs::path file = folder->parent_path() / "tone.wav";
    const auto upsampled = toneBursts(32000, {{3, 9}});
    std::vector<float> stereo;
    for (std::size_t i = 0; i < upsampled.size() * 3; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const bool loud = i >= 3 * 3840 && i < 9 * 3840;
        const float v = loud ? static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t)) : 0.0f;
        stereo.push_back(v);
        stereo.push_back(v);
    }
    sonaric::testing::writeWav(file, stereo, 2, 48000, sonaric::testing::WavSampleType::float32);
    state = TdtDecoderState::make(2);
    const ASRResult fromFile = manager.transcribe(file, state);
    EXPECT_EQ(fromFile.text, direct.text);
    EXPECT_NEAR(fromFile.duration, 2.0, 0.01);
}

TEST_F(TinyReleaseTest, FilesAboveTheStreamingThresholdTakeTheDiskBackedRoadAndLeaveNoTemporaryFile) {
    const fs::path temporary = folder->parent_path() / "tmp";
    fs::create_directories(temporary);
    ScopedEnvironment tmpdir("TMPDIR", temporary.string());
    const fs::path file = folder->parent_path() / "one-and-a-half.wav";
    sonaric::testing::writeWav(file, toneBursts(24000, {{3, 9}}), 1, 16000, sonaric::testing::WavSampleType::float32);
    const auto transcribeWith = [&](std::int64_t threshold, bool streaming) {
        ASRConfig config;
        config.streamingThreshold = threshold;
        config.streamingEnabled = streaming;
        AsrManager manager(config, *models);
        auto state = TdtDecoderState::make(2);
        return manager.transcribe(file, state);
    };
    // Exactly at the threshold, or with streaming off, the file is loaded whole.
    EXPECT_FALSE(transcribeWith(24000, true).text.empty());
    EXPECT_FALSE(transcribeWith(100, false).text.empty());
    // One sample over: the disk-backed road, which needs the chunk processor.
    try {
        transcribeWith(23999, true);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    }
    EXPECT_TRUE(fs::is_empty(temporary));

    // Too short for the disk-backed road: refused, and its temporary file is gone.
    const fs::path shortFile = folder->parent_path() / "short.wav";
    sonaric::testing::writeWav(shortFile, std::vector<float>(3200, 0.1f), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    AsrManager manager(ASRConfig(), *models);
    auto state = TdtDecoderState::make(2);
    try {
        manager.transcribeDiskBacked(shortFile, state);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
    }
    EXPECT_TRUE(fs::is_empty(temporary));
    AsrManager empty;
    EXPECT_THROW(empty.transcribeDiskBacked(shortFile, state), ASRError);
}

TEST_F(TinyReleaseTest, LongAudioWaitsForTheChunkProcessorAndLeavesTheStateAlone) {
    AsrManager manager(ASRConfig(), *models);
    auto progress = manager.transcriptionProgressStream();
    auto state = TdtDecoderState::make(2);
    state.lastToken = 4;
    try {
        manager.transcribe(std::vector<float>(240001, 0.0f), state);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    }
    EXPECT_EQ(state.lastToken, 4);
    // The long transcription's progress session ends with its error.
    std::vector<double> seen;
    EXPECT_THROW(
        {
            for (double p : progress) seen.push_back(p);
        },
        ASRError);
    EXPECT_EQ(seen, std::vector<double>{0.0});
}

}  // namespace
