/*
 * Tests the converter's pull-style convert call, in which each call fills a caller's output buffer
 * and asks a callback for input blocks; the callback answers with a status (haveData, noDataNow,
 * endOfStream) and a buffer or null. The helpers build filled mono buffers and sine or
 * sine-plus-noise signals, and runChannels streams a whole signal through one converter with a
 * chosen input block size and output capacity, so that runs with different splits can be compared.
 * The tests check that the output length is exactly ceil(frames × outRate / inRate), and that the
 * output matches a reference resampler and is band limited. They also check channel averaging and
 * sample type conversion, the sequence of statuses across calls and reset, and errors for buffers
 * whose formats do not match the converter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFormatConverter.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/AudioFixtures/ReferenceResampler.hpp"

using namespace platform;
using Status = AudioFormatConverter::OutputStatus;
using Input = AudioFormatConverter::InputStatus;

namespace {

// Capacity and frame length both equal the sample count, so the buffer holds exactly `samples` and
// nothing more.
std::unique_ptr<AudioPCMBuffer> monoBuffer(double rate, const std::vector<float>& samples) {
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(rate, 1), static_cast<std::uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    // Standard formats are Float32 deinterleaved, so plane 0 is the whole single channel.
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return buffer;
}

// Sample i is sin(2π·f·(i + offset)/rate), so `offset` shifts the phase by a fraction of a frame;
// for example, rate 16000, f 4000 and offset 0 give roughly 0, 1, 0, -1.
std::vector<float> sine(std::size_t n, double rate, double frequency, double offset = 0.0) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(std::sin(2.0 * M_PI * frequency * (static_cast<double>(i) + offset) / rate));
    return s;
}

// Runs a whole stream through `converter`: the input in blocks of `inputBlock` frames refilled into
// one buffer (as callers do), the output pulled in buffers of `outputCapacity` frames. `samples`
// holds the input's channels one after the other. Returns every output channel, one after the other.
std::vector<std::vector<float>> runChannels(AudioFormatConverter& converter,
                                            const std::vector<std::vector<float>>& samples, std::size_t inputBlock,
                                            std::uint32_t outputCapacity) {
    // The frame count is taken from the first channel, so every channel must be as long and
    // `samples` must not be empty.
    const std::size_t frames = samples[0].size();
    std::size_t next = 0;
    // This one buffer is reused for every request, so each refill overwrites the block that was
    // handed over before.
    auto block = AudioPCMBuffer::make(converter.inputFormat(), static_cast<std::uint32_t>(inputBlock));
    std::vector<std::vector<float>> result(converter.outputFormat().channelCount());
    auto output = AudioPCMBuffer::make(converter.outputFormat(), outputCapacity);
    // The guard caps the run at a million convert calls, so a converter that never reports the end
    // cannot hang the test.
    for (int guard = 0; guard < 1000000; ++guard) {
        std::exception_ptr error;
        // The requested frame count is ignored: each request gets up to `inputBlock` frames,
        // whatever the converter asked for.
        const auto status = converter.convert(*output, error, [&](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
            // An empty stream reaches this on the first request and ends at once with no buffer.
            if (next >= frames) {
                s = Input::endOfStream;
                return nullptr;
            }
            // Only the last block is shorter; for example, 2500 frames in blocks of 1000 go as
            // 1000, 1000 and 500.
            const std::size_t n = std::min(inputBlock, frames - next);
            block->setFrameLength(static_cast<std::uint32_t>(n));
            for (std::size_t c = 0; c < samples.size(); ++c)
                std::copy_n(samples[c].begin() + static_cast<std::ptrdiff_t>(next), n, block->floatChannelData()[c]);
            next += n;
            s = Input::haveData;
            return block.get();
        });
        EXPECT_NE(status, Status::error);
        // After an error the frames gathered so far are returned, so the callers' length checks
        // fail as well.
        if (status == Status::error) break;
        // Frames are appended before the status is checked, because the call that reports the end
        // can still carry output.
        for (std::size_t c = 0; c < result.size(); ++c)
            result[c].insert(result[c].end(), output->floatChannelData()[c],
                             output->floatChannelData()[c] + output->frameLength());
        if (status == Status::endOfStream) break;
    }
    return result;
}

// The single-channel form of runChannels, which returns only channel 0.
std::vector<float> runStream(AudioFormatConverter& converter, const std::vector<float>& samples, std::size_t inputBlock,
                             std::uint32_t outputCapacity) {
    return runChannels(converter, {samples}, inputBlock, outputCapacity)[0];
}

// One conversion call whose input block hands over `input` once and then ends the stream.
Status convertOnce(AudioFormatConverter& converter, const AudioPCMBuffer& input, AudioPCMBuffer& output) {
    // std::exchange returns the old flag and sets it, so the buffer is handed over on the first
    // request only; every later request gets null with endOfStream.
    bool given = false;
    std::exception_ptr error;
    return converter.convert(output, error, [&](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
        s = given ? Input::endOfStream : Input::haveData;
        return std::exchange(given, true) ? nullptr : &input;
    });
}

// The signal for comparisons: a sine and noise together, so that every band is exercised.
std::vector<float> testSignal(std::size_t frames, double rate, std::uint32_t seed) {
    // The 440 Hz tone is added at half amplitude, sample by sample, on top of the fixture's noise.
    auto signal = sonaric::testing::noise(frames, 1, seed, 0.4f);
    const auto tone = sine(frames, rate, 440.0);
    for (std::size_t i = 0; i < frames; ++i) signal[i] += 0.5f * tone[i];
    return signal;
}

}  // namespace

// For every case the output length must be exact whatever the split, and every split must agree
// with the first one to within 1e-5.
TEST(AudioFormatConverterTest, OutputLengthIsExactAndIndependentOfBufferSizes) {
    struct Case {
        double in;
        double out;
        std::size_t frames;
    };
    // The cases cover downsampling, upsampling, equal rates, a non-integer rate, a single frame
    // and an empty stream.
    const Case cases[] = {{44100, 16000, 44100 * 2 + 17}, {48000, 16000, 48001}, {8000, 16000, 8001},
                          {16000, 16000, 1234},           {22050, 16000, 1},     {44100, 16000, 0},
                          {11025.5, 16000, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ", " + std::to_string(c.frames));
        // For example, 48001 frames from 48000 to 16000 Hz give ceil(16000.33) = 16001, and 1
        // frame from 22050 Hz gives ceil(0.73) = 1.
        const auto expected = static_cast<std::size_t>(std::ceil(static_cast<double>(c.frames) * c.out / c.in));
        const auto samples = sine(c.frames, c.in, 300.0);
        std::vector<float> reference;
        // The splits are the whole stream in one block with room for all the output plus one
        // frame, large blocks into 1024 frames, 1000-frame blocks into 7 frames, and single frames
        // into 4096.
        for (auto [block, capacity] : std::vector<std::pair<std::size_t, std::uint32_t>>{
                 {c.frames + 1, static_cast<std::uint32_t>(expected + 1)}, {16384, 1024}, {1000, 7}, {1, 4096}}) {
            auto converter =
                AudioFormatConverter::make(*AudioFormat::standard(c.in, 1), *AudioFormat::standard(c.out, 1));
            const auto result = runStream(*converter, samples, block, capacity);
            ASSERT_EQ(result.size(), expected) << "block " << block << ", capacity " << capacity;
            // The first split becomes the reference; with zero frames it stays empty, so each
            // split just reassigns it.
            if (reference.empty()) {
                reference = result;
            } else {
                // Splitting the stream differently changes nothing but rounding.
                for (std::size_t i = 0; i < expected; ++i) ASSERT_NEAR(result[i], reference[i], 1e-5) << i;
            }
        }
    }
}

TEST(AudioFormatConverterTest, ResamplingIsBandLimitedAndHasNoDelay) {
    for (const double inRate : {44100.0, 48000.0, 8000.0, 22050.0}) {
        SCOPED_TRACE(inRate);
        auto converter =
            AudioFormatConverter::make(*AudioFormat::standard(inRate, 1), *AudioFormat::standard(16000.0, 1));
        // Each run is one second of input, since the frame count equals the rate.
        const auto result = runStream(*converter, sine(static_cast<std::size_t>(inRate), inRate, 440.0), 16384, 4096);
        // The ideal tone is sampled from time zero at the output rate, so any delay in the
        // converter shows up as a phase error.
        const auto ideal = sine(result.size(), 16000.0, 440.0);
        double worst = 0.0;
        // 200 samples are skipped at each end, where the stream's start and stop disturb the
        // filter.
        for (std::size_t i = 200; i + 200 < result.size(); ++i)
            worst = std::max(worst, std::fabs(double(result[i]) - ideal[i]));
        EXPECT_LT(worst, 1e-3);
        // A tone above the new Nyquist frequency is removed, not folded back.
        auto again = AudioFormatConverter::make(*AudioFormat::standard(inRate, 1), *AudioFormat::standard(16000.0, 1));
        // A 10 kHz tone only exists in inputs whose Nyquist frequency is above it, so the 8000 Hz
        // input is skipped.
        if (inRate > 20000.0) {
            const auto alias = runStream(*again, sine(static_cast<std::size_t>(inRate), inRate, 10000.0), 16384, 4096);
            double energy = 0.0;
            for (std::size_t i = 200; i + 200 < alias.size(); ++i) energy += double(alias[i]) * alias[i];
            // This is the RMS over the kept samples, divided by the full output length.
            EXPECT_LT(std::sqrt(energy / alias.size()), 1e-2);
        }
    }
}

// Stereo output is compared, sample by sample and at both ends, with the reference resampler, for
// every split.
TEST(AudioFormatConverterTest, WholeOutputIsTheBandLimitedResamplingEndsIncluded) {
    struct Case {
        double in;
        double out;
        std::size_t frames;
        double tolerance;
    };
    // 11,025.5 Hz has too many phases for a table: its coefficients are interpolated.
    const Case cases[] = {{44100, 16000, 3001, 2e-5}, {48000, 16000, 2999, 2e-5},  {22050, 16000, 1501, 2e-5},
                          {8000, 16000, 777, 2e-5},   {16000, 44100, 640, 2e-5},   {44100, 16000, 1, 2e-5},
                          {48000, 16000, 2, 2e-5},    {11025.5, 16000, 1200, 1e-4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ", " + std::to_string(c.frames));
        // A different seed for each channel makes a swapped or mixed channel show up as a
        // mismatch.
        const auto left = testSignal(c.frames, c.in, 3);
        const auto right = testSignal(c.frames, c.in, 4);
        const auto resampler = sonaric::testing::converterReference(c.in, c.out);
        const auto expectedLeft = resampler.resample(left);
        const auto expectedRight = resampler.resample(right);
        // The first split passes the whole input as one block into an output exactly as long as
        // the expected result.
        for (auto [block, capacity] : std::vector<std::pair<std::size_t, std::uint32_t>>{
                 {c.frames, static_cast<std::uint32_t>(expectedLeft.size())}, {1000, 7}, {1, 4096}, {333, 1024}}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", capacity " + std::to_string(capacity));
            auto converter =
                AudioFormatConverter::make(*AudioFormat::standard(c.in, 2), *AudioFormat::standard(c.out, 2));
            // Stereo in and stereo out keeps the channels separate, so nothing is averaged.
            const auto result = runChannels(*converter, {left, right}, block, capacity);
            ASSERT_EQ(result[0].size(), expectedLeft.size());
            ASSERT_EQ(result[1].size(), expectedRight.size());
            for (std::size_t i = 0; i < expectedLeft.size(); ++i) {
                ASSERT_NEAR(result[0][i], expectedLeft[i], c.tolerance) << i;
                ASSERT_NEAR(result[1][i], expectedRight[i], c.tolerance) << i;
            }
        }
    }
    // Into 16-bit samples, many thousand frames in one output buffer: each is the reference rounded.
    const auto signal = testSignal(22050, 44100.0, 5);
    const auto expected = sonaric::testing::converterReference(44100.0, 16000.0).resample(signal);
    // A 16-bit, 16 kHz mono output format with the interleaved flag false.
    const auto int16 = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000.0, 1, false);
    auto converter = AudioFormatConverter::make(*AudioFormat::standard(44100.0, 1), int16);
    auto input = monoBuffer(44100.0, signal);
    // 22050 frames at 44100 Hz give 8000 output frames, which all fit in 9000, so the one call can
    // reach the end.
    auto output = AudioPCMBuffer::make(int16, 9000);
    const auto status = convertOnce(*converter, *input, *output);
    EXPECT_EQ(status, Status::endOfStream);
    ASSERT_EQ(output->frameLength(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(output->int16ChannelData()[0][i], expected[i] * 32768.0, 0.5 + 2e-5 * 32768.0) << i;
}

// Checks the passband and the stopband when going to 16 kHz: gain within 0.05 dB through 7 kHz,
// and at least 60 dB of rejection from 8 kHz up.
TEST(AudioFormatConverterTest, FilterIsFlatTo7kHzAndRejects8kHzAndAboveWhenGoingTo16kHz) {
    struct Case {
        double frequency;
        bool passes;
    };
    // Every tone, 20 kHz included, lies below the Nyquist frequency of both input rates, so it is
    // present in the input.
    const Case cases[] = {{1000, true},  {5000, true},  {7000, true},   {8000, false},
                          {8200, false}, {9000, false}, {12000, false}, {20000, false}};
    for (const double inRate : {44100.0, 48000.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(inRate) + " Hz, a tone at " + std::to_string(c.frequency));
            auto converter =
                AudioFormatConverter::make(*AudioFormat::standard(inRate, 1), *AudioFormat::standard(16000.0, 1));
            const auto result =
                runStream(*converter, sine(static_cast<std::size_t>(inRate), inRate, c.frequency), 16384, 4096);
            // Steady state only: away from the ends, where the tone starts and stops.
            double power = 0.0;
            std::size_t count = 0;
            for (std::size_t i = 200; i + 200 < result.size(); ++i, ++count) power += double(result[i]) * result[i];
            // A sine of amplitude A has mean power A²/2, so the square root of twice the mean is
            // A; for example, A = 0.001 gives −60 dB.
            const double gainDb = 20.0 * std::log10(std::sqrt(2.0 * power / static_cast<double>(count)));
            if (c.passes) {
                EXPECT_NEAR(gainDb, 0.0, 0.05);
            } else {
                EXPECT_LT(gainDb, -60.0);
            }
        }
    }
}

// Interleaved 16-bit stereo is averaged into float mono, with each sample scaled by 1/32768.
TEST(AudioFormatConverterTest, ChannelsAreAveragedToMonoAndSampleTypesConverted) {
    const auto in = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000.0, 2, true);
    auto buffer = AudioPCMBuffer::make(in, 3);
    buffer->setFrameLength(3);
    // Frame pairs (16384, −16384), (32767, 32767) and (−32768, 0) average to 0, 32767/32768 and
    // −0.5.
    const std::int16_t values[] = {16384, -16384, 32767, 32767, -32768, 0};
    std::copy(std::begin(values), std::end(values), buffer->int16ChannelData()[0]);
    auto converter = AudioFormatConverter::make(in, *AudioFormat::standard(16000.0, 1));
    // The capacity is larger than the three frames, so the checked length comes from the input and
    // not from the buffer.
    auto output = AudioPCMBuffer::make(converter->outputFormat(), 8);
    const auto status = convertOnce(*converter, *buffer, *output);
    EXPECT_EQ(status, Status::endOfStream);
    ASSERT_EQ(output->frameLength(), 3u);
    EXPECT_EQ(output->floatChannelData()[0][0], 0.0f);
    EXPECT_EQ(output->floatChannelData()[0][1], 32767.0f / 32768.0f);
    EXPECT_EQ(output->floatChannelData()[0][2], -0.5f);

    // And back: float to interleaved int16 stereo, clamped, the second channel silent.
    const auto stereo16 = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000.0, 2, true);
    auto widen = AudioFormatConverter::make(*AudioFormat::standard(16000.0, 1), stereo16);
    // 0.5 maps to 16384, while 2.0 and −3.0 lie out of range and clamp to 32767 and −32768.
    auto source = monoBuffer(16000.0, {0.5f, 2.0f, -3.0f});
    auto wide = AudioPCMBuffer::make(stereo16, 3);
    convertOnce(*widen, *source, *wide);
    ASSERT_EQ(wide->frameLength(), 3u);
    // The output is interleaved, so the left samples sit at even indices and out[1] is frame 0's
    // second channel.
    const std::int16_t* out = wide->int16ChannelData()[0];
    EXPECT_EQ(out[0], 16384);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[4], -32768);
}

// At equal rates this walks through every output status: data, input ran dry, end, staying ended,
// then reset.
TEST(AudioFormatConverterTest, StatusesFollowTheInputBlock) {
    auto converter = AudioFormatConverter::make(*AudioFormat::standard(16000.0, 1), *AudioFormat::standard(16000.0, 1));
    auto output = AudioPCMBuffer::make(converter->outputFormat(), 10);
    auto input = monoBuffer(16000.0, {1, 2, 3, 4});
    std::exception_ptr error;
    int calls = 0;
    // The first request gets four frames and the next gets noDataNow, so the call returns what it
    // has with haveData.
    auto status = converter->convert(*output, error, [&](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
        if (calls++ == 0) {
            s = Input::haveData;
            return input.get();
        }
        s = Input::noDataNow;
        return nullptr;
    });
    EXPECT_EQ(status, Status::haveData);
    EXPECT_EQ(output->frameLength(), 4u);
    // With nothing buffered and no new input, the call reports inputRanDry and leaves the output
    // empty.
    status = converter->convert(*output, error, [&](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
        s = Input::noDataNow;
        return nullptr;
    });
    EXPECT_EQ(status, Status::inputRanDry);
    EXPECT_EQ(output->frameLength(), 0u);
    const auto endNow = [](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
        s = Input::endOfStream;
        return nullptr;
    };
    EXPECT_EQ(converter->convert(*output, error, endNow), Status::endOfStream);
    // Once ended, the converter stays ended without asking for input again.
    EXPECT_EQ(converter->convert(*output, error,
                                 [](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
                                     ADD_FAILURE() << "input requested after the end";
                                     s = Input::endOfStream;
                                     return nullptr;
                                 }),
              Status::endOfStream);
    // The call after the end writes no frames.
    EXPECT_EQ(output->frameLength(), 0u);
    // Reset clears the ended state, so the same four frames come out of the one call that also
    // sees the end.
    converter->reset();
    calls = 0;
    status = converter->convert(*output, error, [&](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
        s = calls++ == 0 ? Input::haveData : Input::endOfStream;
        return s == Input::haveData ? input.get() : nullptr;
    });
    EXPECT_EQ(status, Status::endOfStream);
    EXPECT_EQ(output->frameLength(), 4u);
}

TEST(AudioFormatConverterTest, MisusedBuffersAreReportedAsErrors) {
    auto converter = AudioFormatConverter::make(*AudioFormat::standard(44100.0, 1), *AudioFormat::standard(16000.0, 1));
    // This output buffer is at the input rate of 44100 Hz rather than the converter's 16000 Hz
    // output rate.
    auto wrongOutput = AudioPCMBuffer::make(*AudioFormat::standard(44100.0, 1), 10);
    std::exception_ptr error;
    const auto never = [](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
        s = Input::endOfStream;
        return nullptr;
    };
    EXPECT_EQ(converter->convert(*wrongOutput, error, never), Status::error);
    ASSERT_TRUE(error);
    EXPECT_TRUE(chainContains(error, ErrorDomain::audio, AudioErrorCode::invalidParameter));

    auto output = AudioPCMBuffer::make(converter->outputFormat(), 10);
    // The input block's rate of 48000 Hz does not match the converter's 44100 Hz input format.
    auto foreign = monoBuffer(48000.0, {1, 2, 3});
    EXPECT_EQ(converter->convert(*output, error,
                                 [&](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
                                     s = Input::haveData;
                                     return foreign.get();
                                 }),
              Status::error);
    EXPECT_TRUE(chainContains(error, ErrorDomain::audio, AudioErrorCode::invalidParameter));
    // After a reset, a haveData answer with a null buffer is also an error.
    converter->reset();
    EXPECT_EQ(converter->convert(*output, error,
                                 [](std::uint32_t, Input& s) -> const AudioPCMBuffer* {
                                     s = Input::haveData;
                                     return nullptr;
                                 }),
              Status::error);
}
