/*
 * Tests AudioConverter, which turns PCM buffers, sample buffers, float arrays and files into mono
 * float samples at a target rate, 16 kHz unless one is given. Array and file conversions are
 * compared with a ReferenceResampler or with each other. Float buffers of more than two channels
 * take a manual path that averages the channels and interpolates linearly, checked here to the
 * exact bit. Files are read in chunks yet must equal the array conversion of their whole mono mix,
 * and a prefix read must equal the start of that whole-file result. Converter failures are checked
 * by AudioConverterError case and text, while file reader errors arrive unwrapped as
 * PlatformError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/AudioSampleBuffer.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/AudioConverterError.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/AudioFixtures/ReferenceResampler.hpp"

using namespace sonaric;
using platform::AudioCommonFormat;
using platform::AudioFormat;
using platform::AudioPCMBuffer;
using platform::logging::CaptureSink;
using sonaric::testing::TemporaryDirectory;
using sonaric::testing::WavSampleType;

namespace {

// A non-interleaved float buffer whose channel c, frame i holds value(c, i).
template <class F>
std::unique_ptr<AudioPCMBuffer> floatBuffer(double rate, std::uint32_t channels, std::uint32_t frames, F value) {
    // frameLength is set before writing so all frames count as valid. Each channel is filled
    // through its own pointer because the standard format keeps channels apart.
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(rate, channels), frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) buffer->floatChannelData()[c][i] = value(c, i);
    return buffer;
}

// Keeps one category's messages in order, so lines from other loggers do not disturb the
// comparison.
std::vector<std::string> debugMessages(const CaptureSink& sink, const std::string& category) {
    std::vector<std::string> messages;
    for (const auto& record : sink.records())
        if (record.category == category) messages.push_back(record.message);
    return messages;
}

// Returns the case of the AudioConverterError that body throws. If none is thrown, a failure is
// recorded and conversionFailed returned so the comparison still has a value. Other exception
// types pass through.
AudioConverterError::Case caseOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const AudioConverterError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no AudioConverterError";
    return AudioConverterError::Case::conversionFailed;
}

}  // namespace

TEST(AudioConverterTest, DefaultsToTheModelAudioFormat) {
    const AudioConverter converter;
    // The default target is 16 kHz mono Float32 with channels not interleaved.
    EXPECT_EQ(converter.targetFormat(), *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000.0, 1, false));
    EXPECT_FALSE(converter.debug());
    EXPECT_EQ(converter.logger().category(), "AudioConverter");
    EXPECT_EQ(converter.logger().subsystem(), AppLogger::defaultSubsystem());
    const AudioConverter at24k(24000.0, true);
    EXPECT_EQ(at24k.targetFormat(), *AudioFormat::standard(24000.0, 1));
    EXPECT_TRUE(at24k.debug());
    // A zero or NaN rate cannot form a format, so construction itself throws.
    EXPECT_EQ(caseOf([] { AudioConverter(0.0); }), AudioConverterError::Case::failedToCreateSourceFormat);
    EXPECT_EQ(caseOf([] { AudioConverter(std::nan("")); }), AudioConverterError::Case::failedToCreateSourceFormat);
}

TEST(AudioConverterTest, ABufferInTheTargetFormatPassesThroughBitForBit) {
    const AudioConverter converter;
    // Amplitude 3 puts values outside [-1, 1]. The memcmp shows that same-rate mono float input
    // comes back unchanged, neither clamped nor rounded.
    const auto buffer = floatBuffer(16000.0, 1, 1000, [](auto, std::uint32_t i) { return std::sin(0.37f * i) * 3.0f; });
    const auto result = converter.resampleBuffer(*buffer);
    ASSERT_EQ(result.size(), 1000u);
    EXPECT_EQ(std::memcmp(result.data(), buffer->floatChannelData()[0], 1000 * sizeof(float)), 0);  // not clamped
}

TEST(AudioConverterTest, ResampleOfArrays) {
    const AudioConverter converter;
    // Empty input gives empty output.
    EXPECT_TRUE(converter.resample({}, 44100.0).empty());
    const std::vector<float> same = {0.25f, -7.0f, 1e-30f};
    // At the target rate the array comes back equal, tiny values such as 1e-30 included.
    EXPECT_EQ(converter.resample(same, 16000.0), same);
    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * i / 8000.0));
    const auto up = converter.resample(tone, 8000.0);
    ASSERT_EQ(up.size(), 16000u);
    // The first and last 100 samples are skipped because the filter's edges there do not follow
    // the ideal sine.
    for (std::size_t i = 100; i < 15900; ++i)
        ASSERT_NEAR(up[i], 0.5 * std::sin(2.0 * M_PI * 200.0 * i / 16000.0), 1e-3) << i;
    // A negative source rate fails as failedToCreateSourceFormat, like an invalid target rate.
    EXPECT_EQ(caseOf([&] { converter.resample(tone, -1.0); }), AudioConverterError::Case::failedToCreateSourceFormat);
}

TEST(AudioConverterTest, EveryLengthFromOneFrameComesOutResampledToItsLastSample) {
    const AudioConverter converter;
    for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        // Noise with a tone on top: every band, and no stretch that is silent by itself.
        auto signal = sonaric::testing::noise(2000, 1, 17, 0.4f);
        for (std::size_t i = 0; i < signal.size(); ++i)
            signal[i] += 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
        const auto resampler = sonaric::testing::converterReference(rate, 16000.0);
        // Holds the reference's conversion of every prefix of signal, looked up by frame count.
        const sonaric::testing::ReferenceResampler::Prefixes prefixes(resampler, signal);
        for (std::size_t frames = 1; frames <= signal.size(); ++frames) {
            const auto result = converter.resample(std::span<const float>(signal).first(frames), rate);
            const auto expected = prefixes.of(frames);
            // The length is ceil(frames * 16000 / rate). One frame at 44.1 kHz gives ceil(0.36) =
            // 1, and 2000 frames give ceil(725.6) = 726.
            ASSERT_EQ(result.size(), static_cast<std::size_t>(std::ceil(frames * 16000.0 / rate))) << frames;
            ASSERT_EQ(result.size(), expected.size()) << frames;
            for (std::size_t i = 0; i < result.size(); ++i)
                ASSERT_NEAR(result[i], expected[i], 2e-5) << frames << " frames, output " << i;
        }
    }
    // One frame gives its own band-limited value, not silence: the kernel's centre tap.
    const auto single = converter.resample(std::vector<float>{0.8f}, 44100.0);
    ASSERT_EQ(single.size(), 1u);
    // 0.8 * 0.935 * 16000 / 44100 is about 0.2714.
    EXPECT_NEAR(single[0], 0.8 * 0.935 * 16000.0 / 44100.0, 1e-6);
}

TEST(AudioConverterTest, StereoBuffersAreConvertedWithTheirChannelsAveraged) {
    const AudioConverter converter;
    // Left and right in antiphase with a common offset: the mix is the offset alone.
    const auto buffer = floatBuffer(44100.0, 2, 44100, [](std::uint32_t c, std::uint32_t i) {
        const float tone = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * i / 44100.0));
        return 0.25f + (c == 0 ? tone : -tone);
    });
    const auto result = converter.resampleBuffer(*buffer);
    // One second at 44.1 kHz gives exactly 16000 outputs.
    ASSERT_EQ(result.size(), 16000u);
    // Away from the edges the tone cancels in the average, leaving the 0.25 offset within 1e-3.
    for (std::size_t i = 100; i < 15900; ++i) ASSERT_NEAR(result[i], 0.25f, 1e-3) << i;
}

TEST(AudioConverterTest, MoreThanTwoChannelsTakeTheManualPath) {
    CaptureSink sink;
    // nullopt keeps the default 16 kHz target, and true turns on the debug lines the sink
    // collects.
    const AudioConverter converter(std::nullopt, true);
    const std::uint32_t frames = 4801;
    const auto buffer = floatBuffer(48000.0, 6, frames, [](std::uint32_t c, std::uint32_t i) {
        // Each channel has its own offset and the ramp repeats every 97 frames, so reading a wrong
        // channel or frame would show.
        return static_cast<float>(c + 1) * 0.01f + static_cast<float>(i % 97) * 0.001f;
    });
    const auto result = converter.resampleBuffer(*buffer);
    // 48 kHz to 16 kHz is a ratio of exactly 3, so 4801 frames give a truncated 4801 / 3 = 1600
    // outputs. Output i sits on frame 3i, with no interpolation.
    ASSERT_EQ(result.size(), frames / 3);
    for (std::size_t i = 0; i < result.size(); ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < 6; ++c) sum += buffer->floatChannelData()[c][3 * i];
        // Exact equality holds only if the mix sums channels 0 to 5 in order and then multiplies
        // by 1/6, as here.
        ASSERT_EQ(result[i], sum * (1.0f / 6.0f)) << i;
    }
    EXPECT_EQ(debugMessages(sink, "AudioConverter"),
              std::vector<std::string>{"Manual resampling: 6 channels \u2192 mono, 48000.0Hz \u2192 16000.0Hz"});

    // The same rate: only the mix, and no line.
    sink.clear();
    const auto sameRate =
        floatBuffer(16000.0, 3, 5, [](std::uint32_t c, std::uint32_t i) { return float(c * 10 + i); });
    // Channel c holds c * 10 + i, so the three-channel mix is (0 + 10 + 20) / 3 + i = 10 + i.
    EXPECT_EQ(converter.resampleBuffer(*sameRate), (std::vector<float>{10.0f, 11.0f, 12.0f, 13.0f, 14.0f}));
    EXPECT_TRUE(debugMessages(sink, "AudioConverter").empty());
}

TEST(AudioConverterTest, ManualPathInterpolatesLinearly) {
    const AudioConverter converter;
    const std::uint32_t frames = 12;
    const auto buffer = floatBuffer(44100.0, 3, frames, [](std::uint32_t c, std::uint32_t i) {
        return static_cast<float>(i * i) + static_cast<float>(c);
    });
    std::vector<float> mix(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        mix[i] = (float(i * i) + float(i * i) + 1.0f + float(i * i) + 2.0f) * (1.0f / 3.0f);
    const auto result = converter.resampleBuffer(*buffer);
    // 44.1 kHz over 16 kHz is 2.75625, and 12 / 2.75625 = 4.35 truncates to 4 outputs.
    ASSERT_EQ(result.size(), static_cast<std::size_t>(frames / 2.75625));  // 4
    const auto f = static_cast<float>(2.75625 - 2.0);
    EXPECT_EQ(f, 0.75625f);
    // Output 1 sits at 2.75625: between frames 2 and 3, with a weight of 0.75625 on frame 3.
    EXPECT_EQ(result[1], (1.0f - f) * mix[2] + mix[3] * f);
    const auto exact = floatBuffer(48000.0, 4, 7, [](std::uint32_t, std::uint32_t i) { return float(i); });
    const auto copied = converter.resampleBuffer(*exact);
    // Seven frames at a ratio of exactly 3 give 2 outputs. Output 1 sits exactly on frame 3 and
    // copies its value 3.
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[1], 3.0f);
}

TEST(AudioConverterTest, LastManualOutputsCopyTheFinalMixSample) {
    // 16 kHz to 44.1 kHz: the last outputs have k = N - 1 and copy mix[N - 1].
    const AudioConverter converter(44100.0);
    // Every channel holds i + 1, so the mix is 1, 2, 3, 4.
    const auto buffer = floatBuffer(16000.0, 3, 4, [](std::uint32_t, std::uint32_t i) { return float(i + 1); });
    const auto result = converter.resampleBuffer(*buffer);
    ASSERT_EQ(result.size(), 11u);  // 4 / (16000 / 44100) = 11.025
    // The last output, at 10 * 0.3628 = 3.63, also has k = 3 = N - 1.
    EXPECT_EQ(result.back(), 4.0f);
    EXPECT_EQ(result[9], 4.0f);  // p = 3.265..., k = 3 = N - 1
    EXPECT_EQ(result[0], 1.0f);
}

TEST(AudioConverterTest, IntegerBuffersOfMoreThanTwoChannelsFail) {
    const AudioConverter converter;
    auto buffer = AudioPCMBuffer::make(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000.0, 4, true), 10);
    buffer->setFrameLength(10);
    // Four-channel interleaved 16-bit audio is refused with failedToCreateBuffer, unlike the float
    // buffers of six channels above.
    EXPECT_EQ(caseOf([&] { converter.resampleBuffer(*buffer); }), AudioConverterError::Case::failedToCreateBuffer);
}

TEST(AudioConverterTest, SampleBuffersAlwaysGoThroughTheConverter) {
    CaptureSink sink;
    const AudioConverter converter(std::nullopt, true);
    const auto pcm = floatBuffer(16000.0, 1, 320, [](auto, std::uint32_t i) { return float(i) / 320.0f; });
    // Wraps a copy of the PCM data in a sample buffer.
    const auto sampleBuffer = platform::AudioSampleBuffer::copying(*pcm);
    const auto extracted = converter.extractAVAudioPCMBuffer(sampleBuffer);
    // Extraction keeps the format and the frame count.
    EXPECT_EQ(extracted->format(), pcm->format());
    EXPECT_EQ(extracted->frameLength(), 320u);
    const auto result = converter.resampleSampleBuffer(sampleBuffer);
    ASSERT_EQ(result.size(), 320u);
    // At the same rate each value comes through exactly; 100 / 320 is exact in float.
    EXPECT_EQ(result[100], 100.0f / 320.0f);
    EXPECT_EQ(debugMessages(sink, "AudioConverter"),
              std::vector<std::string>{"Audio conversion: 320 samples \u2192 320 samples, ratio: 1.0"});

    const auto stereo16 = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100.0, 2, true);
    auto stereo = AudioPCMBuffer::make(stereo16, 4410);
    stereo->setFrameLength(4410);
    // 4410 frames at 44.1 kHz are 0.1 s, giving 1600 samples at 16 kHz.
    EXPECT_EQ(converter.resampleSampleBuffer(platform::AudioSampleBuffer::copying(*stereo)).size(), 1600u);
}

TEST(AudioConverterTest, BrokenSampleBuffersGiveTheirErrors) {
    const AudioConverter converter;
    const auto format = *AudioFormat::standard(16000.0, 1);
    using platform::AudioFormatDescription;
    // A sample buffer with a null format description.
    const platform::AudioSampleBuffer noFormat(nullptr, 10, std::vector<std::byte>(40));
    // A description holding no stream description also counts as missing.
    const platform::AudioSampleBuffer noStream(std::make_shared<AudioFormatDescription>(), 10,
                                               std::vector<std::byte>(40));
    // A stream description copied from a valid format but with a zero rate: present, yet no source
    // format can be made from it.
    auto zeroRate = format.streamDescription();
    zeroRate.sampleRate = 0.0;
    const platform::AudioSampleBuffer badFormat(std::make_shared<AudioFormatDescription>(zeroRate), 10,
                                                std::vector<std::byte>(40));
    // Ten mono float frames need 40 bytes, but only 8 are given.
    const platform::AudioSampleBuffer shortData(std::make_shared<AudioFormatDescription>(format.streamDescription()),
                                                10, std::vector<std::byte>(8));
    EXPECT_EQ(caseOf([&] { converter.resampleSampleBuffer(noFormat); }),
              AudioConverterError::Case::sampleBufferFormatMissing);
    EXPECT_EQ(caseOf([&] { converter.resampleSampleBuffer(noStream); }),
              AudioConverterError::Case::sampleBufferFormatMissing);
    EXPECT_EQ(caseOf([&] { converter.resampleSampleBuffer(badFormat); }),
              AudioConverterError::Case::failedToCreateSourceFormat);
    try {
        converter.resampleSampleBuffer(shortData);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), AudioConverterError::Case::sampleBufferCopyFailed);
        EXPECT_EQ(error.status(), platform::SampleBufferStatus::invalidSampleData);
        // The status appears as its number, -12742 for invalidSampleData.
        EXPECT_STREQ(error.what(), "Failed to copy samples from CMSampleBuffer (status: -12742)");
        EXPECT_EQ(error.describing(), "sampleBufferCopyFailed(-12742)");
    }
    // An empty sample buffer copies nothing and converts to nothing.
    const platform::AudioSampleBuffer empty(std::make_shared<AudioFormatDescription>(format.streamDescription()), 0,
                                            {});
    // Zero frames and no bytes: nothing to copy and an empty result.
    EXPECT_TRUE(converter.resampleSampleBuffer(empty).empty());
}

TEST(AudioConverterTest, ErrorTexts) {
    // An audio-domain error whose message becomes part of the conversion error's text.
    const auto platformError = std::make_exception_ptr(
        platform::PlatformError(std::string(platform::ErrorDomain::audio), -50, "The buffer does not fit."));
    const struct {
        AudioConverterError error;
        const char* text;
    } cases[] = {
        {AudioConverterError::conversionFailed(nullptr), "Audio conversion failed: Unknown error"},
        {AudioConverterError::conversionFailed(platformError), "Audio conversion failed: The buffer does not fit."},
        {AudioConverterError::sampleBufferCopyFailed(-12731),
         "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {AudioConverterError::sampleBufferCopyFailed(7), "Failed to copy samples from CMSampleBuffer (status: 7)"},
        {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
        {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {AudioConverterError::sampleBufferFormatMissing(),
         "Sample buffer is missing a valid audio format description."},
        {AudioConverterError::failedToCreateSourceFormat(),
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // A null cause reads as nil in the debug description.
    EXPECT_EQ(AudioConverterError::conversionFailed(nullptr).describing(), "conversionFailed(nil)");
    EXPECT_EQ(AudioConverterError::failedToCreateBuffer(), AudioConverterError::failedToCreateBuffer());
    // Errors carrying a status compare their statuses too.
    EXPECT_FALSE(AudioConverterError::sampleBufferCopyFailed(1) == AudioConverterError::sampleBufferCopyFailed(2));
}

TEST(AudioConverterTest, FilesComeOutMonoAtTheTargetRate) {
    TemporaryDirectory dir;
    const AudioConverter converter;
    // 8 kHz mono int16.
    sonaric::testing::writeWav(dir / "8k.wav", sonaric::testing::sines(8000, 8000, {300.0}), 1, 8000,
                               WavSampleType::int16);
    // 8 kHz to 16 kHz doubles the count: 8000 frames give 16000 samples.
    const auto up = converter.resampleAudioFile(dir / "8k.wav");
    ASSERT_EQ(up.size(), 16000u);
    for (std::size_t i = 200; i < 15800; ++i)
        ASSERT_NEAR(up[i], 0.5 * std::sin(2.0 * M_PI * 300.0 * i / 16000.0), 2e-3);
    // 44.1 kHz stereo int16: both channels averaged, 2.5 s in several one-second chunks.
    const auto stereo = sonaric::testing::sines(110250, 44100, {300.0, 300.0});
    sonaric::testing::writeWav(dir / "stereo.wav", stereo, 2, 44100, WavSampleType::int16);
    // 2.5 s, or 110250 frames, give 40000 samples at 16 kHz.
    const auto down = converter.resampleAudioFilePath((dir / "stereo.wav").string());
    ASSERT_EQ(down.size(), 40000u);
    for (std::size_t i = 200; i < 39800; ++i)
        ASSERT_NEAR(down[i], 0.5 * std::sin(2.0 * M_PI * 300.0 * i / 16000.0), 2e-3);
    // 44.1 kHz float mono over two reading chunks: the whole output, its last samples included.
    auto signal = sonaric::testing::noise(50001, 1, 23, 0.4f);
    sonaric::testing::writeWav(dir / "44k.wav", signal, 1, 44100, WavSampleType::float32);
    const auto whole = converter.resampleAudioFile(dir / "44k.wav");
    const auto expected = sonaric::testing::converterReference(44100.0, 16000.0).resample(signal);
    // ceil(50001 * 16000 / 44100) = ceil(18140.95) = 18141, the length of the reference's one pass
    // over the whole signal.
    ASSERT_EQ(whole.size(), 18141u);
    ASSERT_EQ(expected.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(whole[i], expected[i], 2e-5) << i;
    // 16 kHz float mono: sample for sample, untouched (values beyond [-1, 1] too).
    std::vector<float> loud = sonaric::testing::noise(20000, 1, 9, 4.0f);
    sonaric::testing::writeWav(dir / "16k.wav", loud, 1, 16000, WavSampleType::float32);
    // Amplitude-4 noise at the target rate comes back equal, so files are not clamped either.
    EXPECT_EQ(converter.resampleAudioFile(dir / "16k.wav"), loud);
    // 6 channels at 16 kHz: the platform converter averages them (the manual path is for buffers).
    const auto six = sonaric::testing::noise(5000, 6, 4);
    sonaric::testing::writeWav(dir / "six.wav", six, 6, 16000, WavSampleType::float32);
    const auto mixed = converter.resampleAudioFile(dir / "six.wav");
    ASSERT_EQ(mixed.size(), 5000u);
    for (std::size_t i = 0; i < 5000; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < 6; ++c) sum += six[i * 6 + c];
        // The tolerance allows the platform converter to average in another order than this loop.
        ASSERT_NEAR(mixed[i], sum / 6.0f, 1e-6) << i;
    }
    // No frames at all.
    sonaric::testing::writeWav(dir / "empty.wav", {}, 2, 44100, WavSampleType::int16);
    // A header with no frames gives an empty result, not an error.
    EXPECT_TRUE(converter.resampleAudioFile(dir / "empty.wav").empty());
}

// Files are resampled chunk by chunk as they are read; the result must be exactly the one pass over
// the whole recording's mono mix that an array conversion makes, at every chunk boundary and length.
TEST(AudioConverterTest, WholeFilesComeOutAsOnePassOverTheirMonoMix) {
    TemporaryDirectory dir;
    const AudioConverter converter;
    struct Case {
        std::uint32_t rate;
        std::uint32_t channels;
        std::size_t frames;
    };
    const Case cases[] = {
        {44100, 2, 154350},  // three and a half one-second chunks
        {44100, 1, 88200},   // exactly two chunks
        {22050, 2, 1},       // a single frame
        {8000, 1, 16001},    // one frame past two chunks, upsampled
        {48000, 2, 47999},   // one frame short of a chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", " + std::to_string(c.frames));
        const auto interleaved = sonaric::testing::noise(c.frames, c.channels, 31, 0.6f);
        const auto path = dir / ("file-" + std::to_string(c.rate) + "-" + std::to_string(c.frames) + ".wav");
        sonaric::testing::writeWav(path, interleaved, c.channels, c.rate, WavSampleType::float32);
        std::vector<float> mix(c.frames);
        for (std::size_t i = 0; i < c.frames; ++i) {
            float sum = interleaved[i * c.channels];
            for (std::uint32_t k = 1; k < c.channels; ++k) sum += interleaved[i * c.channels + k];
            // One channel is taken as it is. Several are summed in order and multiplied by the
            // reciprocal, the arithmetic the file path must reproduce for the exact comparison
            // below.
            mix[i] = c.channels == 1 ? sum : sum * (1.0f / static_cast<float>(c.channels));
        }
        const auto whole = converter.resampleAudioFile(path);
        // Exact equality: chunk boundaries inside the file must leave no trace in the output.
        EXPECT_EQ(whole, converter.resample(mix, static_cast<double>(c.rate)));
        // For instance, 8 kHz with 16001 frames gives 32002 samples, and 48 kHz with 47999 frames
        // gives ceil(15999.67) = 16000.
        EXPECT_EQ(whole.size(), static_cast<std::size_t>(std::ceil(c.frames * 16000.0 / c.rate)));
    }
}

// A file whose samples end before its header says comes out as one pass over every sample before
// the cut, though its chunks are read ahead of the resampler and the cut falls inside one of them.
TEST(AudioConverterTest, AFileCutShortComesOutUpToTheCut) {
    TemporaryDirectory dir;
    const AudioConverter converter;
    constexpr std::size_t kFrames = 44100 * 5 + 22050;  // five and a half one-second chunks
    const auto signal = sonaric::testing::noise(kFrames, 1, 41, 0.5f);
    const auto path = dir / "cut.wav";
    sonaric::testing::writeWav(path, signal, 1, 44100, WavSampleType::float32);
    const auto whole = std::filesystem::file_size(path);
    constexpr std::size_t kKept = 44100 * 3 + 11025;  // the cut falls inside the fourth chunk
    // A float32 mono frame takes 4 bytes, so this trims the last kFrames - kKept frames while the
    // header still claims kFrames.
    std::filesystem::resize_file(path, whole - (kFrames - kKept) * sizeof(float));
    // kKept is 143325 frames, the samples left before the cut.
    const std::vector<float> prefix(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(kKept));
    EXPECT_EQ(converter.resampleAudioFile(path), converter.resample(prefix, 44100.0));
}

// A use that takes at most so many seconds reads no further than the cut and what the resampling
// filter reaches past it, and gets the whole file's conversion up to the cut bit for bit: up, down
// and at the same rate, in one channel or two, with the cut inside a reading chunk, at a single
// sample, at nothing, or at or past the end of the file.
TEST(AudioConverterTest, APrefixIsTheWholeFilesConversionUpToTheCut) {
    TemporaryDirectory dir;
    // A 24 kHz target makes the cases cover upsampling, downsampling and the same rate.
    const AudioConverter converter(24000.0);
    struct Case {
        std::uint32_t rate;
        std::uint32_t channels;
        std::size_t frames;
    };
    const Case cases[] = {{16000, 1, 16000 * 4 + 7}, {44100, 2, 44100 * 4 + 3}, {48000, 1, 48000 * 3},
                          {24000, 1, 24000 * 3 + 5}, {22050, 2, 22050 * 4},     {8000, 1, 8000 * 4 + 1},
                          {11025, 1, 11025 * 3 + 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
        const auto path = dir / ("prefix-" + std::to_string(c.rate) + ".wav");
        // The rate doubles as the noise seed, giving each file its own samples.
        sonaric::testing::writeWav(path, sonaric::testing::noise(c.frames, c.channels, c.rate, 0.6f), c.channels,
                                   c.rate, WavSampleType::float32);
        const std::vector<float> whole = converter.resampleAudioFile(path);
        // 1.25 s and 2 s fall inside every file; one output sample and zero are the small cases.
        for (const double seconds : {1.25, 2.0, 1.0 / 24000.0, 0.0}) {
            SCOPED_TRACE(seconds);
            const auto prefix = converter.resampleAudioFilePrefix(path, seconds);
            // 1.25 s gives 30000 samples and 2 s gives 48000 at 24 kHz.
            const auto wanted = static_cast<std::size_t>(std::ceil(seconds * 24000.0));
            ASSERT_EQ(prefix.samples.size(), wanted);
            EXPECT_TRUE(std::equal(prefix.samples.begin(), prefix.samples.end(), whole.begin()));
            // For these files the reported total equals the whole conversion's length.
            EXPECT_EQ(prefix.fileSampleCount, static_cast<std::int64_t>(whole.size()));
        }
        // A cut at or past the end is the whole file; no cut at all reads nothing.
        for (const double seconds : {1000.0, static_cast<double>(whole.size()) / 24000.0}) {
            EXPECT_EQ(converter.resampleAudioFilePrefix(path, seconds).samples, whole);
        }
        // Negative and NaN lengths give nothing.
        EXPECT_TRUE(converter.resampleAudioFilePrefix(path, -1.0).samples.empty());
        EXPECT_TRUE(converter.resampleAudioFilePrefix(path, std::nan("")).samples.empty());
    }
    // A missing file fails as a platform error for a prefix too.
    EXPECT_THROW(converter.resampleAudioFilePrefix(dir / "missing.wav", 1.0), platform::PlatformError);
}

// Past the cut, the file's length is what the file tells and its last packets bear out, never a
// container's bare claim: one that claims less than the file holds (less than the cut, or more than the
// cut and less than the file) leaves the length unknown, and the prefix is the cut all the same; one
// that claims ten hours for six seconds gives the six seconds of its packets.
TEST(AudioConverterTest, APrefixTakesTheFilesLengthOnlyWhereItsPacketsBearItOut) {
    TemporaryDirectory dir;
    const AudioConverter converter;
    const struct {
        const char* name;
        std::vector<std::string> codec;
        std::function<void(const std::filesystem::path&)> claim;
        bool known;
    } cases[] = {
        {"half-a-second.flac", {"-c:a", "flac"},
         [](const auto& path) { sonaric::testing::claimFlacTotalSamples(path, 8000); }, false},
        {"four-seconds.flac", {"-c:a", "flac"},
         [](const auto& path) { sonaric::testing::claimFlacTotalSamples(path, 4 * 16000); }, false},
        {"ten-hours.flac", {"-c:a", "flac"},
         [](const auto& path) { sonaric::testing::claimFlacTotalSamples(path, 36000ull * 16000); }, true},
        {"ten-hours.webm", {"-c:a", "libopus", "-b:a", "16k"},
         [](const auto& path) { sonaric::testing::claimMatroskaDuration(path, 36000.0 * 1000.0); }, true},
    };
    constexpr double cutSeconds = 2.0;
    // A 2 s cut at 16 kHz is 32000 samples.
    const std::int64_t cut = static_cast<std::int64_t>(cutSeconds * 16000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        // Encodes six seconds of tone at 16 kHz, after which the container's length claim is
        // overwritten.
        ASSERT_NO_THROW(sonaric::testing::encodeToneWithFFmpeg(16000, 6, c.codec, path));
        c.claim(path);
        const auto whole = converter.resampleAudioFile(path);
        // The whole conversion follows the packets, about 96000 samples, whatever the claim says.
        ASSERT_NEAR(static_cast<double>(whole.size()), 6.0 * 16000, 0.05 * 16000);
        const auto prefix = converter.resampleAudioFilePrefix(path, cutSeconds);
        EXPECT_EQ(prefix.samples.size(), static_cast<std::size_t>(cut));
        EXPECT_TRUE(std::equal(prefix.samples.begin(), prefix.samples.end(), whole.begin()));
        EXPECT_EQ(prefix.fileSampleCountKnown, c.known);
        if (c.known) {
            EXPECT_NEAR(static_cast<double>(prefix.fileSampleCount), static_cast<double>(whole.size()), 0.05 * 16000);
        } else {
            // An unknown length is reported as one past the cut, 32001.
            EXPECT_EQ(prefix.fileSampleCount, cut + 1);
        }
    }
}

TEST(AudioConverterTest, FileReaderErrorsReachTheCallerUnwrapped) {
    TemporaryDirectory dir;
    const AudioConverter converter;
    try {
        converter.resampleAudioFile(dir / "missing.wav");
        FAIL();
    } catch (const platform::PlatformError& error) {
        // A missing file's error keeps its POSIX domain and ENOENT code rather than arriving as an
        // AudioConverterError.
        EXPECT_TRUE(error.is(platform::ErrorDomain::posix, ENOENT));
    }
    // Five bytes of text are no audio file, so the reader fails in the audio domain.
    sonaric::testing::writeFile(dir / "notes.wav", {'h', 'e', 'l', 'l', 'o'});
    try {
        converter.resampleAudioFile(dir / "notes.wav");
        FAIL();
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::audio);
    }
}

TEST(AudioConverterTest, OneConverterServesSeveralThreadsAtOnce) {
    const AudioConverter converter;
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(std::sin(0.01 * i));
    // Computed once on this thread to compare against.
    const auto expected = converter.resample(tone, 44100.0);
    std::vector<std::thread> threads;
    std::vector<std::vector<float>> results(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) results[t] = converter.resample(tone, 44100.0);
        });
    for (auto& thread : threads) thread.join();
    // Every concurrent run must equal the single-threaded result exactly.
    for (const auto& result : results) EXPECT_EQ(result, expected);
}
