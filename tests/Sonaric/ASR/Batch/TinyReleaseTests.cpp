// A tiny real release (four ML Program bundles and a vocabulary) loaded from a folder and run
// through the executor: tokens, timings, text and the carried state against a reference worked
// out from the models' definitions, and the buffer and file roads.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"
#include "tests/Sonaric/ASR/Batch/FollowedSource.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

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
    // One sample over: the disk-backed road, one chunk. The v3 family's chunk stops at the end of
    // speech, so the decoder's end-of-audio flush runs on the burst's last frames and may add to
    // what the whole window gave.
    const ASRResult disk = transcribeWith(23999, true);
    const ASRResult whole = transcribeWith(24000, true);
    EXPECT_TRUE(disk.text.starts_with(whole.text)) << disk.text;
    EXPECT_DOUBLE_EQ(disk.duration, 1.5);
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

// 20 s: burst A (frames 10-23, seven tokens) in chunk 0 only, burst B (170-175) in the overlap of
// both chunks, burst C (220-225) in chunk 1 only, then silence. The tiny joint's ids cycle with
// period 7, so B decodes to the same ids in both chunks, and the planner cuts chunk 1 at frame 112.
// A hum too faint for a token over frames 226-233 moves the end of speech away from burst C.
std::vector<float> twentySeconds() {
    auto audio = toneBursts(320000, {{10, 24}, {170, 176}, {220, 226}});
    std::fill(audio.begin() + 226 * frameSamples, audio.begin() + 234 * frameSamples, 0.002f);
    return audio;
}

// The same text and tokens, each with the same id, times and confidence.
void expectSameTranscript(const ASRResult& actual, const ASRResult& expected) {
    EXPECT_EQ(actual.text, expected.text);
    ASSERT_TRUE(actual.tokenTimings && expected.tokenTimings);
    ASSERT_EQ(actual.tokenTimings->size(), expected.tokenTimings->size());
    for (std::size_t i = 0; i < expected.tokenTimings->size(); ++i) {
        const TokenTiming& a = (*actual.tokenTimings)[i];
        const TokenTiming& b = (*expected.tokenTimings)[i];
        EXPECT_EQ(a.tokenId, b.tokenId) << i;
        EXPECT_EQ(a.startTime, b.startTime) << i;
        EXPECT_EQ(a.endTime, b.endTime) << i;
        EXPECT_EQ(a.confidence, b.confidence) << i;
    }
}

void expectTwentySecondsTranscript(const ASRResult& result) {
    EXPECT_EQ(result.text, "world. ab hello world. ab he");
    ASSERT_TRUE(result.tokenTimings);
    std::vector<std::int64_t> ids;
    std::vector<double> starts;
    for (const TokenTiming& t : *result.tokenTimings) {
        ids.push_back(t.tokenId);
        starts.push_back(t.startTime);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1}));
    const std::vector<std::int64_t> frames{10, 12, 14, 16, 18, 20, 22, 170, 172, 174, 220, 222, 224};
    ASSERT_EQ(starts.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_NEAR(starts[i], static_cast<double>(frames[i] - 1) * 0.08, 1e-9) << i;
    EXPECT_DOUBLE_EQ(result.duration, 20.0);
    EXPECT_FLOAT_EQ(result.confidence, asrtest::tokenProbability);
}

TEST_F(TinyReleaseTest, LongAudioIsDecodedInChunksIntoOneResultAndLeavesTheStateAlone) {
    // One worker, four, and the sequential road with its plan arbitration.
    for (const std::int64_t workers : {1, 4, 0}) {
        ASRConfig config;
        config.parallelChunkConcurrency = std::max<std::int64_t>(workers, 1);
        config.dualDecodeArbitration = workers == 0;
        AsrManager manager(config, *models);
        auto progress = manager.transcriptionProgressStream();
        auto state = TdtDecoderState::make(2);
        state.lastToken = 4;
        expectTwentySecondsTranscript(manager.transcribe(twentySeconds(), state));
        EXPECT_EQ(state.lastToken, 4);
        // The session reports the first chunk's end and finishes.
        std::vector<double> seen;
        for (double p : progress) seen.push_back(p);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_DOUBLE_EQ(seen[0], 0.0);
        // The pool reports the first chunk's end, the sequential road counts chunks of its plan.
        EXPECT_DOUBLE_EQ(seen[1], workers == 0 ? 0.5 : 239360.0 / 320000.0);
    }
}

TEST_F(TinyReleaseTest, LongFilesGoThroughTheDiskBackedRoadAndLeaveNoTemporaryFile) {
    const fs::path temporary = folder->parent_path() / "tmp-long";
    fs::create_directories(temporary);
    ScopedEnvironment tmpdir("TMPDIR", temporary.string());
    const fs::path file = folder->parent_path() / "twenty.wav";
    sonaric::testing::writeWav(file, twentySeconds(), 1, 16000, sonaric::testing::WavSampleType::float32);
    AsrManager manager(ASRConfig(), *models);
    auto state = TdtDecoderState::make(2);
    expectTwentySecondsTranscript(manager.transcribe(file, state));
    EXPECT_TRUE(fs::is_empty(temporary));
}

using sonaric::testing::invalidAudioMessage;
using sonaric::testing::nonFiniteText;

// A NaN or infinite sample, first, in the middle or last, is refused on every road before the
// decoder runs on it (it would garble every word after it and report success): in memory, from a
// file read whole, from a file converted to disk (which refuses it as it converts, and removes its
// file), and on the chunked road of a long recording. The caller's state is untouched and the manager
// goes on working.
TEST_F(TinyReleaseTest, NonFiniteAudioIsRefusedOnEveryRoadWithTheValueAndItsIndex) {
    const fs::path temporary = folder->parent_path() / "tmp-non-finite";
    fs::create_directories(temporary);
    ScopedEnvironment tmpdir("TMPDIR", temporary.string());
    AsrManager manager(ASRConfig(), *models);
    const fs::path file = folder->parent_path() / "non-finite.wav";
    const auto clean = toneBursts(48000, {{5, 11}, {20, 25}});
    for (const auto& c : sonaric::testing::nonFiniteCases(clean)) {
        SCOPED_TRACE(c.name);
        auto state = TdtDecoderState::make(2);
        state.lastToken = 4;
        EXPECT_EQ(invalidAudioMessage([&] { manager.transcribe(c.samples, state); }), nonFiniteText(c.samples, true));
        sonaric::testing::writeWav(file, c.samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        EXPECT_EQ(invalidAudioMessage([&] { manager.transcribe(file, state); }), nonFiniteText(c.samples, true));
        EXPECT_EQ(invalidAudioMessage([&] { manager.transcribeDiskBacked(file, state); }),
                  nonFiniteText(c.samples, false));
        EXPECT_EQ(state.lastToken, 4);
        EXPECT_TRUE(fs::is_empty(temporary));
    }

    // Twenty seconds with one NaN 3 s in, or in the very last sample: the chunked roads.
    for (const std::size_t at : {std::size_t{48000}, std::size_t{319999}}) {
        SCOPED_TRACE(at);
        auto audio = twentySeconds();
        audio[at] = std::nanf("");
        auto state = TdtDecoderState::make(2);
        EXPECT_EQ(invalidAudioMessage([&] { manager.transcribe(audio, state); }), nonFiniteText(audio, true));
        sonaric::testing::writeWav(file, audio, 1, 16000, sonaric::testing::WavSampleType::float32);
        EXPECT_EQ(invalidAudioMessage([&] { manager.transcribeDiskBacked(file, state); }), nonFiniteText(audio, false));
        EXPECT_TRUE(fs::is_empty(temporary));
    }
    auto state = TdtDecoderState::make(2);
    expectTwentySecondsTranscript(manager.transcribe(twentySeconds(), state));
}

// A source whose reads of more than `failFrom` samples after the start fail.
class FailingSource final : public AudioSampleSource {
public:
    FailingSource(std::vector<float> samples, std::int64_t failFrom)
        : samples_(std::move(samples)), failFrom_(failFrom) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (offset > 0 && count > failFrom_) throw ASRError::processingFailed("read failed");
        copyWithinContract(samples_.data(), sampleCount(), destination, offset, count);
    }

private:
    std::vector<float> samples_;
    std::int64_t failFrom_;
};

TEST_F(TinyReleaseTest, AReadErrorAwaitsTheChunksInFlightAndFailsTheCall) {
    AsrManager manager(ASRConfig(), *models);
    // The planner and the first chunk read fine; the second chunk's read fails while the first decodes.
    FailingSource source(twentySeconds(), 100000);
    ChunkProcessor processor = ChunkProcessor::make(source);
    processor.totalSamples = 320000;
    try {
        processor.process(manager, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    }
}

// A recording whose conversion fails past its first `converted` samples (as the disk-backed road's
// conversion refuses a NaN), in one order every time: the first chunk's worker is in its read when
// the planner, reading ahead for the second chunk, meets the failure, and that read ends only with the
// worker's cancellation. So the run's two failures always come planner first, worker second.
class RefusedAheadSource final : public AudioSampleSource {
public:
    RefusedAheadSource(std::vector<float> samples, std::int64_t converted)
        : samples_(std::move(samples)), converted_(converted) {}
    static ASRError refusal() {
        return ASRError::invalidAudioData("Audio has a non-finite sample (nan) at index 250000");
    }
    std::int64_t sampleCount() const override { throw refusal(); }
    Availability awaitSamples(std::int64_t count) const override {
        if (count <= converted_) return {converted_, false};
        std::unique_lock lock(mutex_);
        // Bounded only so that a run that never reads its first chunk fails instead of hanging.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return firstChunkRead_; });
        throw refusal();
    }
    std::int64_t expectedSampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (offset == 0 && count > converted_ / 2) {
            {
                const std::lock_guard lock(mutex_);
                firstChunkRead_ = true;
            }
            changed_.notify_all();
            // Ends with CancellationError once the worker is cancelled.
            platform::sleep(std::chrono::seconds(60));
            throw ASRError::processingFailed("the planner's failure never cancelled the chunk in flight");
        }
        copyWithinContract(samples_.data(), converted_, destination, offset, count);
    }

private:
    std::vector<float> samples_;
    std::int64_t converted_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool firstChunkRead_ = false;
};

// The planning thread's failure is the run's although the chunk in flight then fails with the
// cancellation that the failure brought about: the call reports why the recording was refused, never
// a CancellationError nobody asked for.
TEST_F(TinyReleaseTest, APlanningFailureIsTheRunsWhenTheChunkInFlightEndsCancelledAfterIt) {
    for (const std::int64_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        AsrManager manager(config, *models);
        const RefusedAheadSource source(twentySeconds(), 250000);
        try {
            ChunkProcessor::make(source).process(manager, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
            ADD_FAILURE() << "the call succeeded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData) << error.what();
            EXPECT_EQ(error.message(), RefusedAheadSource::refusal().message());
        } catch (...) {
            ADD_FAILURE() << "failed with " << platform::localizedDescription(std::current_exception());
        }
        auto state = TdtDecoderState::make(2);
        expectTwentySecondsTranscript(manager.transcribe(twentySeconds(), state));
    }
}

TEST_F(TinyReleaseTest, CancellingALongTranscriptionFailsItWithCancellationOnEveryRoad) {
    const fs::path temporary = folder->parent_path() / "tmp-cancelled";
    fs::create_directories(temporary);
    ScopedEnvironment tmpdir("TMPDIR", temporary.string());
    const auto audio = twentySeconds();
    const fs::path file = folder->parent_path() / "twenty-cancelled.wav";
    sonaric::testing::writeWav(file, audio, 1, 16000, sonaric::testing::WavSampleType::float32);
    // The pool, the sequential road, and the pool on a file still being converted.
    for (const int road : {0, 1, 2}) {
        ASRConfig config;
        config.dualDecodeArbitration = road == 1;
        AsrManager manager(config, *models);
        platform::Task<void> cancelled([&] {
            while (!platform::Task<>::isCancelled()) std::this_thread::yield();
            auto state = TdtDecoderState::make(2);
            if (road == 2)
                manager.transcribeDiskBacked(file, state);
            else
                manager.transcribe(audio, state);
        });
        cancelled.cancel();
        try {
            cancelled.value();
            FAIL() << road;
        } catch (...) {
            EXPECT_TRUE(platform::isCancellation(std::current_exception())) << road;
        }
        // The conversion stopped with it and left no file; the manager is free for the next one.
        EXPECT_TRUE(fs::is_empty(temporary)) << road;
        auto state = TdtDecoderState::make(2);
        expectTwentySecondsTranscript(road == 2 ? manager.transcribeDiskBacked(file, state)
                                                : manager.transcribe(audio, state));
    }
}

TEST_F(TinyReleaseTest, EmptyChunksAreNeitherReadNorDecoded) {
    AsrManager empty;  // no models: running one would fail
    EXPECT_TRUE(ChunkProcessor::decodeChunk({}, 2, 0, 0, true, empty, 240000, std::nullopt, std::nullopt).empty());
    FailingSource source(twentySeconds(), 0);  // every read after the start fails
    const ChunkProcessor processor = ChunkProcessor::make(source);
    EXPECT_TRUE(processor.readAndDecodeChunk(320000, 239360, 0, 320000, empty, 2, 240000, std::nullopt).empty());
    // On the last chunk a start past the end of speech reads nothing either.
    EXPECT_TRUE(processor.readAndDecodeChunk(300000, 239360, 0, 299520, empty, 2, 240000, std::nullopt).empty());
}

TEST_F(TinyReleaseTest, SeamGapRepairDecodesAWindowOverAPauseThatStillCarriesSpeech) {
    AsrManager manager(ASRConfig(), *models);
    const auto check = [&](std::int64_t burstEnd, std::vector<std::int64_t> expected) {
        const auto audio = toneBursts(320000, {{10, 16}, {100, burstEnd}, {200, 206}});
        ArrayAudioSampleSource source(audio);
        const ChunkProcessor processor = ChunkProcessor::make(source);
        EXPECT_FLOAT_EQ(processor.seamGapSpeechThreshold(), 0.008f);
        // The merge lost the middle burst: the pause from frame 16 to 200 still holds it.
        std::vector<ChunkToken> merged{{3, 10, 0.875f, 2}, {4, 12, 0.875f, 2}, {5, 14, 0.875f, 2}, {6, 200, 0.875f, 2}};
        TokenVocabulary vocabulary;
        const auto pieces = asrtest::tinyVocabulary(AsrModelVersion::zarin);
        for (std::size_t id = 0; id < pieces.size(); ++id) vocabulary[static_cast<std::int64_t>(id)] = pieces[id];
        const auto repaired = processor.repairSeamGaps(
            merged, manager, 2, 1.5, ChunkProcessor::wordStartTokenIds(vocabulary), vocabulary, std::nullopt, 240000);
        std::vector<std::int64_t> ids;
        for (const auto& t : repaired) ids.push_back(t.token);
        EXPECT_EQ(ids, expected);
    };
    // 0.8 s of speech in the pause: the window's five tokens go in, in time order.
    check(110, {3, 4, 5, 3, 4, 5, 6, 7, 6});
    // 0.4 s is too little to try.
    check(105, {3, 4, 5, 6});
    EXPECT_FLOAT_EQ(
        ChunkProcessor::make(ArrayAudioSampleSource(std::vector<float>(5000, 0.0f))).seamGapSpeechThreshold(), 0.008f);
}

TEST_F(TinyReleaseTest, SeamGapRepairOnSeveralWorkersFindsExactlyWhatOneFinds) {
    // Three pauses that still carry speech. A window spans 186 frames: the first pause's window from
    // its start hears its burst, the other two only the window centred on them.
    const auto audio =
        toneBursts(4000000, {{10, 16}, {100, 110}, {200, 206}, {400, 410}, {600, 606}, {1600, 1610}, {2600, 2606}});
    ArrayAudioSampleSource source(audio);
    const ChunkProcessor processor = ChunkProcessor::make(source);
    const std::vector<ChunkToken> merged{
        {3, 10, 0.875f, 2},  {4, 12, 0.875f, 2},  {5, 14, 0.875f, 2},  {6, 200, 0.875f, 2}, {7, 202, 0.875f, 2},
        {1, 204, 0.875f, 2}, {2, 600, 0.875f, 2}, {3, 602, 0.875f, 2}, {4, 604, 0.875f, 2}, {5, 2600, 0.875f, 2}};
    TokenVocabulary vocabulary;
    const auto pieces = asrtest::tinyVocabulary(AsrModelVersion::zarin);
    for (std::size_t id = 0; id < pieces.size(); ++id) vocabulary[static_cast<std::int64_t>(id)] = pieces[id];
    AsrManager manager(ASRConfig(), *models);
    const auto pool = processor.makeWorkerPool(manager, 4);
    ASSERT_TRUE(pool);
    const auto repair = [&](const std::vector<AsrManager*>& workers) {
        return processor.repairSeamGaps(merged, workers, 2, 1.5, ChunkProcessor::wordStartTokenIds(vocabulary),
                                        vocabulary, std::nullopt, 240000);
    };
    const auto alone = repair({&manager});
    EXPECT_EQ(repair(pool->workers), alone);
    const auto recovered = [&](std::int64_t from, std::int64_t to) {
        return std::count_if(alone.begin(), alone.end(),
                             [&](const ChunkToken& t) { return t.timestamp >= from && t.timestamp < to; });
    };
    EXPECT_GT(recovered(100, 110), 0);
    EXPECT_GT(recovered(400, 410), 0);
    EXPECT_GT(recovered(1600, 1610), 0);
}

// 100 s: bursts of varied length and spacing, so chunk cuts, merges and repairs all have work.
std::vector<float> hundredSeconds() {
    std::vector<std::pair<std::int64_t, std::int64_t>> bursts;
    for (std::int64_t frame = 5, k = 0; frame < 1240; frame += 11 + (k * 7) % 23, ++k)
        bursts.push_back({frame, frame + 3 + k % 6});
    return toneBursts(1600000, bursts);
}

// Workers decoding side by side each compute on their own share of the executor's threads (an uneven
// one with three workers); the cores' split never shows in the result.
TEST_F(TinyReleaseTest, SeveralWorkersTranscribeALongRecordingExactlyAsOneOnEveryRoad) {
    const auto audio = hundredSeconds();
    const fs::path file = folder->parent_path() / "hundred.wav";
    sonaric::testing::writeWav(file, audio, 1, 16000, sonaric::testing::WavSampleType::float32);
    enum class Road { array, followed, followedOwnerReleases, file };
    const auto transcribe = [&](Road road, std::int64_t workers) {
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        AsrManager manager(config, *models);
        auto state = TdtDecoderState::make(2);
        if (road == Road::array) return manager.transcribe(audio, state);
        if (road == Road::file) return manager.transcribeDiskBacked(file, state);
        // The recording is planned, cut and measured while it still arrives, and nothing is read
        // before it is there.
        const asrtest::FollowedSource source(audio);
        ChunkProcessor processor = ChunkProcessor::make(source);
        // A source that goes right after the run gives its pages back itself: the run does not hand
        // back its last stretches, and nothing else changes.
        processor.handBackAtEnd = road != Road::followedOwnerReleases;
        ASRResult result = processor.process(manager, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
        EXPECT_EQ(source.readsPastFrontier(), 0) << workers;
        // Every stretch read goes back to the source, so that a file-backed one stays out of memory.
        if (processor.handBackAtEnd) {
            EXPECT_TRUE(source.releasedEverything()) << workers;
        }
        return result;
    };
    const ASRResult one = transcribe(Road::array, 1);
    ASSERT_TRUE(one.tokenTimings);
    EXPECT_GT(one.tokenTimings->size(), 100u);
    for (const auto& [road, workers] :
         {std::pair{Road::array, 4}, std::pair{Road::array, 3}, std::pair{Road::followed, 1},
          std::pair{Road::followed, 4}, std::pair{Road::followedOwnerReleases, 1},
          std::pair{Road::followedOwnerReleases, 4}, std::pair{Road::file, 1}, std::pair{Road::file, 4},
          std::pair{Road::file, 2},
          // More workers than windows: the ones without a window wait for the end and nothing else.
          std::pair{Road::followed, 12}, std::pair{Road::file, 12}}) {
        const ASRResult other = transcribe(road, workers);
        const std::string where = std::to_string(static_cast<int>(road)) + "/" + std::to_string(workers);
        EXPECT_EQ(other.text, one.text) << where;
        EXPECT_EQ(other.confidence, one.confidence) << where;
        EXPECT_EQ(other.duration, one.duration) << where;
        ASSERT_TRUE(other.tokenTimings) << where;
        ASSERT_EQ(other.tokenTimings->size(), one.tokenTimings->size()) << where;
        for (std::size_t i = 0; i < one.tokenTimings->size(); ++i) {
            const TokenTiming& a = (*one.tokenTimings)[i];
            const TokenTiming& b = (*other.tokenTimings)[i];
            EXPECT_EQ(b.tokenId, a.tokenId) << where << " " << i;
            EXPECT_EQ(b.startTime, a.startTime) << where << " " << i;
            EXPECT_EQ(b.endTime, a.endTime) << where << " " << i;
            EXPECT_EQ(b.confidence, a.confidence) << where << " " << i;
        }
    }
}

// A manager keeps its chunk workers' window buffers and its merge tables from one long transcription
// to the next: what a window held before never reaches the next recording's windows (a long loud
// recording first, then one whose last window is mostly silence), the kept buffers stay within the
// workers that ran, and tables made from a vocabulary that was replaced are never used. One worker,
// four, and more workers than the recording has windows.
TEST_F(TinyReleaseTest, AManagerTranscribingAgainGetsWhatAFreshOneGets) {
    for (const std::int64_t workers : {1, 4, 12}) {
        SCOPED_TRACE(workers);
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        AsrManager manager(config, *models);
        // One window buffer per worker is made with the models, before any transcription.
        EXPECT_EQ(manager.windowBuffers().keptCount(), static_cast<std::size_t>(workers));
        EXPECT_EQ(manager.chunkMergeTables(), nullptr);
        auto state = TdtDecoderState::make(2);
        const ASRResult hundred = manager.transcribe(hundredSeconds(), state);
        const std::size_t kept = manager.windowBuffers().keptCount();
        EXPECT_GE(kept, 1u);
        EXPECT_LE(kept, static_cast<std::size_t>(workers));
        EXPECT_NE(manager.chunkMergeTables(), nullptr);
        expectTwentySecondsTranscript(manager.transcribe(twentySeconds(), state));
        EXPECT_LE(manager.windowBuffers().keptCount(), static_cast<std::size_t>(workers));
        // And the long one again, after the short one.
        expectSameTranscript(manager.transcribe(hundredSeconds(), state), hundred);

        // Another vocabulary: the kept tables go, and the merges read the new one, as a manager that
        // never had the old one does.
        AsrManager::Vocabulary shouted = models->vocabulary();
        for (auto& [id, piece] : shouted)
            for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto old = manager.sharedVocabulary();
        manager.setVocabulary(shouted);
        EXPECT_EQ(manager.chunkMergeTables(), nullptr);
        const ASRResult renamed = manager.transcribe(hundredSeconds(), state);
        AsrManager fresh(config, *models);
        fresh.setVocabulary(shouted);
        const ASRResult expected = fresh.transcribe(hundredSeconds(), state);
        EXPECT_EQ(renamed.text, expected.text);
        EXPECT_NE(renamed.text, hundred.text);
        // Tables made from the replaced vocabulary are refused.
        auto stale = std::make_shared<ChunkMergeTables>();
        stale->vocabulary = old;
        manager.keepChunkMergeTables(stale);
        EXPECT_NE(manager.chunkMergeTables(), nullptr);
        EXPECT_NE(manager.chunkMergeTables()->vocabulary, old);
        // Cleaning up lets go of both, and the models, which a long transcription then needs.
        manager.cleanup();
        EXPECT_EQ(manager.windowBuffers().keptCount(), 0u);
        EXPECT_EQ(manager.chunkMergeTables(), nullptr);
        EXPECT_THROW(manager.transcribe(hundredSeconds(), state), ASRError);
        // Loaded again, the buffers are made again, and it transcribes as a fresh manager does.
        manager.loadModels(*models);
        EXPECT_EQ(manager.windowBuffers().keptCount(), static_cast<std::size_t>(workers));
        expectSameTranscript(manager.transcribe(hundredSeconds(), state), hundred);
    }
}

// A complete recording whose chunk reads (more than 100,000 samples) from `from` on fail, or call
// `onRead` instead; the planner's and the level's shorter reads go through.
class LateChunkSource final : public AudioSampleSource {
public:
    LateChunkSource(std::vector<float> samples, std::int64_t from, std::function<void()> onRead = nullptr)
        : samples_(std::move(samples)), from_(from), onRead_(std::move(onRead)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (count > 100000 && offset >= from_) {
            if (!onRead_) throw ASRError::processingFailed("read failed");
            onRead_();
        }
        copyWithinContract(samples_.data(), sampleCount(), destination, offset, count);
    }

private:
    std::vector<float> samples_;
    std::int64_t from_;
    std::function<void()> onRead_;
};

TEST_F(TinyReleaseTest, AFailureOrCancellationWhileTheLastChunksDecodeFailsTheCall) {
    // A late chunk fails, or the call is cancelled from its read, when every window is queued and the
    // chunks before it are being merged: the call fails with that failure or the cancellation
    // (nothing of the merged part is returned), on one worker and on four, whether or not the run
    // hands its last stretches back, and the manager transcribes the next recordings as before: a
    // short one, and a long one on the window buffers and prediction contexts the failed run left.
    const auto audio = hundredSeconds();
    auto referenceState = TdtDecoderState::make(2);
    const ASRResult reference = AsrManager(ASRConfig{}, *models).transcribe(audio, referenceState);
    for (const bool cancel : {false, true})
        for (const std::int64_t workers : {1, 4})
            for (const bool handBack : {true, false}) {
                SCOPED_TRACE(::testing::Message() << (cancel ? "cancelled" : "failed") << " on " << workers
                                                  << (handBack ? "" : ", the source giving its pages back itself"));
                ASRConfig config;
                config.parallelChunkConcurrency = workers;
                AsrManager manager(config, *models);
                std::atomic<const platform::Task<void>*> call{nullptr};
                const LateChunkSource source(
                    audio, 1300000, !cancel ? std::function<void()>() : [&] {
                        while (call.load() == nullptr) std::this_thread::yield();
                        call.load()->cancel();
                    });
                platform::Task<void> task([&] {
                    ChunkProcessor processor = ChunkProcessor::make(source);
                    processor.handBackAtEnd = handBack;
                    processor.process(manager, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
                });
                call = &task;
                try {
                    task.value();
                    ADD_FAILURE() << "the call succeeded";
                } catch (const ASRError& error) {
                    EXPECT_FALSE(cancel);
                    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
                    EXPECT_NE(std::string(error.what()).find("read failed"), std::string::npos) << error.what();
                } catch (...) {
                    EXPECT_TRUE(cancel);
                    EXPECT_TRUE(platform::isCancellation(std::current_exception()));
                }
                auto state = TdtDecoderState::make(2);
                expectTwentySecondsTranscript(manager.transcribe(twentySeconds(), state));
                expectSameTranscript(manager.transcribe(audio, state), reference);
            }
}

// A complete recording that counts the samples read from it.
class CountingSource final : public AudioSampleSource {
public:
    explicit CountingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        read_ += count;
        copyWithinContract(samples_.data(), sampleCount(), destination, offset, count);
    }
    std::int64_t read() const { return read_; }

private:
    std::vector<float> samples_;
    mutable std::atomic<std::int64_t> read_{0};
};

TEST(SeamGapSpeechLevel, FramesHoldingNotANumberAreLeftOutOfTheLevel) {
    // A NaN sample makes its frame's level NaN, which has no place in an order: the percentile must be
    // that of the same recording with those frames silent (silent frames are not counted), whether the
    // NaNs are in the first frame, the last whole one or spread through the recording.
    auto audio = hundredSeconds();
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] += 0.003f * static_cast<float>(std::sin(0.011 * static_cast<double>(i)) * (1 + (i / 1280) % 7));
    const std::size_t frame = 1280;
    const std::size_t frames = audio.size() / frame;
    std::vector<std::size_t> spread;
    for (std::size_t f = 3; f < frames; f += 5) spread.push_back(f);
    const std::pair<const char*, std::vector<std::size_t>> cases[] = {
        {"first frame", {0}}, {"last whole frame", {frames - 1}}, {"every fifth frame", spread}};
    for (const auto& [name, poisonedFrames] : cases) {
        SCOPED_TRACE(name);
        auto poisoned = audio;
        auto silenced = audio;
        for (const std::size_t f : poisonedFrames) {
            poisoned[f * frame + (f % frame)] = std::numeric_limits<float>::quiet_NaN();
            std::fill_n(silenced.begin() + static_cast<std::ptrdiff_t>(f * frame), frame, 0.0f);
        }
        const ArrayAudioSampleSource poisonedSource(poisoned);
        const ArrayAudioSampleSource silencedSource(silenced);
        const float expected = ChunkProcessor::make(silencedSource).seamGapSpeechThreshold();
        const float level = ChunkProcessor::make(poisonedSource).seamGapSpeechThreshold();
        EXPECT_FALSE(std::isnan(level));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(level), std::bit_cast<std::uint32_t>(expected));
    }
}

TEST(SeamGapSpeechLevel, FrameSumsTheChunksReadGiveTheLevelOfTheWholeRecordingAndAreNotReadAgain) {
    // The level from the frames the chunks summed, the rest read: bit for bit the level of the whole
    // recording read at once, whatever the chunks covered (nothing, overlapping chunk windows that
    // stop short of the end, windows that start and end inside frames, everything), and only the
    // frames no window covered whole are read.
    auto audio = hundredSeconds();
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] += 0.003f * static_cast<float>(std::sin(0.013 * static_cast<double>(i)) * (1 + (i / 1280) % 5));
    const auto total = static_cast<std::int64_t>(audio.size());
    const CountingSource source(audio);
    const ChunkProcessor processor = ChunkProcessor::make(source);
    const float whole = processor.seamGapSpeechThreshold();
    using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
    Windows chunks;
    for (std::int64_t start = 0; start + 239360 < 1400000; start += 207360) chunks.push_back({start, start + 239360});
    const std::pair<const char*, Windows> cases[] = {
        {"nothing", {}},
        {"chunks short of the end", chunks},
        {"inside frames", {{1000, 250000}, {249000, 900001}, {900640, 1599999}}},
        {"everything", {{0, 1000000}, {999000, total}}},
    };
    for (const auto& [name, inOrder] : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(name) + (reversed ? ", last window first" : ""));
            // The windows' levels are taken as soon as every frame before them is known, whichever
            // window came first.
            const Windows windows = reversed ? Windows(inOrder.rbegin(), inOrder.rend()) : inOrder;
            ChunkProcessor::KnownFrameSums known;
            std::int64_t coveredFrames = 0;
            std::vector<bool> covered(static_cast<std::size_t>(total / 1280), false);
            for (const auto& [from, to] : windows) {
                const std::vector<float> samples(audio.begin() + from, audio.begin() + to);
                const auto [first, sums] = ChunkProcessor::frameSumsWithin(samples, from);
                EXPECT_EQ(first, (from + 1279) / 1280);
                EXPECT_EQ(first + static_cast<std::int64_t>(sums.size()), to / 1280);
                known.add(first, sums);
                for (std::int64_t f = first; f < to / 1280; ++f) covered[static_cast<std::size_t>(f)] = true;
            }
            coveredFrames = std::count(covered.begin(), covered.end(), true);
            const std::int64_t before = source.read();
            EXPECT_EQ(std::bit_cast<std::uint32_t>(processor.seamGapSpeechThreshold(known)),
                      std::bit_cast<std::uint32_t>(whole));
            // Frames are read 64 at a time, a batch only when one of its frames is unknown.
            EXPECT_LE(source.read() - before,
                      total - coveredFrames * 1280 + 2 * 64 * 1280 * std::int64_t(windows.size()));
            if (coveredFrames == static_cast<std::int64_t>(covered.size())) {
                EXPECT_EQ(source.read(), before);
            }
            const auto leading = std::find(covered.begin(), covered.end(), false) - covered.begin();
            EXPECT_EQ(known.leadingFrames(), leading);
        }
    }
}

TEST(SeamGapSpeechLevel, AWindowsFrameSumsAddEachWholeFrameInOrder) {
    // The sums a chunk takes of the window it read: every whole frame of the recording within the
    // window, each summed from its first sample to its last (the level's order), for the first
    // window, one starting inside a frame, the last of an odd-length recording (ending at its last
    // sample), one shorter than a frame, one of a few frames and one reaching past the end (zeros
    // there); the windows read from memory and from the disk-backed file.
    auto audio = hundredSeconds();
    audio.push_back(0.25f);  // an odd sample count
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] += 0.002f * static_cast<float>(std::sin(0.017 * static_cast<double>(i)));
    audio[1280 * 7] = 4096.0f;  // the small squares after it are lost or kept depending on the order
    const auto total = static_cast<std::int64_t>(audio.size());
    const fs::path folder = fs::temp_directory_path() / ("sonaric-window-sums-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    sonaric::testing::writeWav(folder / "odd.wav", audio, 1, 16000, sonaric::testing::WavSampleType::float32);
    const CountingSource memory(audio);
    const DiskBackedAudioSampleSource file = AudioSourceFactory().startDiskBackedSource(folder / "odd.wav", 16000);
    ASSERT_EQ(file.sampleCount(), total);
    const std::pair<const char*, std::pair<std::int64_t, std::int64_t>> cases[] = {
        {"first window", {0, 240000}},
        {"inside frames", {1000, 250001}},
        {"last window", {total - 239999, total}},
        {"shorter than a frame", {total - 700, total}},
        {"a few frames", {2560, 2560 + 5 * frameSamples + 7}},
        {"past the end", {total - 20000, total + 3000}},
    };
    for (const AudioSampleSource* source :
         {static_cast<const AudioSampleSource*>(&memory), static_cast<const AudioSampleSource*>(&file)}) {
        SCOPED_TRACE(source == &memory ? "memory" : "file");
        for (const auto& [name, window] : cases) {
            SCOPED_TRACE(name);
            const auto [from, to] = window;
            std::vector<float> samples(static_cast<std::size_t>(to - from), 0.0f);
            source->copySamples(samples.data(), from, to - from);
            const auto [first, sums] = ChunkProcessor::frameSumsWithin(samples, from);
            EXPECT_EQ(first, (from + frameSamples - 1) / frameSamples);
            ASSERT_EQ(first + static_cast<std::int64_t>(sums.size()), std::max(first, to / frameSamples));
            for (std::size_t k = 0; k < sums.size(); ++k) {
                const std::int64_t start = (first + static_cast<std::int64_t>(k)) * frameSamples;
                float expected = 0;
                for (std::int64_t i = start; i < start + frameSamples; ++i) {
                    const float v = i < total ? audio[static_cast<std::size_t>(i)] : 0.0f;
                    expected += v * v;
                }
                ASSERT_EQ(std::bit_cast<std::uint32_t>(sums[k]), std::bit_cast<std::uint32_t>(expected)) << k;
            }
        }
    }
    file.cleanup();
    fs::remove_all(folder);
}

// The tiny vocabulary as the repair sees it.
TokenVocabulary tinyTokenVocabulary() {
    TokenVocabulary vocabulary;
    const auto pieces = asrtest::tinyVocabulary(AsrModelVersion::zarin);
    for (std::size_t id = 0; id < pieces.size(); ++id) vocabulary[static_cast<std::int64_t>(id)] = pieces[id];
    return vocabulary;
}

std::vector<std::pair<std::int64_t, std::int64_t>> idsAndFrames(const std::vector<ChunkToken>& tokens) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& t : tokens) out.emplace_back(t.token, t.timestamp);
    return out;
}

TEST_F(TinyReleaseTest, SeamGapRepairDropsRepeatsOfTheWordsBesideTheGapWithinSixFrames) {
    // "▁wor" (3) at frame 20 ends before a pause; "b" (7) follows it. A 10-frame burst in the pause
    // decodes, from a fresh state, to 3 4 5 6 7 ("▁wor" "ld" "." "▁a" "b") two frames apart. A first
    // new token repeating the left word within 6 frames of it goes, and the pieces up to the next
    // word with letters go with it; a last new token repeating the right word within 6 frames goes.
    struct Case {
        std::int64_t burst;
        std::int64_t right;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    };
    const std::vector<Case> cases{
        // Left: the repeated "▁wor" 4 or 6 frames after the anchor goes; 7 or 8 frames after, it stays.
        {24, 200, {{3, 20}, {6, 30}, {7, 32}, {7, 200}}},
        {26, 200, {{3, 20}, {6, 32}, {7, 34}, {7, 200}}},
        {27, 200, {{3, 20}, {3, 27}, {4, 29}, {5, 31}, {6, 33}, {7, 35}, {7, 200}}},
        {28, 200, {{3, 20}, {3, 28}, {4, 30}, {5, 32}, {6, 34}, {7, 36}, {7, 200}}},
        // Right: the new "b" at 48 goes before a "b" at 52 or 54 and stays before one at 55.
        {40, 52, {{3, 20}, {3, 40}, {4, 42}, {5, 44}, {6, 46}, {7, 52}}},
        {40, 54, {{3, 20}, {3, 40}, {4, 42}, {5, 44}, {6, 46}, {7, 54}}},
        {40, 55, {{3, 20}, {3, 40}, {4, 42}, {5, 44}, {6, 46}, {7, 48}, {7, 55}}},
    };
    AsrManager manager(ASRConfig(), *models);
    const TokenVocabulary vocabulary = tinyTokenVocabulary();
    for (const Case& c : cases) {
        const auto audio = toneBursts(320000, {{c.burst, c.burst + 10}});
        ArrayAudioSampleSource source(audio);
        const ChunkProcessor processor = ChunkProcessor::make(source);
        const std::vector<ChunkToken> merged{{3, 20, 0.875f, 1}, {7, c.right, 0.875f, 2}};
        const auto repaired = processor.repairSeamGaps(
            merged, manager, 2, 1.5, ChunkProcessor::wordStartTokenIds(vocabulary), vocabulary, std::nullopt, 240000);
        EXPECT_EQ(idsAndFrames(repaired), c.expected) << c.burst << " " << c.right;
    }
}

TEST_F(TinyReleaseTest, SeamGapRepairTriesAtMost32GapsPerCall) {
    // Anchors "▁he" (1) every 24 frames, each pause holding a 10-frame burst that decodes to five new
    // tokens. The recording runs a full window past the last pause, so every repair window starts at
    // its gap and decodes the gap's burst first.
    for (const std::int64_t gaps : {3, 32, 33}) {
        const auto anchor = [](std::int64_t k) { return 10 + 24 * k; };
        std::vector<std::pair<std::int64_t, std::int64_t>> bursts;
        std::vector<ChunkToken> merged;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
        for (std::int64_t k = 0; k <= gaps; ++k) {
            merged.push_back({1, anchor(k), 0.875f, 1});
            expected.emplace_back(1, anchor(k));
            if (k == gaps) break;
            bursts.emplace_back(anchor(k) + 6, anchor(k) + 16);
            if (k < 32)
                for (std::int64_t j = 0; j < 5; ++j) expected.emplace_back(3 + j, anchor(k) + 6 + 2 * j);
        }
        const auto audio = toneBursts((anchor(gaps) + 200) * frameSamples, bursts);
        ArrayAudioSampleSource source(audio);
        const ChunkProcessor processor = ChunkProcessor::make(source);
        AsrManager manager(ASRConfig(), *models);
        const TokenVocabulary vocabulary = tinyTokenVocabulary();
        const auto repaired = processor.repairSeamGaps(
            merged, manager, 2, 1.5, ChunkProcessor::wordStartTokenIds(vocabulary), vocabulary, std::nullopt, 240000);
        EXPECT_EQ(idsAndFrames(repaired), expected) << gaps;
    }
}

TEST_F(TinyReleaseTest, TheWorkerPoolSharesTheModelSetAndNeedsOne) {
    AsrManager manager(ASRConfig(), *models);
    const ChunkProcessor processor = ChunkProcessor::forMerging();
    const auto pool = processor.makeWorkerPool(manager, 3);
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->workers.size(), 3u);
    EXPECT_EQ(pool->workers[0], &manager);
    EXPECT_EQ(pool->workers[2]->encoderModel(), manager.encoderModel());
    EXPECT_FALSE(processor.makeWorkerPool(manager, 0));
    AsrManager empty;
    EXPECT_FALSE(processor.makeWorkerPool(empty, 4));
    const auto single = processor.makeWorkerPool(empty, 1);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->workers, std::vector<AsrManager*>{&empty});
}

TEST_F(TinyReleaseTest, SlidingWindowsCarryTheStateAndDropWhatTheTranscriptHolds) {
    AsrManager manager(ASRConfig(), *models);
    auto state = TdtDecoderState::make(2);
    // The first window: no transcript, the caller's state carries on, the length rounds up to whole frames.
    const auto first =
        manager.transcribeSlidingWindowChunk(toneBursts(100000, {{20, 26}}), state, {}, std::nullopt, 0, false);
    EXPECT_EQ(first.tokenIds, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(first.timestamps, (std::vector<std::int64_t>{20, 22, 24}));
    EXPECT_EQ(first.confidences.size(), 3u);
    EXPECT_EQ(first.encoderSequenceLength, 79);
    EXPECT_EQ(first.droppedPreviousTokenCount, 0);
    EXPECT_EQ(state.lastToken, 5);

    // A window from frame 80 hears the transcript's "world." (frames 90-94) again, then new words.
    state.lastToken = 2;
    const auto next = manager.transcribeSlidingWindowChunk(toneBursts(160000, {{10, 16}, {50, 56}}), state, {3, 4, 5},
                                                           std::vector<std::int64_t>{90, 92, 94}, 80, true);
    EXPECT_EQ(next.tokenIds, (std::vector<std::int64_t>{6, 7, 1}));
    EXPECT_EQ(next.timestamps, (std::vector<std::int64_t>{50, 52, 54}));
    EXPECT_EQ(next.confidences.size(), 3u);
    EXPECT_EQ(next.droppedPreviousTokenCount, 0);
    // The restart replaced the caller's state: decoding began from a fresh one.
    EXPECT_EQ(state.lastToken, 1);

    // Without frames the transcript's tokens match by id alone, so the repeat still goes.
    auto carried = TdtDecoderState::make(2);
    const auto unframed = manager.transcribeSlidingWindowChunk(toneBursts(160000, {{10, 16}, {50, 56}}), carried,
                                                               {3, 4, 5}, std::nullopt, 80, true);
    EXPECT_EQ(unframed.tokenIds, (std::vector<std::int64_t>{6, 7, 1}));
}

TEST_F(TinyReleaseTest, AfterARestartTheSeamMatchesTranscriptFramesWithinTenFrames) {
    AsrManager manager(ASRConfig(), *models);
    // Token level: the transcript "world." (3 4 5, no word start after its first token) at frames
    // p, p + 2, p + 4; the window from frame 80 hears "world." at 90-94, then "ab▁he" at 130-134.
    // The restart sets a tolerance of 10: the repeat goes only within 10 frames of the transcript's.
    for (const auto& [p, expected] : std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{
             {80, {6, 7, 1}}, {79, {3, 4, 5, 6, 7, 1}}, {65, {3, 4, 5, 6, 7, 1}}}) {
        auto state = TdtDecoderState::make(2);
        const auto result =
            manager.transcribeSlidingWindowChunk(toneBursts(160000, {{10, 16}, {50, 56}}), state, {3, 4, 5},
                                                 std::vector<std::int64_t>{p, p + 2, p + 4}, 80, true);
        EXPECT_EQ(result.tokenIds, expected) << p;
    }
    // Word level: the transcript "world ab" (3 4 6 7) at 110, 112, 120, 122 restarts at 115 in a
    // window from frame 100, whose burst at local frame b decodes to "world" (3 4) again. Within 10
    // frames of the transcript's "world" the window's copy is a repeat; 12 or 15 frames away it is
    // not, and no other rule drops it.
    for (const auto& [b, expected] :
         std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{{20, {}}, {22, {3, 4}}, {25, {3, 4}}}) {
        auto state = TdtDecoderState::make(2);
        const auto result =
            manager.transcribeSlidingWindowChunk(toneBursts(160000, {{b, b + 4}}), state, {3, 4, 6, 7},
                                                 std::vector<std::int64_t>{110, 112, 120, 122}, 100, false);
        EXPECT_EQ(result.tokenIds, expected) << b;
        EXPECT_EQ(result.droppedPreviousTokenCount, 0) << b;
    }
}

// A sliding window holding a NaN or infinite sample, first, in the middle or last, is refused before
// any decoding, with or without a transcript to join, naming the value and its index in the window;
// the caller's state is untouched and the next window decodes as before.
TEST_F(TinyReleaseTest, ASlidingWindowWithANonFiniteSampleIsRefusedAndTheStateKept) {
    AsrManager manager(ASRConfig(), *models);
    for (const auto& c : sonaric::testing::nonFiniteCases(toneBursts(100000, {{20, 26}}))) {
        SCOPED_TRACE(c.name);
        for (const bool joined : {false, true}) {
            const auto transcript = joined ? std::vector<std::int64_t>{3, 4, 5} : std::vector<std::int64_t>{};
            auto state = TdtDecoderState::make(2);
            state.lastToken = 4;
            const auto run = [&] {
                manager.transcribeSlidingWindowChunk(c.samples, state, transcript, std::nullopt, joined ? 80 : 0,
                                                     joined);
            };
            EXPECT_EQ(invalidAudioMessage(run), nonFiniteText(c.samples, true));
            EXPECT_EQ(state.lastToken, 4);
        }
    }
    auto state = TdtDecoderState::make(2);
    const auto first =
        manager.transcribeSlidingWindowChunk(toneBursts(100000, {{20, 26}}), state, {}, std::nullopt, 0, false);
    EXPECT_EQ(first.tokenIds, (std::vector<std::int64_t>{3, 4, 5}));
}

}  // namespace
