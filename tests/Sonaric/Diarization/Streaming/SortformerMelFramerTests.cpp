/*
 * Checks the incremental mel framer against one centred spectrogram of the whole signal. Audio is
 * fed to append() in pieces of any size and then flushed, and the result must equal the
 * whole-signal frames bit for bit. Other tests pin down when frames appear: a frame is emitted
 * once 200 samples past its centre have arrived. They also check that flush() is one-shot, that
 * audio sent after it is dropped until reset(), and that the framer's buffer stays bounded however
 * long the stream runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/SortformerMelFramer.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;

namespace {

// Noise with a tone on top, so that pre-emphasis and every band carry real values up to the last sample.
std::vector<float> signal(std::size_t length) {
    auto samples = sonaric::testing::noise(length, 1, 7, 0.3f);
    const auto tone = sonaric::testing::sines(length, 16000, {440.0}, 0.4f);
    for (std::size_t i = 0; i < length; ++i) samples[i] += tone[i];
    return samples;
}

std::vector<float> wholeSignalFrames(const std::vector<float>& samples) {
    // The reference is the whole signal in one call with centre padding. Its buffer is then sized
    // to exactly melLength rows of 128 bands, so it can be compared value for value.
    AudioMelSpectrogram mel = sortformer_detail::makeMelSpectrogram();
    auto result = mel.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    result.mel.resize(static_cast<std::size_t>(result.melLength * 128));
    return result.mel;
}

// Frames of `samples` fed in pieces of the given sizes (cycled), then flushed.
std::vector<float> incrementalFrames(const std::vector<float>& samples, const std::vector<std::size_t>& pieces) {
    SortformerMelFramer framer;
    std::vector<float> frames;
    std::size_t at = 0;
    // The loop stops when every sample has been used, not when the pieces run out. The piece list
    // is cycled as often as needed, and the last piece is clipped to what remains. For example,
    // 23457 samples in pieces of 160 give 146 full pieces and a last one of 97.
    for (std::size_t i = 0; at < samples.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], samples.size() - at);
        framer.append(std::span<const float>(samples).subspan(at, size), frames);
        at += size;
    }
    framer.flush(frames);
    return frames;
}

void expectBitIdentical(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // memcmp compares bits rather than values. So -0.0 against 0.0 counts as a mismatch, and
        // two identical NaNs count as equal. On a failure, the flat index is split into a frame
        // and a band.
        if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) {
            FAIL() << "frame " << i / 128 << " band " << i % 128 << ": " << actual[i] << " vs " << expected[i];
        }
    }
}

}  // namespace

TEST(SortformerMelFramer, PiecesGiveTheCentredSpectrogramOfTheWholeSignalBitForBit) {
    std::mt19937 random(3);
    // Piece sizes run from 0 to 1500, so empty appends in the middle of the stream are exercised
    // too.
    std::uniform_int_distribution<std::size_t> size(0, 1500);
    std::vector<std::size_t> randomPieces(200);
    for (auto& piece : randomPieces) piece = size(random);
    randomPieces[0] = 0;  // an empty first piece changes nothing
    randomPieces[1] = 1;

    struct Row {
        const char* name;
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    // Besides long and odd lengths, the rows sit around the 400-sample window and its 200-sample
    // half, where the first frame becomes possible.
    const std::vector<Row> rows = {
        {"one second in pieces of 160", 16000, {160}},
        {"an odd length in pieces of 160", 23457, {160}},
        {"an odd length in random pieces", 23457, randomPieces},
        {"one piece", 23457, {23457}},
        {"single samples", 4001, {1}},
        {"one sample", 1, {1}},
        {"just short of half a window", 199, {7}},
        {"exactly half a window", 200, {50}},
        {"one window", 400, {399, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto samples = signal(row.length);
        const auto expected = wholeSignalFrames(samples);
        ASSERT_FALSE(expected.empty());
        expectBitIdentical(incrementalFrames(samples, row.pieces), expected);
    }
}

TEST(SortformerMelFramer, OneSecondYields99FramesBeforeTheFlushAnd101After) {
    const auto samples = signal(16000);
    SortformerMelFramer framer;
    std::vector<float> frames;
    for (std::size_t at = 0; at < samples.size(); at += 160) {
        framer.append(std::span<const float>(samples).subspan(at, 160), frames);
        // A frame appears as soon as the half window after its centre has arrived.
        const auto received = static_cast<std::int64_t>(at + 160);
        // Worked example: after 320 samples, (320 - 200) / 160 + 1 = 1 frame. After 16000 samples,
        // 15800 / 160 + 1 = 99 frames.
        const std::int64_t expectedFrames = received < 200 ? 0 : (received - 200) / 160 + 1;
        ASSERT_EQ(framer.framesEmitted(), expectedFrames);
    }
    EXPECT_EQ(frames.size(), 99u * 128u);
    // The frames centred at 15840 and 16000 lack 200 samples after their centres, so only flush()
    // emits them. That gives 1 + 16000 / 160 = 101 frames.
    framer.flush(frames);
    EXPECT_EQ(frames.size(), 101u * 128u);
    expectBitIdentical(frames, wholeSignalFrames(samples));
}

TEST(SortformerMelFramer, AfterTheFlushAudioIsIgnoredUntilAReset) {
    SortformerMelFramer framer;
    std::vector<float> frames;
    framer.flush(frames);  // nothing received: nothing to frame
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(framer.isExhausted());
    framer.append(signal(1000), frames);
    EXPECT_TRUE(frames.empty());
    // The counter stays at zero, so the audio sent after the flush was dropped, not buffered.
    EXPECT_EQ(framer.realSamplesReceived(), 0);

    framer.reset();
    const auto samples = signal(1000);
    framer.append(samples, frames);
    framer.flush(frames);
    // The result must still equal the reference, so the first flush emits the tail exactly once.
    framer.flush(frames);  // a second flush adds nothing
    expectBitIdentical(frames, wholeSignalFrames(samples));
}

// The stream is 160000 samples in appends of 320. After every append the buffer must stay under
// 456 samples, so its size does not grow with the length of the stream.
TEST(SortformerMelFramer, TheBufferHoldsOnlySamplesOfFramesToCome) {
    SortformerMelFramer framer;
    std::vector<float> frames;
    const auto samples = signal(160 * 1000);
    for (std::size_t at = 0; at < samples.size(); at += 320) {
        framer.append(std::span<const float>(samples).subspan(at, 320), frames);
        ASSERT_LT(framer.bufferedSamples(), 256u + 200u);
    }
}
