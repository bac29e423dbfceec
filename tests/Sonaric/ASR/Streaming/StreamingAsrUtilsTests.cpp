/*
 * Tests for the streaming ASR helpers: appending audio to a flat sample vector, where 16 kHz mono
 * buffers pass through unchanged and other formats are converted, and clearing the shared
 * recognition state. They also cover flushing the leftover tail as one zero-padded chunk, both
 * with and without a mutex guarding the buffer, and decoding token ids through a Tokenizer. Every
 * test builds its own local vectors and buffers, so no state carries from one test to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrUtils.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {
namespace {

using platform::AudioCommonFormat;
using platform::AudioFormat;
using platform::AudioPCMBuffer;

// Every channel gets the same low-amplitude sine, so the passthrough check can compare exact
// sample values. The frame length is set to the full capacity so all frames count as filled.
std::unique_ptr<AudioPCMBuffer> makeBuffer(double rate, std::uint32_t channels, std::uint32_t frames) {
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(rate, channels), frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData()[c][i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    return buffer;
}

TEST(StreamingAsrUtils, AppendsMatchingAudioUnchangedAndConvertsOtherFormats) {
    AudioConverter converter;
    std::vector<float> samples = {9.0f};
    auto native = makeBuffer(16000, 1, 320);
    // A 16 kHz mono buffer is appended as is after the existing 9.0 sentinel: 1 + 320 = 321
    // samples, with the sentinel still first.
    StreamingAsrUtils::appendAudio(*native, converter, samples);
    ASSERT_EQ(samples.size(), 321u);
    EXPECT_EQ(samples[0], 9.0f);
    for (std::uint32_t i = 0; i < 320; ++i) ASSERT_EQ(samples[i + 1], native->floatChannelData()[0][i]);

    std::vector<float> converted;
    // 4,800 frames at 48 kHz stereo are 0.1 s. At 16 kHz mono that is 4,800 / 3 = 1,600 samples,
    // and the ±2 tolerance leaves room for resampler edge frames.
    StreamingAsrUtils::appendAudio(*makeBuffer(48000, 2, 4800), converter, converted);
    EXPECT_NEAR(static_cast<double>(converted.size()), 1600.0, 2.0);
}

TEST(StreamingAsrUtils, ResetEmptiesSharedState) {
    std::vector<float> audio = {1, 2};
    std::vector<std::int64_t> ids = {3};
    std::int64_t chunks = 7;
    // All three arguments are cleared in place: the audio and token id vectors empty, and the
    // chunk counter goes from 7 back to 0.
    StreamingAsrUtils::resetSharedState(audio, ids, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);
}

// One tail scenario: how many samples are buffered, the chunk size passed in, and whether the
// callback is expected to run.
struct TailCase {
    std::size_t buffered;
    std::int64_t chunk;
    bool ran;
};

TEST(StreamingAsrUtils, RunsTheTailAsOnePaddedChunk) {
    // 1,000 buffered samples give one 2,560-sample call with 1,560 zeros after them. From 3,000
    // samples the single call carries the first 2,560, and the buffer still ends empty. An empty
    // buffer makes no call and returns false, and 1 sample with a chunk of 1 fits exactly with no
    // padding.
    for (const TailCase& c :
         {TailCase{1000, 2560, true}, TailCase{3000, 2560, true}, TailCase{0, 2560, false}, TailCase{1, 1, true}}) {
        std::vector<float> audio(c.buffered);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
        std::vector<std::vector<float>> calls;
        const bool ran = StreamingAsrUtils::processRemainingAudio(
            audio, c.chunk, [&](std::span<const float> chunk) { calls.emplace_back(chunk.begin(), chunk.end()); });
        EXPECT_EQ(ran, c.ran);
        // The buffer ends empty whether or not the callback ran.
        EXPECT_TRUE(audio.empty());
        ASSERT_EQ(calls.size(), c.ran ? 1u : 0u);
        if (!c.ran) continue;
        ASSERT_EQ(calls[0].size(), static_cast<std::size_t>(c.chunk));
        for (std::size_t i = 0; i < calls[0].size(); ++i)
            ASSERT_EQ(calls[0][i], i < c.buffered ? static_cast<float>(i + 1) : 0.0f) << i;
    }
}

// When the callback throws, the exception reaches the caller and the buffer is left holding the
// padded chunk: 100 ones followed by 156 zeros, 256 in all.
TEST(StreamingAsrUtils, FailedTailKeepsThePaddedBufferAndBadChunkIsRefused) {
    std::vector<float> audio(100, 1.0f);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     audio, 256, [](std::span<const float>) { throw std::runtime_error("encoder failed"); }),
                 std::runtime_error);
    ASSERT_EQ(audio.size(), 256u);
    EXPECT_EQ(audio[99], 1.0f);
    EXPECT_EQ(audio[100], 0.0f);

    bool called = false;
    // A chunk size of 0 or −5 is refused with Error before the callback is reached, and the 256
    // samples from the failed run stay as they were.
    for (std::int64_t chunk : {0, -5})
        EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(audio, chunk, [&](auto) { called = true; }), Error);
    EXPECT_FALSE(called);
    EXPECT_EQ(audio.size(), 256u);
}

// In the mutex overload the callback locks the same mutex and finds the buffer empty. So the tail
// was taken out under the lock, and the lock is released while the chunk runs; otherwise the
// callback's lock_guard could not be taken.
TEST(StreamingAsrUtils, ASharedTailLeavesAudioAppendedMeanwhileBuffered) {
    std::mutex mutex;
    std::vector<float> audio(100, 1.0f);
    // The chunk "waits" while another caller appends under the lock.
    auto appendDuringTheChunk = [&](bool fail) {
        return [&, fail](std::span<const float> chunk) {
            EXPECT_EQ(chunk.size(), 256u);
            std::lock_guard lock(mutex);
            EXPECT_TRUE(audio.empty());
            audio.insert(audio.end(), 3, 2.0f);
            if (fail) throw std::runtime_error("encoder failed");
        };
    };
    // After the failure the 256-sample padded tail goes back in front of the 3 samples appended
    // meanwhile: 256 + 3 = 259. Index 256 is the first new sample.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(mutex, audio, 256, appendDuringTheChunk(true)),
                 std::runtime_error);
    // The padded tail back in front of the new audio.
    ASSERT_EQ(audio.size(), 259u);
    EXPECT_EQ(audio[99], 1.0f);
    EXPECT_EQ(audio[100], 0.0f);
    EXPECT_EQ(audio[256], 2.0f);

    audio.assign(100, 1.0f);
    // On success the tail is gone and only the 3 samples appended during the chunk remain
    // buffered.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(mutex, audio, 256, appendDuringTheChunk(false)));
    EXPECT_EQ(audio, std::vector<float>(3, 2.0f));
}

TEST(StreamingAsrUtils, DecodesLikeTheTokenizer) {
    Tokenizer tokenizer({{"1", "▁hello"}, {"2", "▁world"}});
    const std::vector<std::int64_t> ids = {1, 5, 2};
    // Id 5 has no entry and is skipped. The word markers become spaces between the two words, and
    // the leading one is trimmed.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(ids, tokenizer), "hello world");
}

}  // namespace
}  // namespace sonaric
