/*
 * Tests Nemotron3Diarizer's streaming, whole-recording, single-step and segment paths. Most tests
 * wrap the diarizer around a scripted model that records every chunk and its length in a shared
 * Calls record. The model answers with values derived from the chunk's mean, so tests can compare
 * what streaming and processComplete sent and got back. The last test instead loads small
 * monolithic and split bundles from a temporary directory. A stream of n samples is expected to
 * yield (n + 112) / 160 + 1 mel frames, emitted in cores of 24.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Diarizer.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "tests/Sonaric/Diarization/Streaming/Nemotron3TestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace {

namespace ct = coreml::testing;
using namespace nemotron3test;

// Core 3, left and right context 1 encoder frames (24 + 8 + 8 mel frames), FIFO 4, cache 16.
Nemotron3Config tiny(bool split = false, std::int64_t left = 1) {
    // The split flag selects both the bundle name and splitGraph, so one call builds either member
    // of a matching pair.
    return Nemotron3Config(3, left, 1, 4, 16, 2, split ? "Tiny_split.mlmodelc" : "Tiny.mlmodelc", split);
}

std::vector<float> noise(std::int64_t count, unsigned seed) {
    // A fixed seed makes the noise repeatable, so equal seeds feed identical audio; a standard
    // deviation of 0.3 keeps most samples within plus or minus 1.
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (auto& v : out) v = normal(random);
    return out;
}

// What the scripted model saw, call by call.
struct Calls {
    // chunks holds each call's chunk values and lengths the first chunk_lengths value, one entry
    // per call that returned. failOnCall is the zero-based call that throws, and -1 never matches.
    std::vector<std::vector<float>> chunks;
    std::vector<std::int64_t> lengths;
    int failOnCall = -1;
};

// A monolithic model whose every output value is the mean of the chunk it got plus a small ramp, so the
// outputs tell the chunks apart and equal chunks give equal outputs.
std::shared_ptr<coreml::MLModel> scripted(const Nemotron3Config& config, std::shared_ptr<Calls> calls) {
    return ct::makeScriptedModel(
        ct::describe(inputsOf(config), outputsOf(config, coreml::MLMultiArrayDataType::Float32)),
        [config, calls](const ct::ScriptInputs& inputs, coreml::MLState*) {
            // The check runs before anything is recorded, so a failing call leaves chunks
            // unchanged and a retry of the same call fails again.
            if (static_cast<int>(calls->chunks.size()) == calls->failOnCall)
                throw std::runtime_error("scripted failure");
            auto chunk = ct::values(*inputs.multiArray("chunk"));
            float mean = 0;
            for (float v : chunk) mean += v;
            mean /= float(chunk.size());
            calls->chunks.push_back(std::move(chunk));
            calls->lengths.push_back(std::int64_t(ct::values(*inputs.multiArray("chunk_lengths"))[0]));
            ct::ScriptOutputs out;
            for (const auto& feature : outputsOf(config, coreml::MLMultiArrayDataType::Float32)) {
                const auto& shape = feature.multiArrayConstraint->shape;
                // Only shape[1] x shape[2] values are filled, for a batch of one. A chunk of all
                // 0.25 gives 0.75, 0.7501 and so on, wrapping every 89 values.
                std::vector<float> values(static_cast<std::size_t>(shape[1] * shape[2]));
                for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5f + mean + 0.0001f * float(i % 89);
                out[feature.name] = ct::floatArray(shape, values);
            }
            return out;
        });
}

struct ScriptedDiarizer {
    // calls is declared before diarizer so it is built first. Members initialise in declaration
    // order, and the diarizer's initialiser passes calls to the scripted model.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    Nemotron3Diarizer diarizer;

    explicit ScriptedDiarizer(const Nemotron3Config& config = tiny())
        : diarizer(config, Nemotron3Models(config, scripted(config, calls), silenceValues(), std::nullopt, 0)) {}
};

// Checks each result's size against frameCount x numSpeakers and appends the probabilities in
// order. It adds to the caller's frames counter without resetting it, so callers can total frames
// over several batches.
std::vector<float> concatenated(const std::vector<Nemotron3ChunkResult>& results, std::int64_t& frames) {
    std::vector<float> out;
    for (const auto& r : results) {
        EXPECT_EQ(r.probabilities.size(), std::size_t(r.frameCount * r.numSpeakers));
        EXPECT_EQ(r.numSpeakers, ns);
        out.insert(out.end(), r.probabilities.begin(), r.probabilities.end());
        frames += r.frameCount;
    }
    return out;
}

TEST(Nemotron3Diarizer, NothingIsProcessedBeforeAChunkAndItsRightContext) {
    ScriptedDiarizer s;
    EXPECT_EQ(s.diarizer.lastProfile(), Nemotron3Diarizer::PipelineProfile{});
    EXPECT_EQ(s.diarizer.streamedFrameCount(), 0);
    EXPECT_FALSE(s.diarizer.streamFinished());
    const auto audio = noise(5216, 1);  // 32 mel frames need 256 + 31 x 160 samples
    // One sample short of the first chunk's 32 mel frames. With no left context at the stream
    // start, the first chunk is the 24-frame core plus 8 right-context frames, so nothing runs.
    s.diarizer.appendAudio(std::span(audio).first(5215));
    EXPECT_TRUE(s.diarizer.processBufferedAudio().empty());
    EXPECT_TRUE(s.calls->chunks.empty());
    s.diarizer.appendAudio(std::span(audio).subspan(5215));
    const auto results = s.diarizer.processBufferedAudio();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].frameCount, 24);  // the core: 3 encoder frames of 8
    EXPECT_EQ(s.calls->lengths, std::vector<std::int64_t>{32});
    EXPECT_EQ(s.diarizer.streamedFrameCount(), 24);
    // After the first chunk the FIFO holds its 3 core encoder frames.
    EXPECT_EQ(s.diarizer.state().fifoLength, 3);
    EXPECT_TRUE(s.diarizer.processBufferedAudio().empty());
}

TEST(Nemotron3Diarizer, FinishingCapsTheResultAtTheStreamsMelFrames) {
    // The sizes cover a whole second, a partial hop, just under a quarter second and a single
    // sample. Audio arrives 320 samples at a time, with processing after each piece.
    for (std::int64_t samples : {16000, 16100, 3999, 1}) {
        ScriptedDiarizer s;
        const auto audio = noise(samples, 2);
        std::int64_t frames = 0;
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            s.diarizer.appendAudio(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
            concatenated(s.diarizer.processBufferedAudio(), frames);
        }
        concatenated(s.diarizer.finishStream(), frames);
        // Example: 16000 samples give 16112 / 160 = 100, plus 1 is 101 frames; a single sample
        // still gives 1.
        const std::int64_t melFrames = (samples + 112) / 160 + 1;
        EXPECT_EQ(frames, melFrames) << samples;
        EXPECT_EQ(s.diarizer.streamedFrameCount(), melFrames) << samples;
        EXPECT_TRUE(s.diarizer.streamFinished());
    }
}

TEST(Nemotron3Diarizer, ASecondFinishIsEmptyAndAudioAfterTheEndIsRefusedUntilReset) {
    ScriptedDiarizer s;
    const auto audio = noise(8000, 3);
    s.diarizer.appendAudio(audio);
    EXPECT_FALSE(s.diarizer.finishStream().empty());
    const auto callsAfterFinish = s.calls->chunks.size();
    EXPECT_TRUE(s.diarizer.finishStream().empty());
    EXPECT_TRUE(s.diarizer.processBufferedAudio().empty());
    EXPECT_EQ(s.calls->chunks.size(), callsAfterFinish);
    try {
        s.diarizer.appendAudio(audio);
        ADD_FAILURE() << "audio after the end was accepted";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.errorCase(), Nemotron3Error::Case::invalidState);
    }
    s.diarizer.reset();
    EXPECT_EQ(s.diarizer.streamedFrameCount(), 0);
    EXPECT_FALSE(s.diarizer.streamFinished());
    EXPECT_EQ(s.diarizer.state().fifoLength, 0);
    s.diarizer.appendAudio(audio);
    std::int64_t frames = 0;
    concatenated(s.diarizer.finishStream(), frames);
    // 8000 samples give 8112 / 160 + 1 = 51 frames, the same as a fresh stream, so reset cleared
    // the finished state and the counters.
    EXPECT_EQ(frames, 51);
}

TEST(Nemotron3Diarizer, StreamingAndWholeRecordingFeedTheSameChunksAndGiveTheSameProbabilities) {
    ScriptedDiarizer s;
    const auto audio = noise(20000, 4);
    std::mt19937 random(8);
    // Piece sizes from 0 to 1200 samples, including empty appends, vary where chunk boundaries
    // fall relative to each append.
    std::uniform_int_distribution<std::size_t> size(0, 1200);
    std::int64_t streamedFrames = 0;
    std::vector<float> streamed;
    for (std::size_t at = 0; at < audio.size();) {
        const auto piece = std::min(size(random), audio.size() - at);
        s.diarizer.appendAudio(std::span(audio).subspan(at, piece));
        at += piece;
        const auto part = concatenated(s.diarizer.processBufferedAudio(), streamedFrames);
        streamed.insert(streamed.end(), part.begin(), part.end());
    }
    const auto rest = concatenated(s.diarizer.finishStream(), streamedFrames);
    streamed.insert(streamed.end(), rest.begin(), rest.end());
    const auto streamedState = s.diarizer.state();
    const auto streamedCalls = *s.calls;

    *s.calls = {};
    const auto whole = s.diarizer.processComplete(audio);
    // 20000 samples give 20112 / 160 + 1 = 126 frames.
    EXPECT_EQ(whole.frameCount, 126);
    EXPECT_EQ(streamedFrames, 126);
    EXPECT_EQ(whole.probabilities, streamed);
    EXPECT_EQ(s.calls->lengths, streamedCalls.lengths);
    EXPECT_EQ(s.calls->chunks, streamedCalls.chunks);
    EXPECT_EQ(s.diarizer.state().fifo, streamedState.fifo);
    EXPECT_EQ(s.diarizer.state().spkcache, streamedState.spkcache);
    EXPECT_EQ(s.diarizer.state().spkcacheLength, streamedState.spkcacheLength);
    // processComplete starts a new, unfinished stream.
    EXPECT_FALSE(s.diarizer.streamFinished());
    EXPECT_EQ(s.diarizer.streamedFrameCount(), 0);
    const auto& profile = s.diarizer.lastProfile();
    EXPECT_EQ(profile.chunkCount, 6);  // cores of 24 frames over 126
    EXPECT_EQ(profile.skippedChunks, 0);
    EXPECT_GE(profile.totalSeconds, profile.inferenceSeconds);
    EXPECT_GT(profile.totalSeconds, 0.0);
}

TEST(Nemotron3Diarizer, SilentChunksAreSkippedWithTheZerosTheUpdateWouldHaveGiven) {
    const auto audio = noise(20000, 5);  // 126 mel frames: cores 0, 24, 48, 72, 96, 120
    ScriptedDiarizer s;
    const auto reference = s.diarizer.processComplete(audio);

    // All silent: zeros for every frame, no model call, no state change.
    *s.calls = {};
    const auto silent = s.diarizer.processComplete(audio, std::vector<bool>(126, false));
    EXPECT_EQ(silent.frameCount, 126);
    EXPECT_EQ(silent.probabilities, std::vector<float>(126 * ns, 0.0f));
    EXPECT_TRUE(s.calls->chunks.empty());
    EXPECT_EQ(s.diarizer.lastProfile().chunkCount, 0);
    EXPECT_EQ(s.diarizer.lastProfile().skippedChunks, 6);
    EXPECT_EQ(s.diarizer.state().fifoLength, 0);

    // Speech in the second core only, and a mask that ends early: the first chunk, the third on and the
    // cores beyond the mask are silent.
    std::vector<bool> mask(60, false);
    // Frame 30 lies in the second core (24-47), and frames from 60 on lie past the mask and count
    // as silent, so only that one chunk runs.
    mask[30] = true;
    const auto partial = s.diarizer.processComplete(audio, mask);
    ASSERT_EQ(partial.frameCount, 126);
    EXPECT_EQ(s.diarizer.lastProfile().chunkCount, 1);
    EXPECT_EQ(s.diarizer.lastProfile().skippedChunks, 5);
    for (std::int64_t f = 0; f < 126; ++f)
        for (std::int64_t k = 0; k < ns; ++k) {
            const float value = partial.probabilities[f * ns + k];
            // The first chunk gives its core alone, so the second core's frames lie at 24-47.
            if (f >= 24 && f < 48)
                EXPECT_NE(value, 0.0f) << f;
            else
                EXPECT_EQ(value, 0.0f) << f;
        }
    // Speech in the last frame runs the last chunk alone.
    mask.assign(126, false);
    // Frame 125 lies in the last core, frames 120-125, which is shorter than 24 frames.
    mask[125] = true;
    s.diarizer.processComplete(audio, mask);
    EXPECT_EQ(s.diarizer.lastProfile().chunkCount, 1);
    EXPECT_EQ(reference.frameCount, 126);
}

TEST(Nemotron3Diarizer, AnEmptyRecordingGivesNoFrames) {
    ScriptedDiarizer s;
    // An empty recording runs no chunk and leaves nothing for finishStream to emit.
    const auto result = s.diarizer.processComplete({});
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_TRUE(result.probabilities.empty());
    EXPECT_EQ(s.diarizer.lastProfile().chunkCount, 0);
    EXPECT_TRUE(s.calls->chunks.empty());
    EXPECT_TRUE(s.diarizer.finishStream().empty());
}

TEST(Nemotron3Diarizer, AFailedWholeRecordingKeepsTheEarlierProfile) {
    AppLogger::setMirrorsToConsole(false);  // the failed prediction is retried once, with a warning
    ScriptedDiarizer s;
    const auto audio = noise(20000, 6);
    s.diarizer.processComplete(audio);
    const auto profile = s.diarizer.lastProfile();
    *s.calls = {};
    // Calls 0 and 1 succeed and call 2 throws. Because the throw comes before recording, the retry
    // throws too and the whole run fails.
    s.calls->failOnCall = 2;
    EXPECT_ANY_THROW(s.diarizer.processComplete(audio));
    EXPECT_EQ(s.diarizer.lastProfile(), profile);
    // The two chunks that ran stay in the state: 6 core frames through a FIFO of 4.
    EXPECT_EQ(s.diarizer.state().fifoLength, 4);
    EXPECT_EQ(s.diarizer.state().spkcacheLength, 2);
}

TEST(Nemotron3Diarizer, StepConvertsOffsetsToEncoderFrames) {
    struct Case {
        // length is the chunk's valid mel frames, left and right are context offsets in mel
        // frames, and frames is the expected output frame count.
        std::int64_t length, left, right, frames;
    };
    // Left offsets round to the nearest encoder frame, right offsets up; a core is never longer than
    // chunkLen (3) encoder frames, whatever the contexts leave.
    for (const auto& c :
         {Case{20, 3, 0, 24}, Case{20, 4, 0, 16}, Case{20, 11, 0, 16}, Case{20, 12, 0, 8}, Case{40, 0, 16, 24},
          Case{40, 0, 17, 16}, Case{40, 8, 17, 8}, Case{40, 0, 0, 24}, Case{0, 0, 0, 0}}) {
        ScriptedDiarizer s;
        const std::vector<float> chunk(40 * 128, 0.25f);
        const auto result = s.diarizer.step(chunk, c.length, c.left, c.right);
        EXPECT_EQ(result.frameCount, c.frames) << c.length << " " << c.left << " " << c.right;
        // step does not count toward the stream's frames.
        EXPECT_EQ(s.diarizer.streamedFrameCount(), 0);
    }
    ScriptedDiarizer s;
    const std::vector<float> chunk(40 * 128, 0.25f);
    for (const auto& c :
         {Case{-1, 0, 0, 0}, Case{40, -1, 0, 0}, Case{40, 0, -8, 0}, Case{10, 8, 8, 0}, Case{41, 0, 0, 0}})
        EXPECT_THROW(s.diarizer.step(chunk, c.length, c.left, c.right), Nemotron3Error) << c.length;
    EXPECT_TRUE(s.calls->chunks.empty());
}

TEST(Nemotron3Diarizer, AnUnusableChunkGeometryIsRefusedWhenTheDiarizerIsMade) {
    auto config = tiny();
    const auto models =
        Nemotron3Models(config, scripted(config, std::make_shared<Calls>()), silenceValues(), std::nullopt, 0);
    // The models were built from the valid config; only the diarizer sees chunkLen 0, and its
    // constructor refuses it.
    config.chunkLen = 0;
    EXPECT_THROW(Nemotron3Diarizer(config, models), Nemotron3Error);
}

// segments --------------------------------------------------------------------------------------------

std::vector<float> column(const std::vector<float>& values, std::int64_t speakers, std::int64_t speaker) {
    // Builds a frames-by-speakers row-major matrix with the values in one speaker's column and
    // zeros elsewhere.
    std::vector<float> out(values.size() * speakers, 0.0f);
    for (std::size_t f = 0; f < values.size(); ++f) out[f * speakers + speaker] = values[f];
    return out;
}

TEST(Nemotron3DiarizerSegments, RunsStrictlyAboveTheThresholdWithAMinimumDuration) {
    const auto probabilities = column({0.2f, 0.6f, 0.7f, 0.4f, 0.9f}, 2, 1);
    // The arguments are probabilities, frame count, speakers, threshold, frame seconds and minimum
    // duration. Frames 1-2 exceed 0.5 and give 0.01-0.03 s; frame 4 gives 0.04-0.05 s.
    auto segments = Nemotron3Diarizer::segments(probabilities, 5, 2, 0.5f, 0.01f, 0.0f);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerIndex, 1);
    EXPECT_EQ(segments[0].startSeconds, 0.01f * 1.0f);
    EXPECT_EQ(segments[0].endSeconds, 0.01f * 3.0f);
    EXPECT_EQ(segments[1].startSeconds, 0.01f * 4.0f);
    EXPECT_EQ(segments[1].endSeconds, 0.01f * 5.0f);  // a run open at the end closes there
    // A 0.015 s minimum keeps the 0.02 s run and drops the 0.01 s one.
    segments = Nemotron3Diarizer::segments(probabilities, 5, 2, 0.5f, 0.01f, 0.015f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startSeconds, 0.01f);

    // Exactly the threshold is inactive, NaN is inactive, and one inactive frame splits a run.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.5 at both ends equals the threshold and NaN is not above it, which leaves single-frame
    // runs at frames 1 and 3 with 0.1 s frames.
    segments = Nemotron3Diarizer::segments(column({0.5f, 0.8f, nan, 0.8f, 0.5f}, 1, 0), 5, 1, 0.5f, 0.1f, 0.0f);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].startSeconds, 0.1f);
    EXPECT_EQ(segments[0].endSeconds, 0.1f * 2.0f);
    EXPECT_EQ(segments[1].startSeconds, 0.1f * 3.0f);
    // Frames past frameCount are not read.
    EXPECT_TRUE(Nemotron3Diarizer::segments(column({0.1f, 0.9f}, 1, 0), 1, 1, 0.5f, 0.01f, 0.0f).empty());
}

TEST(Nemotron3DiarizerSegments, SpeakersAreInterleavedByStartAndTiesKeepSpeakerOrder) {
    // Speaker 0: frames 4-5; speaker 1: frames 0-1 and 6; speaker 2: frames 4 and 0.
    const std::int64_t n = 3;
    std::vector<float> p(7 * n, 0.0f);
    for (std::int64_t f : {4, 5}) p[f * n + 0] = 1.0f;
    for (std::int64_t f : {0, 1, 6}) p[f * n + 1] = 1.0f;
    for (std::int64_t f : {0, 4}) p[f * n + 2] = 1.0f;
    // With 0.5 s frames the runs start at 0 s (speakers 1 and 2), 2 s (speakers 0 and 2) and 3 s
    // (speaker 1).
    const auto segments = Nemotron3Diarizer::segments(p, 7, n, 0.5f, 0.5f, 0.0f);
    std::vector<std::pair<std::int64_t, float>> got;
    for (const auto& s : segments) got.emplace_back(s.speakerIndex, s.startSeconds);
    const std::vector<std::pair<std::int64_t, float>> expected{{1, 0.0f}, {2, 0.0f}, {0, 2.0f}, {2, 2.0f}, {1, 3.0f}};
    EXPECT_EQ(got, expected);
}

TEST(Nemotron3DiarizerSegments, RefusesNegativeCountsAndTooFewProbabilities) {
    const std::vector<float> p(10, 0.9f);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, -1, 2, 0.5f, 0.01f, 0.0f), Nemotron3Error);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, 5, -2, 0.5f, 0.01f, 0.0f), Nemotron3Error);
    // 6 frames x 2 speakers need 12 values but only 10 are given. 2^62 x 4 overflows a 64-bit
    // count and must be refused rather than wrap.
    EXPECT_THROW(Nemotron3Diarizer::segments(p, 6, 2, 0.5f, 0.01f, 0.0f), Nemotron3Error);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, std::int64_t{1} << 62, 4, 0.5f, 0.01f, 0.0f), Nemotron3Error);
    // 5 x 2 fits exactly, and each speaker's all-0.9 column forms one run, giving two segments.
    EXPECT_EQ(Nemotron3Diarizer::segments(p, 5, 2, 0.5f, 0.01f, 0.0f).size(), 2u);
    // Zero frames or zero speakers need no values and give no segments.
    EXPECT_TRUE(Nemotron3Diarizer::segments({}, 0, 8, 0.5f, 0.01f, 0.0f).empty());
    EXPECT_TRUE(Nemotron3Diarizer::segments({}, 100, 0, 0.5f, 0.01f, 0.0f).empty());
}

// Real tiny bundles through the executor -----------------------------------------------------------------

TEST(Nemotron3DiarizerEndToEnd, MonolithicAndSplitBundlesGiveTheSameProbabilitiesStreamedAndWhole) {
    AppLogger::setMirrorsToConsole(false);
    sonaric::testing::TemporaryDirectory directory;
    const auto audio = noise(24000, 7);  // 1.5 s: 151 mel frames, 7 chunks, the FIFO overflows into the cache
    for (bool split : {false, true}) {
        const auto config = tiny(split);
        writeTinyFolder(config, directory.path());
        Nemotron3Diarizer diarizer(config,
                                   Nemotron3Models::load(config, directory.path(), coreml::MLComputeUnits::cpuOnly));

        std::vector<float> streamed;
        std::int64_t frames = 0;
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            diarizer.appendAudio(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
            const auto part = concatenated(diarizer.processBufferedAudio(), frames);
            streamed.insert(streamed.end(), part.begin(), part.end());
        }
        const auto rest = concatenated(diarizer.finishStream(), frames);
        streamed.insert(streamed.end(), rest.begin(), rest.end());
        EXPECT_GT(diarizer.state().spkcacheLength, 0) << split;

        const auto whole = diarizer.processComplete(audio);
        // 24000 samples give 24112 / 160 + 1 = 151 frames, which take seven 24-frame cores (6 x 24
        // = 144).
        EXPECT_EQ(frames, 151) << split;
        EXPECT_EQ(whole.frameCount, 151) << split;
        EXPECT_EQ(whole.probabilities, streamed) << split;
        for (float p : whole.probabilities) {
            ASSERT_GE(p, 0.0f) << split;
            ASSERT_LE(p, 1.0f) << split;
        }
        // The tiny model's probabilities sit on one side of 0.5: split them at their mean instead.
        float mean = 0;
        for (float p : whole.probabilities) mean += p / float(whole.probabilities.size());
        const auto segments = Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount, ns, mean,
                                                          config.outputFrameSeconds(), 0.0f);
        ASSERT_FALSE(segments.empty()) << split;
        // Segments come ordered by start time, and the last may end no later than the final frame,
        // 151 x 0.01 s.
        for (std::size_t i = 1; i < segments.size(); ++i)
            EXPECT_LE(segments[i - 1].startSeconds, segments[i].startSeconds);
        EXPECT_LE(segments.back().endSeconds, 0.01f * 151.0f);
        EXPECT_EQ(diarizer.lastProfile().chunkCount, 7);
    }
}

}  // namespace
}  // namespace sonaric
