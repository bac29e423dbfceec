/*
 * Checks that the streaming frontend, fed audio in pieces of any size, computes mel frames and
 * cuts encoder chunks exactly as the whole-recording path does: a mel spectrogram over all the
 * audio followed by the feature loader. Comparisons are bit-for-bit with memcmp. The stream helper
 * appends random pieces, copies each newly computed frame out before chunks are cut, drains chunks
 * after every piece, and then flushes. Other tests pin how many samples each frame waits for, the
 * chunk offsets at both ends, the reset and flush rules, and the loader's padding and argument
 * checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3FeatureLoader.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StreamingFrontend.hpp"

namespace sonaric {
namespace {

// Frames are stored row-major, with frame t starting at t * bands.
constexpr std::int64_t bands = Nemotron3Config::melFeatures;

// Core 3, left context 1, right context 1 encoder frames: chunks of 24 + 8 + 8 mel frames.
Nemotron3Config withContexts(std::int64_t left = 1, std::int64_t right = 1) {
    return Nemotron3Config(3, left, right, 4, 16, 2, "tiny.mlmodelc", false);
}

// Seeded so each test sees the same audio.
std::vector<float> frontendNoise(std::int64_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (auto& v : out) v = normal(random);
    if (!out.empty()) out.front() = 0.9f;  // the first sample goes through unchanged: make it count
    return out;
}

// The whole-recording mel frames the diarizer computes: its own pre-emphasis, centred framing.
AudioMelSpectrogram::FlatResult wholeRecordingMel(const std::vector<float>& audio) {
    // 0.97 is the pre-emphasis coefficient; the result holds melLength frames of bands values
    // each, stored frame by frame.
    return nemotron3_detail::makeMelSpectrogram(0.97f)->computeFlatTransposed(audio, 0.0f,
                                                                              AudioMelSpectrogram::PaddingMode::center);
}

// Exact bit comparison: it is stricter than float equality and also tells +0 from -0.
bool sameBits(const float* a, const float* b, std::int64_t count) {
    return std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(float)) == 0;
}

// Streams `audio` in pieces of random sizes (zero included), collecting every frame as it is computed and
// every chunk as it is cut, then flushes.
struct StreamedRun {
    // Every computed frame in computation order, each appearing once.
    std::vector<float> frames;
    std::vector<Nemotron3Chunk> chunks;
    // Largest buffered sample count and cached frame count seen after any call, used by the memory
    // bound checks.
    std::int64_t mostBufferedSamples = 0;
    std::int64_t mostCachedFrames = 0;
};

StreamedRun stream(Nemotron3StreamingFrontend& frontend, const std::vector<float>& audio, unsigned seed,
                   std::int64_t largestPiece) {
    StreamedRun run;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> size(0, largestPiece);
    const auto collect = [&](bool flush) {
        const std::int64_t before = frontend.melFramesComputed();
        frontend.computePendingMel(flush);
        const auto& cache = frontend.melCache();
        // The cache holds frames from melCacheStart on, so the frames computed by this call start
        // at index before - melCacheStart. They are copied before chunks are cut, because cutting
        // moves melCacheStart forward.
        const std::int64_t offset = (before - frontend.melCacheStart()) * bands;
        run.frames.insert(run.frames.end(), cache.begin() + offset, cache.end());
        while (auto chunk = frontend.nextChunk(flush)) run.chunks.push_back(std::move(*chunk));
        run.mostBufferedSamples = std::max(run.mostBufferedSamples, frontend.bufferedSamples());
        run.mostCachedFrames = std::max(run.mostCachedFrames, frontend.cachedMelFrames());
    };
    for (std::size_t at = 0; at < audio.size();) {
        // Piece sizes run from 0 to largestPiece, clamped to what remains, so empty appends are
        // exercised too.
        const auto piece = std::min<std::size_t>(static_cast<std::size_t>(size(random)), audio.size() - at);
        frontend.appendAudio(std::span(audio).subspan(at, piece));
        at += piece;
        collect(false);
    }
    collect(true);
    return run;
}

TEST(Nemotron3StreamingFrontend, StreamedFramesEqualTheWholeRecordingBitForBit) {
    const auto audio = frontendNoise(16000, 3);
    const auto whole = wholeRecordingMel(audio);
    // 16000 samples give 101 frames with centred framing.
    ASSERT_EQ(whole.melLength, 101);
    for (unsigned seed : {1u, 2u, 3u}) {
        Nemotron3StreamingFrontend frontend(withContexts());
        // Seed 3 uses pieces of up to 5000 samples, more than one chunk's worth; the other seeds
        // use at most 700.
        const auto run = stream(frontend, audio, seed, seed == 3 ? 5000 : 700);
        ASSERT_EQ(frontend.melFramesComputed(), 101) << seed;
        ASSERT_EQ(run.frames.size(), std::size_t(101 * bands)) << seed;
        for (std::int64_t t = 0; t < 101; ++t)
            EXPECT_TRUE(sameBits(run.frames.data() + t * bands, whole.mel.data() + t * bands, bands))
                << "frame " << t << " seed " << seed;
    }
}

TEST(Nemotron3StreamingFrontend, StreamedChunksEqualTheLoadersChunks) {
    const auto audio = frontendNoise(23456, 9);
    // No left context, both contexts, and no right context.
    for (const auto& config : {withContexts(0, 1), withContexts(1, 1), withContexts(2, 0)}) {
        Nemotron3StreamingFrontend frontend(config);
        const auto run = stream(frontend, audio, 5, 900);
        auto whole = wholeRecordingMel(audio);
        // Reference chunks come from the whole-recording frames and are matched against the
        // streamed ones in order, by offsets, length, every feature bit, and total count.
        Nemotron3FeatureLoader loader(config, whole.mel, whole.melLength, whole.numFrames);
        std::size_t index = 0;
        while (auto chunk = loader.next()) {
            ASSERT_LT(index, run.chunks.size());
            const auto& streamed = run.chunks[index++];
            EXPECT_EQ(streamed.length, chunk->length) << index;
            EXPECT_EQ(streamed.leftOffset, chunk->leftOffset) << index;
            EXPECT_EQ(streamed.rightOffset, chunk->rightOffset) << index;
            ASSERT_EQ(streamed.features.size(), std::size_t(config.chunkMelFrames() * bands));
            EXPECT_TRUE(sameBits(streamed.features.data(), chunk->features.data(), config.chunkMelFrames() * bands))
                << index;
        }
        EXPECT_EQ(index, run.chunks.size());
        // Memory stays bounded whatever the pieces: at most one analysis span of samples and one chunk
        // capacity of frames are kept between calls.
        EXPECT_LE(run.mostBufferedSamples, 512);
        EXPECT_LT(run.mostCachedFrames, config.chunkMelFrames());
    }
}

TEST(Nemotron3StreamingFrontend, FramesWaitForTheirWholeSpanUnlessFlushed) {
    struct Case {
        std::int64_t samples;
        bool flush;
        std::int64_t frames;
    };
    // Without a flush, frame t waits for 256 + 160 t samples: 255 samples give none, 256 give one,
    // 415 give one, 416 give two, and 16000 give 99. A flush also emits the trailing frames, 101
    // for 16000.
    for (const auto& c : {Case{0, false, 0}, Case{0, true, 0}, Case{1, false, 0}, Case{1, true, 1}, Case{48, true, 2},
                          Case{255, false, 0}, Case{256, false, 1}, Case{415, false, 1}, Case{416, false, 2},
                          Case{16000, false, 99}, Case{16000, true, 101}}) {
        Nemotron3StreamingFrontend frontend(withContexts());
        frontend.appendAudio(frontendNoise(c.samples, 1));
        frontend.computePendingMel(c.flush);
        EXPECT_EQ(frontend.melFramesComputed(), c.frames) << c.samples << (c.flush ? " flushed" : "");
        // No chunk has been cut yet, so every computed frame is still cached.
        EXPECT_EQ(frontend.cachedMelFrames(), c.frames) << c.samples;
    }
    // A flush after 1 sample: the frame of that sample alone.
    Nemotron3StreamingFrontend frontend(withContexts());
    const std::vector<float> one{0.5f};
    frontend.appendAudio(one);
    frontend.computePendingMel(true);
    const auto whole = wholeRecordingMel(one);
    ASSERT_EQ(whole.melLength, 1);
    EXPECT_TRUE(sameBits(frontend.melCache().data(), whole.mel.data(), bands));
}

TEST(Nemotron3StreamingFrontend, FirstChunkWaitsForItsRightContextAndLastOneHasNone) {
    const auto config = withContexts(1, 1);  // core 24, contexts 8
    Nemotron3StreamingFrontend frontend(config);
    const auto audio = frontendNoise(16000, 4);
    const auto whole = wholeRecordingMel(audio);
    // 32 frames (core and right context) need 256 + 31 x 160 samples.
    frontend.appendAudio(std::span(audio).first(5215));
    // 5215 samples give only 31 frames, so the first chunk, which needs its right context, is
    // withheld; one more sample releases it.
    EXPECT_FALSE(frontend.nextChunk(false));
    frontend.appendAudio(std::span(audio).subspan(5215, 1));
    auto first = frontend.nextChunk(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 32);
    // The first chunk has no left context: its 24 core and 8 right-context frames start at slot 0,
    // and the last 8 slots are zeros.
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->rightOffset, 8);
    EXPECT_TRUE(sameBits(first->features.data(), whole.mel.data(), 32 * bands));
    for (std::size_t i = 32 * bands; i < first->features.size(); ++i) ASSERT_EQ(first->features[i], 0.0f) << i;
    // The next core starts at frame 24.
    EXPECT_EQ(frontend.nextCoreMel(), 24);
    EXPECT_EQ(frontend.melCacheStart(), 16);  // the next chunk's left context stays
    EXPECT_FALSE(frontend.nextChunk(false));

    frontend.appendAudio(std::span(audio).subspan(5216));
    std::vector<Nemotron3Chunk> rest;
    while (auto chunk = frontend.nextChunk(false)) rest.push_back(std::move(*chunk));
    ASSERT_EQ(rest.size(), 2u);  // cores 24-47 and 48-71; 72-95 lacks its right context (99 frames)
    // A middle chunk holds 8 left, 24 core and 8 right frames.
    EXPECT_EQ(rest[0].leftOffset, 8);
    EXPECT_EQ(rest[0].length, 40);
    while (auto chunk = frontend.nextChunk(true)) rest.push_back(std::move(*chunk));
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[2].rightOffset, 5);  // frames 96-100
    EXPECT_EQ(rest[3].leftOffset, 8);
    EXPECT_EQ(rest[3].rightOffset, 0);
    EXPECT_EQ(rest[3].length, 8 + 5);  // a short core: frames 96-100
    // The last chunk starts at frame 88 = 96 - 8 and holds 13 valid frames, followed by zeros.
    EXPECT_TRUE(sameBits(rest[3].features.data(), whole.mel.data() + 88 * bands, 13 * bands));
    EXPECT_EQ(rest[3].features[13 * bands], 0.0f);
    EXPECT_FALSE(frontend.nextChunk(true));
}

TEST(Nemotron3StreamingFrontend, ResetForgetsTheStreamAndAppendingAfterAFlushIsRefused) {
    Nemotron3StreamingFrontend frontend(withContexts());
    const auto audio = frontendNoise(4000, 5);
    frontend.appendAudio(audio);
    // Drained with flush, so the stream is finished.
    while (frontend.nextChunk(true)) {
    }
    try {
        frontend.appendAudio(audio);
        ADD_FAILURE() << "appending after a flush was accepted";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.errorCase(), Nemotron3Error::Case::invalidState);
    }
    frontend.reset();
    // Reset puts every counter and position back to zero.
    EXPECT_EQ(frontend.samplesReceived(), 0);
    EXPECT_EQ(frontend.audioStart(), 0);
    EXPECT_EQ(frontend.bufferedSamples(), 0);
    EXPECT_EQ(frontend.melFramesComputed(), 0);
    EXPECT_EQ(frontend.cachedMelFrames(), 0);
    EXPECT_EQ(frontend.melCacheStart(), 0);
    EXPECT_EQ(frontend.nextCoreMel(), 0);
    // The second stream starts afresh: its first frame treats sample 0 as the start.
    frontend.appendAudio(std::span(audio).first(300));
    frontend.computePendingMel(true);
    // The bits match the mel of the first 300 samples alone, so pre-emphasis and padding restart
    // with the new stream.
    const auto whole = wholeRecordingMel(std::vector<float>(audio.begin(), audio.begin() + 300));
    ASSERT_EQ(frontend.melFramesComputed(), whole.melLength);
    EXPECT_TRUE(sameBits(frontend.melCache().data(), whole.mel.data(), whole.melLength * bands));
}

TEST(Nemotron3FeatureLoader, ARecordingShorterThanOneCoreIsOneChunk) {
    const auto config = withContexts(1, 1);
    std::vector<float> frames(10 * bands);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = float(i);
    // The last two arguments are the stored frame count and the valid frame count, equal here.
    Nemotron3FeatureLoader loader(config, frames, 10, 10);
    auto chunk = loader.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->length, 10);
    EXPECT_EQ(chunk->leftOffset, 0);
    EXPECT_EQ(chunk->rightOffset, 0);
    // Features always span a full chunk of 40 frames, with zeros after the valid ones.
    ASSERT_EQ(chunk->features.size(), std::size_t(40 * bands));
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), chunk->features.begin()));
    EXPECT_EQ(chunk->features[10 * bands], 0.0f);
    // Once exhausted, next keeps returning nothing.
    EXPECT_FALSE(loader.next());
    EXPECT_FALSE(loader.next());

    // Zero stored frames give no chunk, even with one valid frame claimed.
    Nemotron3FeatureLoader empty(config, std::vector<float>(bands), 0, 1);
    EXPECT_FALSE(empty.next());
}

TEST(Nemotron3FeatureLoader, PaddingFramesAreNotChunkLength) {
    const auto config = withContexts(1, 1);  // core 24
    // 48 frames are stored but only 30 are valid, so length counts valid frames while chunking
    // still walks all 48.
    Nemotron3FeatureLoader loader(config, std::vector<float>(48 * bands, 1.0f), 48, 30);
    auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 30);  // 24 core + 8 right, of which frames 30 and 31 are padding
    EXPECT_EQ(first->rightOffset, 8);
    auto second = loader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->leftOffset, 8);
    EXPECT_EQ(second->rightOffset, 0);
    EXPECT_EQ(second->length, 30 - 24 + 8);  // frames 16-29 are valid
    // startFeat has moved past all 48 stored frames.
    EXPECT_EQ(loader.startFeat(), 48);
}

TEST(Nemotron3FeatureLoader, RefusesFramesThatDoNotHoldTheirCountAndUnusableGeometry) {
    const auto config = withContexts();
    // Storage one value short of 10 frames is refused, and so is a negative frame count.
    EXPECT_THROW(Nemotron3FeatureLoader(config, std::vector<float>(10 * bands - 1), 10, 10), Nemotron3Error);
    EXPECT_THROW(Nemotron3FeatureLoader(config, std::vector<float>(bands), -1, 0), Nemotron3Error);
    // A zero core, negative contexts and a core of 2^40 encoder frames are each refused by the
    // loader and by the frontend alike.
    for (const auto& bad :
         {Nemotron3Config(0, 0, 1, 4, 16, 2, "x", false), Nemotron3Config(3, -1, 1, 4, 16, 2, "x", false),
          Nemotron3Config(3, 0, -1, 4, 16, 2, "x", false),
          Nemotron3Config(std::int64_t{1} << 40, 0, 0, 4, 16, 2, "x", false)}) {
        EXPECT_THROW(Nemotron3FeatureLoader(bad, {}, 0, 0), Nemotron3Error);
        EXPECT_THROW(Nemotron3StreamingFrontend{bad}, Nemotron3Error);
    }
}

}  // namespace
}  // namespace sonaric
