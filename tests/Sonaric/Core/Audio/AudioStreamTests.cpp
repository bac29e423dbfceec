/*
 * Exercises AudioStream, which gathers written samples into chunks of a fixed sample count and
 * hands them out in one of two ways: to a bound callback, synchronously during the write or on a
 * task of a given priority, or to a caller who pulls them with readChunkIfAvailable or
 * withChunkIfAvailable. The tests pin down how durations become sample counts and which settings
 * are refused. They also cover how skip, startup strategy and chunking strategy decide where each
 * chunk begins, how time stamps on writes insert silence or overwrite stored samples, and how the
 * capacity drops the oldest samples. Further tests feed platform PCM and sample buffers converted
 * to the stream's mono float format, and run consumers on other threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <numeric>
#include <thread>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/AudioSampleBuffer.hpp"
#include "Sonaric/Core/Audio/AudioConverterError.hpp"
#include "Sonaric/Core/Audio/AudioStream.hpp"
#include "tests/Support/AudioFixtures/ReferenceResampler.hpp"

using namespace sonaric;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// first, first + 1, ... as floats: a chunk's values tell which samples it holds.
std::vector<float> ramp(std::size_t count, float first = 0.0f) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// Parallel records of pushed chunks: chunks[i] was delivered with start time starts[i].
struct Delivered {
    std::vector<std::vector<float>> chunks;
    std::vector<double> starts;
};

// The callback holds `into` by reference, so the Delivered must outlive the binding or be unbound
// first.
void collect(AudioStream& stream, Delivered& into) {
    stream.bind([&into](std::vector<float> chunk, double start) {
        into.chunks.push_back(std::move(chunk));
        into.starts.push_back(start);
    });
}

// Builds a fixed-skip stream with a start time of 0 and returns which refusal it throws. If
// construction succeeds, the test is marked failed and an arbitrary case is returned, only to
// satisfy the return type.
AudioStreamError::Case constructionError(double duration, std::optional<double> skip, double rate,
                                         std::optional<double> capacity) {
    try {
        AudioStream(duration, skip, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, rate, capacity);
    } catch (const AudioStreamError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "constructed";
    return AudioStreamError::Case::bufferTooSmall;
}

}  // namespace

TEST(AudioStreamTest, SizesAndRefusals) {
    // One second at 16 kHz is 16,000 samples and a quarter second is 4,000, leaving 12,000 shared
    // between consecutive chunks, 0.75 of a chunk.
    const AudioStream stream(1.0, 0.25, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000.0);
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 4000);
    EXPECT_EQ(stream.overlapSize(), 12000);
    EXPECT_EQ(stream.chunkOverlap(), 0.75);
    EXPECT_EQ(stream.chunkingStrategy(), Chunking::useMostRecent);
    EXPECT_EQ(stream.sampleRate(), 16000.0);
    EXPECT_FALSE(stream.isBound());
    EXPECT_FALSE(stream.hasNewChunk());
    EXPECT_EQ(AudioStream::queueLabel, "Sonaric.AudioStream.queue");
    // Halves round away from zero: 2.5 samples are 3.
    EXPECT_EQ(AudioStream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 5.0).chunkSize(), 3);

    using Case = AudioStreamError::Case;
    // 0.00001 s at 16 kHz is 0.16 of a sample, which rounds to zero samples and is refused.
    EXPECT_EQ(constructionError(0.00001, std::nullopt, 16000.0, std::nullopt), Case::invalidChunkDuration);
    EXPECT_EQ(constructionError(std::nan(""), std::nullopt, 16000.0, std::nullopt), Case::invalidChunkDuration);
    // A skip longer than the chunk is refused, as is one that rounds to zero samples below.
    EXPECT_EQ(constructionError(1.0, 1.5, 16000.0, std::nullopt), Case::invalidChunkSkip);
    EXPECT_EQ(constructionError(1.0, 0.00001, 16000.0, std::nullopt), Case::invalidChunkSkip);
    // A capacity of 0.9 s cannot hold even one 1 s chunk.
    EXPECT_EQ(constructionError(1.0, std::nullopt, 16000.0, 0.9), Case::bufferTooSmall);
    // Duration, skip and capacity are all invalid here; only the duration's case is reported.
    EXPECT_EQ(constructionError(0.00001, 2.0, 16000.0, 0.0), Case::invalidChunkDuration);  // tested in order
    EXPECT_STREQ(AudioStreamError(Case::invalidChunkDuration).what(),
                 "The operation couldn\u2019t be completed. (Sonaric.AudioStreamError error 2.)");
}

TEST(AudioStreamTest, FixedSkipDeliversEveryChunkDuringTheWrite) {
    // No skip given: the next chunk begins where the previous one ended, so chunks do not overlap
    // in this test.
    AudioStream stream(1.0, std::nullopt, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    Delivered delivered;
    collect(stream, delivered);
    // 24,000 samples complete one 16,000-sample chunk, which the bound callback receives before
    // write returns.
    stream.write(ramp(24000));
    ASSERT_EQ(delivered.chunks.size(), 1u);
    EXPECT_EQ(delivered.starts[0], 10.0);
    EXPECT_EQ(delivered.chunks[0], ramp(16000));
    // 8,000 samples stay: 8,000 more complete the next chunk, seamlessly.
    stream.write(ramp(8000, 24000.0f));
    ASSERT_EQ(delivered.chunks.size(), 2u);
    EXPECT_EQ(delivered.starts[1], 11.0);
    EXPECT_EQ(delivered.chunks[1], ramp(16000, 16000.0f));
}

TEST(AudioStreamTest, OverflowKeepsTheNewestSamples) {
    // No capacity given: the idle case below shows that 2 s, 32,000 samples, are kept.
    AudioStream stream(1.0, std::nullopt, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    Delivered delivered;
    collect(stream, delivered);
    // Of 40,000 samples, the oldest 8,000 do not fit and are dropped before chunking, so the first
    // chunk starts 8,000 samples, 0.5 s, into the block: 10.5.
    stream.write(ramp(40000));
    ASSERT_EQ(delivered.chunks.size(), 2u);
    EXPECT_EQ(delivered.starts[0], 10.5);
    EXPECT_EQ(delivered.starts[1], 11.5);
    EXPECT_EQ(delivered.chunks[0], ramp(16000, 8000.0f));
    EXPECT_EQ(delivered.chunks[1], ramp(16000, 24000.0f));
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(ramp(15999, 40000.0f));
    EXPECT_EQ(delivered.chunks.size(), 2u);  // nothing was left over

    // Without a consumer, a block far beyond the capacity keeps only its newest samples and the
    // start time moves on by what was dropped.
    AudioStream idle(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    // Only 32,000 of the 100,000 samples stay, the oldest at index 68,000, so the earliest chunk
    // starts at 68,000 / 16,000 = 4.25 s.
    idle.write(ramp(100000));
    const auto chunk = idle.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunkStartTime, (100000.0 - 32000.0) / 16000.0);
    EXPECT_EQ(chunk->chunk.front(), 68000.0f);
}

TEST(AudioStreamTest, StartSilentBeginsWithTheOverlapOfZeros) {
    // Chunk 16,000 samples, skip 8,000: the stream starts holding the 8,000-sample overlap as
    // zeros, so one skip of real samples completes the first chunk.
    AudioStream stream(1.0, 0.5, 3.0, Chunking::useFixedSkip, Startup::startSilent, 16000.0);
    EXPECT_FALSE(stream.hasNewChunk());
    // 7,999 real samples leave the chunk one short; the single sample written next completes it.
    stream.write(ramp(7999, 1.0f));
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(std::vector<float>{8000.0f});
    ASSERT_TRUE(stream.hasNewChunk());
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The leading zeros stand for the half second before the start time: 3.0 − 8,000 / 16,000 =
    // 2.5.
    EXPECT_EQ(chunk->chunkStartTime, 2.5);
    std::vector<float> expected(8000, 0.0f);
    const auto tail = ramp(8000, 1.0f);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(chunk->chunk, expected);
}

TEST(AudioStreamTest, RampUpGrowsTheFirstChunksBySkips) {
    // Chunk 4 samples, skip 2, at 4 Hz.
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 4.0);
    std::vector<AudioStream::Chunk> chunks;
    for (int block = 0; block < 3; ++block) {
        // Block n writes 1 + 2n and 2 + 2n, so the samples are numbered 1 to 6 across three
        // blocks.
        stream.write(ramp(2, 1.0f + 2.0f * static_cast<float>(block)));
        auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        chunks.push_back(*chunk);
    }
    EXPECT_EQ(chunks[0].chunk, (std::vector<float>{1, 2}));
    EXPECT_EQ(chunks[1].chunk, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(chunks[2].chunk, (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(chunks[0].chunkStartTime, 0.0);
    EXPECT_EQ(chunks[1].chunkStartTime, 0.0);
    // The third chunk drops the first skip of 2 samples, 2 / 4 Hz = 0.5 s.
    EXPECT_EQ(chunks[2].chunkStartTime, 0.5);
}

TEST(AudioStreamTest, MostRecentSkipsWhatTheConsumerMissed) {
    // Chunk 100 samples, skip 50, at 100 Hz.
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 100.0);
    stream.write(ramp(1000));  // ten seconds while nobody reads
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // With useMostRecent, the single pending chunk is the newest 100 samples, 900 to 999, starting
    // at 900 / 100 Hz = 9.0 s; earlier chunks are not offered.
    EXPECT_EQ(chunk->chunk, ramp(100, 900.0f));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.0);
    EXPECT_FALSE(stream.hasNewChunk());
    // The overlap stays: half a chunk later comes the next one, overlapping by 50 samples.
    stream.write(ramp(50, 1000.0f));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(100, 950.0f));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
}

TEST(AudioStreamTest, TimeStampsInsertSilenceOrOverwrite) {
    // Time stamps are the stream time just after a block's last sample.
    AudioStream later(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000.0);
    later.write(ramp(400, 1.0f), 0.4);     // seamless
    // Ending at 1.0 s, these 500 samples begin at 0.5 s while the stored ones end at 0.4 s; the
    // 100-sample gap becomes zeros at indices 400 to 499.
    later.write(ramp(500, 1000.0f), 1.0);  // 100 samples late
    auto chunk = later.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunkStartTime, 0.0);
    for (int i = 400; i < 500; ++i) ASSERT_EQ(chunk->chunk[i], 0.0f) << i;
    EXPECT_EQ(chunk->chunk[399], 400.0f);
    EXPECT_EQ(chunk->chunk[500], 1000.0f);

    AudioStream earlier(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000.0);
    // Without a time stamp the block continues seamlessly, ending at 0.6 s.
    earlier.write(ramp(600, 1.0f));
    // Ending at 1.0 s, these 450 samples begin at 0.55 s, so they replace stored indices 550 to
    // 599 and 550 + 450 = 1,000 samples remain.
    earlier.write(ramp(450, 5000.0f), 1.0);  // ends 50 samples before a seamless continuation would
    chunk = earlier.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[549], 550.0f);
    EXPECT_EQ(chunk->chunk[550], 5000.0f);  // the newest 50 stored samples were overwritten
    EXPECT_EQ(chunk->chunk[999], 5449.0f);

    // Overlapping further back than anything stored moves the start time back.
    AudioStream rewind(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000.0);
    rewind.write(ramp(100), 5.1);
    // 1,000 samples ending at 5.5 s begin at 4.5 s, before the stream's start, replacing
    // everything stored, so the chunk starts at 4.5 s with the first new sample.
    rewind.write(ramp(1000, 10.0f), 5.5);
    chunk = rewind.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 4.5);
    EXPECT_EQ(chunk->chunk.front(), 10.0f);
}

TEST(AudioStreamTest, AnEmptyWriteDoesNothing) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
    // 10 samples at 10 Hz complete a chunk, but no callback is bound yet, so it stays pending.
    stream.write(ramp(10));
    ASSERT_TRUE(stream.hasNewChunk());
    Delivered delivered;
    collect(stream, delivered);
    // Neither the empty block nor its time stamp delivers or drops the pending chunk, even though
    // a callback is now bound.
    stream.write(std::vector<float>{}, 99.0);
    EXPECT_TRUE(delivered.chunks.empty());
    EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStreamTest, ACallbackFailureEndsTheWriteAndAnUnbindStopsIt) {
    // Chunks of 10 samples with a capacity of 5 s, 50 samples, so all 30 samples are kept as three
    // chunks.
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0, 5.0);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        throw std::runtime_error("model failed");
    });
    // The callback's exception leaves write after the first of the three chunks.
    EXPECT_THROW(stream.write(ramp(30)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    // The first chunk was consumed; the other two wait.
    stream.unbind();
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The first chunk, samples 0 to 9, was taken before the callback threw, so the next pending
    // chunk begins at 10.
    EXPECT_EQ(chunk->chunk.front(), 10.0f);

    AudioStream unbinding(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0, 5.0);
    int seen = 0;
    unbinding.bind([&](std::vector<float>, double) {
        ++seen;
        // Unbinding inside the callback stops delivery of the remaining two chunks of this write.
        unbinding.unbind();  // from inside the callback: the stream is not locked here
    });
    unbinding.write(ramp(30));
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(unbinding.hasNewChunk());
}

TEST(AudioStreamTest, OtherCollectionsAndPulledChunks) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 4.0);
    std::deque<float> received;
    // The collection type is chosen per binding; chunks are handed over as deques even though a
    // list is written.
    stream.bind<std::deque<float>>([&](std::deque<float> chunk, double) { received = std::move(chunk); });
    stream.write(std::list<float>{1, 2, 3, 4});
    EXPECT_EQ(received, (std::deque<float>{1, 2, 3, 4}));
    stream.unbind();
    // With nothing pending, withChunkIfAvailable returns an empty result without calling the
    // closure.
    EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) {}));
    stream.write(ramp(4, 5.0f));
    const auto sum = stream.withChunkIfAvailable<std::deque<float>>([](std::deque<float> chunk, double start) {
        return std::accumulate(chunk.begin(), chunk.end(), 0.0f) + start;
    });
    ASSERT_TRUE(sum);
    // The second chunk, samples 5 to 8, starts after 4 samples at 4 Hz, 1.0 s, which the closure
    // adds to the sum.
    EXPECT_EQ(*sum, 5.0f + 6 + 7 + 8 + 1.0f);
    stream.write(ramp(4));
    // The closure's exception reaches the caller, yet the chunk it was given is still consumed.
    EXPECT_THROW(stream.withChunkIfAvailable([](std::vector<float>, double) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
    EXPECT_FALSE(stream.hasNewChunk());  // consumed all the same
}

TEST(AudioStreamTest, AsynchronousCallbacksReceiveEveryChunk) {
    // Capacity 20 s, 2,000 samples, keeps all 1,000 samples written, giving ten 100-sample chunks.
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100.0, 20.0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> starts;
    // With a task priority, the callback runs on a platform task and may finish after write
    // returns, in any order; the test sorts the starts before checking them.
    stream.bind(platform::TaskPriority::high, [&](std::vector<float> chunk, double start) {
        EXPECT_EQ(chunk.size(), 100u);
        std::lock_guard lock(mutex);
        starts.push_back(start);
        changed.notify_all();
    });
    stream.write(ramp(1000));
    std::unique_lock lock(mutex);
    // Waits under the mutex the callback locks, so the predicate reads starts consistently; 30 s
    // bounds the wait if delivery fails.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() == 10; }));
    std::sort(starts.begin(), starts.end());
    for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(starts[i], i);
    lock.unlock();

    std::atomic<int> deques{0};
    // Chunks of 10 samples at 10 Hz; the 20 samples below make two chunks, counted by their total
    // length.
    AudioStream generic(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
    generic.bind<std::deque<float>>(platform::TaskPriority::low, [&](std::deque<float> chunk, double) {
        std::lock_guard guard(mutex);
        deques += static_cast<int>(chunk.size());
        changed.notify_all();
    });
    generic.write(ramp(20));
    // Relocks the mutex the second callback also locks, so its notification cannot be missed
    // between the check and the wait.
    lock.lock();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return deques.load() == 20; }));
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamsFormat) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    // 16-bit stereo at 44.1 kHz; with the last argument true, the two channels share one
    // interleaved array below.
    const auto stereo = *platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, 44100.0, 2, true);
    auto buffer = platform::AudioPCMBuffer::make(stereo, 44100);
    buffer->setFrameLength(44100);
    // 88,200 values are 44,100 frames of two channels; 8,192 / 32,768 = 0.25 of full scale.
    for (std::uint32_t i = 0; i < 88200; ++i) buffer->int16ChannelData()[0][i] = 8192;
    stream.write(*buffer);
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.size(), 16000u);
    // One second of input becomes exactly one 16,000-sample chunk; the middle sample is checked,
    // away from the resampler's edges, at the constant 0.25.
    EXPECT_NEAR(chunk->chunk[8000], 0.25f, 1e-4);
    EXPECT_FALSE(stream.hasNewChunk());

    // In the stream's own format a buffer is taken as it is, through a sample buffer too.
    auto mono = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(16000.0, 1), 16000);
    mono->setFrameLength(16000);
    std::iota(mono->floatChannelData()[0], mono->floatChannelData()[0] + 16000, 0.0f);
    // Ending at 2.0 s, this second of mono float samples follows the converted one seamlessly, so
    // its chunk starts at 1.0 s.
    stream.write(platform::AudioSampleBuffer::copying(*mono), 2.0);
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(16000));
    EXPECT_EQ(chunk->chunkStartTime, 1.0);

    // A broken sample buffer fails the write before anything is stored.
    const platform::AudioSampleBuffer broken(nullptr, 100, std::vector<std::byte>(400));
    EXPECT_THROW(stream.write(broken), AudioConverterError);
    // 15,999 samples complete no chunk, so not one sample of the failed write was stored.
    stream.write(ramp(15999));
    EXPECT_FALSE(stream.hasNewChunk());
}

TEST(AudioStreamTest, ConvertedBuffersKeepTheirEndsAtEverySeam) {
    // Stereo 16-bit capture at 44.1 kHz in 37 buffers of odd sizes. Each buffer is converted on
    // its own, so the stream is the concatenation of each buffer's band-limited resampling, ends
    // included; a seam must never carry silence in place of the buffer's last samples.
    AudioStream stream(0.25, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    Delivered delivered;
    collect(stream, delivered);
    const auto format = *platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, 44100.0, 2, true);
    const auto resampler = sonaric::testing::converterReference(44100.0, 16000.0);
    std::vector<double> expected;
    std::size_t frame = 0;
    for (std::uint32_t b = 0; b < 37; ++b) {
        // Sizes from 501 up to 3,001 frames, made odd by the final OR: block 1 gives 501 + 397 =
        // 898, then 899.
        const std::uint32_t frames = (501 + b * 397 % 2500) | 1;
        auto buffer = platform::AudioPCMBuffer::make(format, frames);
        buffer->setFrameLength(frames);
        std::vector<float> mix(frames);
        for (std::uint32_t i = 0; i < frames; ++i, ++frame) {
            const double t = static_cast<double>(frame) / 44100.0;
            // Each channel is 0.5 ± 0.2 of full scale, so the mix stays between 0.3 and 0.7, and
            // any silence at a seam shows below 0.1.
            const auto left =
                static_cast<std::int16_t>(std::lround(32768.0 * (0.5 + 0.2 * std::sin(2 * M_PI * 300 * t))));
            const auto right =
                static_cast<std::int16_t>(std::lround(32768.0 * (0.5 + 0.2 * std::sin(2 * M_PI * 450 * t))));
            buffer->int16ChannelData()[0][2 * i] = left;
            buffer->int16ChannelData()[0][2 * i + 1] = right;
            // The expected mono signal is the average of the two channels, each scaled by
            // 1/32,768, then resampled per buffer like the stream.
            mix[i] =
                (static_cast<float>(left) * (1.0f / 32768.0f) + static_cast<float>(right) * (1.0f / 32768.0f)) * 0.5f;
        }
        const auto converted = resampler.resample(mix);
        expected.insert(expected.end(), converted.begin(), converted.end());
        stream.write(*buffer);
    }
    ASSERT_GE(delivered.chunks.size(), 5u);
    std::size_t index = 0;
    for (const auto& chunk : delivered.chunks) {
        ASSERT_EQ(chunk.size(), 4000u);
        for (const float sample : chunk) {
            ASSERT_LT(index, expected.size());
            // The signal never comes near zero, even where a buffer's edge halves it.
            ASSERT_GT(sample, 0.1f) << "output " << index;
            ASSERT_NEAR(sample, expected[index], 2e-5) << "output " << index;
            ++index;
        }
    }
}

TEST(AudioStreamTest, AWriterAndAConsumerOnDifferentThreads) {
    // Chunks of 100 samples every 50 at 1 kHz, with a capacity of 1,000 samples.
    AudioStream stream(0.1, 0.05, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000.0, 1000.0);
    std::atomic<bool> done{false};
    std::vector<AudioStream::Chunk> chunks;
    std::thread consumer([&] {
        for (;;) {
            // The flag is read before draining, so the pass that sees it set drains everything
            // written before it was set.
            const bool finished = done.load();
            while (auto chunk = stream.readChunkIfAvailable()) chunks.push_back(std::move(*chunk));
            if (finished) break;
            std::this_thread::yield();
        }
    });
    for (int block = 0; block < 200; ++block) stream.write(ramp(10, 10.0f * static_cast<float>(block)));
    done = true;
    consumer.join();
    // 2,000 samples, chunks of 100 every 50: 39 chunks, each continuing the last.
    ASSERT_EQ(chunks.size(), 39u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].chunk.front(), 50.0f * static_cast<float>(i));
        EXPECT_EQ(chunks[i].chunk.back(), 50.0f * static_cast<float>(i) + 99.0f);
    }
}
