/*
 * Exercises PocketTtsVoiceCloner against a scripted Core ML encoder that records the audio it
 * receives and answers a known grid of values. Each test can then compare the resulting voice
 * prompt with expectedPrompt element for element. The tests cover how reference length sets the
 * frame count and padding, and how half-precision, strided, missing or misshaped encoder outputs
 * are read or refused. They check the optional speaker projection against a double-precision
 * product, reading references from WAV files (including the ten-second cut and non-finite
 * samples), the raw voice-file format with its size checks, and the half-to-single conversion.
 * Errors are compared by message through processingMessage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsErrorExpectations.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace voice_cloner_tests {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using pockettts_testing::processingMessage;
namespace Cloner = PocketTtsVoiceCloner;

// The value of encoder frame f, position j: exact in half precision.
float encoded(std::int64_t f, std::int64_t j) {
    // Values are multiples of 1/8 from 0 to 15.875; for example, encoded(17, 10) = 1 + 2 × 0.125 =
    // 1.25. At most four integer bits and three fractional bits fit the 11-bit half mantissa, so
    // the float16 layout carries them without loss.
    return static_cast<float>(f % 16) + static_cast<float>(j % 8) * 0.125f;
}

// float32 and float16 set the element type, and padded keeps float32 but spreads elements with
// explicit strides. rank2 drops the leading batch axis, and missing names the output "other" so no
// "conditioning" output exists.
enum class Layout { float32, float16, padded, rank2, missing };

// A scripted Mimi encoder answering `frames` frames of `width` values in the given layout; it keeps
// the last audio it saw.
struct ScriptedEncoder {
    // Held by shared_ptr and written only from the prediction callback, it stays empty until the
    // encoder actually runs, which the refusal tests rely on.
    std::shared_ptr<std::vector<float>> audio = std::make_shared<std::vector<float>>();
    std::shared_ptr<coreml::MLModel> model;

    // The declared input is a 1 × 1 × 240000 float32 array in every layout; only the output
    // description varies, and width defaults to the 1024 the speaker projection checks demand.
    ScriptedEncoder(std::int64_t frames, Layout layout, std::int64_t width = 1024) {
        using coreml::testing::arrayFeature;
        const auto type = layout == Layout::float16 ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32;
        const std::vector<std::int64_t> shape = layout == Layout::rank2 ? std::vector<std::int64_t>{frames, width}
                                                                        : std::vector<std::int64_t>{1, frames, width};
        auto output = arrayFeature(layout == Layout::missing ? "other" : "conditioning", type, shape);
        model = coreml::testing::makeScriptedModel(
            coreml::testing::describe({arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, 240000})}, {output}),
            [this, frames, width, layout, shape, type](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                *audio = in.multiArray("audio")->floatValues();
                std::shared_ptr<MLMultiArray> out;
                // With width 1024 the frame stride is 2064 elements and the value stride 2, so a
                // reader that assumed contiguous storage would pick up the gaps instead of encoded
                // values.
                if (layout == Layout::padded) {
                    // Frames in slots of width + 16 values, each value two apart.
                    out = std::make_shared<MLMultiArray>(
                        shape, type, std::vector<std::int64_t>{frames * (2 * width + 16), 2 * width + 16, 2});
                } else {
                    out = std::make_shared<MLMultiArray>(shape, type);
                }
                const bool rank2 = layout == Layout::rank2;
                for (std::int64_t f = 0; f < frames; ++f)
                    for (std::int64_t j = 0; j < width; ++j) {
                        if (rank2)
                            out->set({f, j}, encoded(f, j));
                        else
                            out->set({0, f, j}, encoded(f, j));
                    }
                // The output is keyed by the same name the description declared, so for missing
                // the model is well formed but has no conditioning output.
                return coreml::testing::ScriptOutputs{{layout == Layout::missing ? "other" : "conditioning", out}};
            });
    }
};

// Frame-major flattening, with frame f at offset f × width; this is how audioPrompt is expected to
// be laid out when no projection applies.
std::vector<float> expectedPrompt(std::int64_t frames, std::int64_t width = 1024) {
    std::vector<float> values;
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t j = 0; j < width; ++j) values.push_back(encoded(f, j));
    return values;
}

// Finite samples in [0, 0.999] repeating every 1000; index 23999 or 239999 holds 0.999, so the
// last-used check below can tell a kept sample from zero padding.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
    return samples;
}

// The expected counts fit rounding samples / 1920 up and capping at the encoder's frame count. For
// example, 24000 / 1920 = 12.5 gives 13, 240000 gives 125, and a 10-frame encoder caps 13 to 10.
TEST(PocketTtsVoiceCloner, ReferenceLengthDecidesFramesAndInput) {
    struct Case {
        std::size_t samples;
        std::int64_t encoderFrames;
        std::int64_t frames;
        std::string logLine;
    };
    // For 300000 samples the log shows the truncated count 240000 but the duration of the whole
    // reference, 300000 / 24000 = 12.5 s.
    const std::vector<Case> cases = {
        {24000, 125, 13, "Encoding 24000 samples (1.0s) padded/truncated to 240000"},
        {240000, 125, 125, "Encoding 240000 samples (10.0s) padded/truncated to 240000"},
        {300000, 125, 125, "Encoding 240000 samples (12.5s) padded/truncated to 240000"},
        // An encoder with fewer frames than the audio covers limits the voice.
        {24000, 10, 10, "Encoding 24000 samples (1.0s) padded/truncated to 240000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        ScriptedEncoder encoder(c.encoderFrames, Layout::float32);
        platform::logging::CaptureSink sink;
        const auto samples = ramp(c.samples);
        const auto voice = Cloner::cloneVoice(samples, *encoder.model);
        EXPECT_EQ(voice.promptLength, c.frames);
        EXPECT_EQ(voice.audioPrompt, expectedPrompt(c.frames));
        EXPECT_FALSE(voice.cacheSnapshot.has_value());
        // The encoder sees the first 240,000 samples, zero behind the reference.
        ASSERT_EQ(encoder.audio->size(), 240000u);
        // used is one past the last index that carries the reference; the slot after it, when it
        // exists, must be zero padding.
        const std::size_t used = std::min<std::size_t>(c.samples, 240000);
        EXPECT_EQ((*encoder.audio)[used - 1], samples[used - 1]);
        if (used < 240000) {
            EXPECT_EQ((*encoder.audio)[used], 0.0f);
        }
        std::vector<std::string> lines;
        for (const auto& record : sink.records())
            if (record.category == "PocketTtsVoiceCloner") lines.push_back(record.message);
        // Exactly two lines under the cloner's category: the input summary, then encoder frames
        // against frames kept.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.logLine);
        EXPECT_EQ(lines[1],
                  "Encoded to " + std::to_string(c.encoderFrames) + " frames, using " + std::to_string(c.frames));
    }

    ScriptedEncoder encoder(125, Layout::float32);
    // 23999 samples fall just under one second at 24 kHz and are refused even though the duration
    // prints as 1.0s; the empty input prints 0.0s.
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(ramp(23999), *encoder.model); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(std::vector<float>{}, *encoder.model); }),
              "Audio too short for voice cloning: 0.0s (minimum 1.0s required)");
    // Neither refusal reached the encoder, so its recorded input is still empty.
    EXPECT_TRUE(encoder.audio->empty());
}

// 50000 samples give 27 frames (50000 / 1920 ≈ 26.04, rounded up). Because encoded values are
// exact in half precision, float16 must compare equal to float32, and padded shows the strides are
// honoured.
TEST(PocketTtsVoiceCloner, HalfFloatAndStridedOutputsGiveTheSameVoice) {
    const auto samples = ramp(50000);  // 27 frames
    for (const auto layout : {Layout::float32, Layout::float16, Layout::padded}) {
        ScriptedEncoder encoder(125, layout);
        const auto voice = Cloner::cloneVoice(samples, *encoder.model);
        EXPECT_EQ(voice.promptLength, 27);
        EXPECT_EQ(voice.audioPrompt, expectedPrompt(27));
    }
    // A width other than 1024 is kept as it is without a projection.
    ScriptedEncoder narrow(125, Layout::float16, 8);
    EXPECT_EQ(Cloner::cloneVoice(samples, *narrow.model).audioPrompt, expectedPrompt(27, 8));
}

TEST(PocketTtsVoiceCloner, UnreadableEncoderOutputsFail) {
    const auto samples = ramp(24000);
    ScriptedEncoder missing(125, Layout::missing);
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(samples, *missing.model); }),
              "Failed to get conditioning output from encoder");
    ScriptedEncoder flat(125, Layout::rank2);
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(samples, *flat.model); }),
              "Encoder conditioning output has shape Float32 125 × 1024, expected [1, F, D]");
    ScriptedEncoder narrow(125, Layout::float32, 8);
    // 32768 = 1024 × 32: each matrix is read as 1024 rows of 32, mapping the conditioning width
    // down to 32 and back, as the projection test computes.
    Cloner::SpeakerProjection projection(std::vector<float>(32768), std::vector<float>(32768));
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(samples, *narrow.model, projection); }),
              "Encoder conditioning width 8 does not match the speaker projection (1024)");
    ScriptedEncoder wide(125, Layout::float32);
    // One value short in the first matrix is enough to refuse the pair.
    Cloner::SpeakerProjection shortProjection(std::vector<float>(32767), std::vector<float>(32768));
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(samples, *wide.model, shortProjection); }),
              "Speaker projection matrices must hold 32768 values each");
}

// Recomputes the projection in double: z = c · pinv with pinv indexed i × 32 + k, then output j =
// z · row j of target, indexed j × 32 + k. Only frames 0, 5, 10 and 15 and the 11 columns 0, 97, …
// 970 are checked.
TEST(PocketTtsVoiceCloner, ProjectionMatchesANaiveProduct) {
    // A fixed seed gives the same matrices on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> pinv(32768), target(32768);
    for (auto& v : pinv) v = uniform(random);
    for (auto& v : target) v = uniform(random);
    ScriptedEncoder encoder(125, Layout::float32);
    const auto samples = ramp(30000);  // 16 frames
    const auto voice = Cloner::cloneVoice(samples, *encoder.model, Cloner::SpeakerProjection(pinv, target));
    ASSERT_EQ(voice.promptLength, 16);
    ASSERT_EQ(voice.audioPrompt.size(), 16u * 1024u);
    const auto c = expectedPrompt(16);
    for (std::size_t f = 0; f < 16; f += 5) {
        std::vector<double> z(32, 0.0);
        for (std::size_t k = 0; k < 32; ++k)
            for (std::size_t i = 0; i < 1024; ++i) z[k] += double(c[f * 1024 + i]) * double(pinv[i * 32 + k]);
        for (std::size_t j = 0; j < 1024; j += 97) {
            double expected = 0.0;
            for (std::size_t k = 0; k < 32; ++k) expected += z[k] * double(target[j * 32 + k]);
            // The tolerance is relative with a floor of 1e-3, leaving room for single-precision
            // rounding in the cloner's sums over 1024 and 32 terms.
            EXPECT_NEAR(voice.audioPrompt[f * 1024 + j], expected, 1e-3 * (1.0 + std::fabs(expected)));
        }
    }
}

TEST(PocketTtsVoiceCloner, ClonesFromAnAudioFile) {
    testing::TemporaryDirectory directory;
    // 1.5 s at 48 kHz stereo becomes 36,000 samples at 24 kHz: 19 frames.
    testing::writeWav(directory / "reference.wav", testing::noise(72000, 2, 3, 0.3f), 2, 48000,
                      testing::WavSampleType::float32);
    ScriptedEncoder encoder(125, Layout::float32);
    const auto voice = Cloner::cloneVoice(directory / "reference.wav", *encoder.model);
    EXPECT_EQ(voice.promptLength, 19);

    testing::writeWav(directory / "empty.wav", {}, 1, 24000, testing::WavSampleType::float32);
    EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(directory / "empty.wav", *encoder.model); }),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    const auto message = processingMessage([&] { Cloner::loadReferenceAudio(directory / "absent.wav"); });
    // For a missing file only the prefix is checked; the rest of the message is left open.
    EXPECT_EQ(message.rfind("Failed to load audio file: ", 0), 0u) << message;
}

// Each non-finite variant of a clean one-second ramp is refused on both the in-memory and the file
// path, and the encoder's record stays empty throughout, so the check comes before encoding.
TEST(PocketTtsVoiceCloner, NonFiniteReferencesAreRefusedBeforeTheEncoderRuns) {
    testing::TemporaryDirectory directory;
    ScriptedEncoder encoder(125, Layout::float32);
    const auto clean = ramp(24000);
    for (const auto& c : testing::nonFiniteCases(clean)) {
        SCOPED_TRACE(c.name);
        const auto message = processingMessage([&] { Cloner::cloneVoice(c.samples, *encoder.model); });
        EXPECT_NE(message.find("Reference audio has a non-finite sample"), std::string::npos) << message;
        EXPECT_TRUE(encoder.audio->empty());

        // A float WAV at the model's rate reaches the loader sample for sample.
        testing::writeWav(directory / "reference.wav", c.samples, 1, 24000, testing::WavSampleType::float32);
        const auto fromFile = processingMessage([&] { Cloner::loadReferenceAudio(directory / "reference.wav"); });
        EXPECT_NE(fromFile.find("non-finite sample"), std::string::npos) << fromFile;
        // The file overload is only required to fail with some non-empty message.
        EXPECT_NE(processingMessage([&] { Cloner::cloneVoice(directory / "reference.wav", *encoder.model); }), "");
        EXPECT_TRUE(encoder.audio->empty());
    }
    // The clean ramp still gives 13 frames, and its 24 kHz file loads every sample, so the
    // refusals come from the injected values alone.
    EXPECT_EQ(Cloner::cloneVoice(clean, *encoder.model).promptLength, 13);
    testing::writeWav(directory / "clean.wav", clean, 1, 24000, testing::WavSampleType::float32);
    EXPECT_EQ(Cloner::loadReferenceAudio(directory / "clean.wav").size(), clean.size());
}

// A reference is read only as far as the encoder takes it (ten seconds): a long file gives the whole
// file's conversion up to the cut, bit for bit, and nothing after it, so what lies beyond (a NaN
// included) costs nothing and refuses nothing. The encoder sees the same input either way.
TEST(PocketTtsVoiceCloner, OnlyTheFirstTenSecondsOfAReferenceAreRead) {
    testing::TemporaryDirectory directory;
    ScriptedEncoder encoder(125, Layout::float32);
    // 13 s at 44.1 kHz in two channels, converted to 24 kHz; 12 s already at 24 kHz, read as it is.
    const struct {
        std::uint32_t rate;
        std::uint32_t channels;
        double seconds;
    } cases[] = {{44100, 2, 13.0}, {24000, 1, 12.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // frames counts per channel: 44100 × 13 = 573300 frames (1146600 interleaved samples), and
        // 24000 × 12 = 288000.
        const auto frames = static_cast<std::size_t>(c.rate * c.seconds);
        auto samples = testing::noise(frames, c.channels, 7, 0.3f);
        testing::writeWav(directory / "long.wav", samples, c.channels, c.rate, testing::WavSampleType::float32);
        // The whole converted file is the yardstick: the loaded reference must equal its first
        // 240000 values exactly, so the early cut must not change the conversion of what is kept.
        const auto whole = AudioConverter(24000.0).resampleAudioFile(directory / "long.wav");
        ASSERT_GT(whole.size(), 240000u);
        const auto reference = Cloner::loadReferenceAudio(directory / "long.wav");
        ASSERT_EQ(reference.size(), 240000u);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), whole.begin()));
        const auto voice = Cloner::cloneVoice(directory / "long.wav", *encoder.model);
        EXPECT_EQ(voice.promptLength, 125);
        // The encoder receives exactly the loaded reference, with no padding since it is already
        // 240000 long.
        EXPECT_EQ(*encoder.audio, reference);

        // A NaN at 11 s lies past what the encoder takes.
        samples[static_cast<std::size_t>(c.rate * 11.0) * c.channels] = std::nanf("");
        testing::writeWav(directory / "late.wav", samples, c.channels, c.rate, testing::WavSampleType::float32);
        EXPECT_EQ(Cloner::loadReferenceAudio(directory / "late.wav"), reference);
        EXPECT_EQ(Cloner::cloneVoice(directory / "late.wav", *encoder.model).audioPrompt, voice.audioPrompt);
    }
}

// Voice files hold little-endian float32 at 1024 values and 4096 bytes per frame, with nothing
// else in them; loading derives promptLength from the size and gives no cache snapshot.
TEST(PocketTtsVoiceCloner, VoiceFilesRoundTripAndSizesAreChecked) {
    testing::TemporaryDirectory directory;
    for (const std::int64_t frames : {1, 125}) {
        PocketTtsVoiceData voice{expectedPrompt(frames), frames, PocketTtsVoiceCacheSnapshot{}};
        // -0.0 and the subnormal 1.0e-40 are bit patterns that float equality or a flush to zero
        // would not distinguish, hence the memcmp below.
        voice.audioPrompt[0] = -0.0f;
        voice.audioPrompt.back() = 1.0e-40f;
        const auto file = directory / ("voice" + std::to_string(frames) + ".bin");
        Cloner::saveVoice(voice, file);
        const auto bytes = testing::readFile(file);
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(frames) * 4096u);
        // Little-endian float32: -0.0 is 00 00 00 80.
        EXPECT_EQ(bytes[3], 0x80);
        const auto loaded = Cloner::loadVoice(file);
        EXPECT_EQ(loaded.promptLength, frames);
        ASSERT_EQ(loaded.audioPrompt.size(), voice.audioPrompt.size());
        EXPECT_EQ(std::memcmp(loaded.audioPrompt.data(), voice.audioPrompt.data(), voice.audioPrompt.size() * 4), 0);
        EXPECT_FALSE(loaded.cacheSnapshot.has_value());
    }

    struct Case {
        std::size_t bytes;
        std::int64_t frames;
        std::string error;
    };
    // The accepted and refused sizes fit this rule: bytes / 4, rounded down, must be a positive
    // multiple of 1024, with at most 125 frames. So 4098 bytes give 1024 floats and one frame,
    // 4092 give 1023 and fail, and 516096 = 126 × 4096 is one frame too many.
    const std::vector<Case> cases = {
        {0, 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {3, 0, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
        {4092, 0, "Invalid voice file size: 4092 bytes (not divisible by embedding dim 1024)"},
        {4096, 1, ""},
        {4098, 1, ""},
        {512000, 125, ""},
        {516096, 0, "Voice file too large: 126 frames (max 125)"},
        {4096 * 1000, 0, "Voice file too large: 1000 frames (max 125)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto file = directory / "sized.bin";
        // The files hold only zeros, so the size alone decides the outcome.
        testing::writeFile(file, std::vector<std::uint8_t>(c.bytes, 0));
        if (c.error.empty()) {
            const auto voice = Cloner::loadVoice(file);
            EXPECT_EQ(voice.promptLength, c.frames);
            EXPECT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024u);
        } else {
            EXPECT_EQ(processingMessage([&] { Cloner::loadVoice(file); }), c.error);
        }
    }
    // A missing voice file throws a platform::Error.
    EXPECT_THROW(Cloner::loadVoice(directory / "absent.bin"), platform::Error);
}

// Covers zero, negative zero, one, the smallest subnormal 0x0001 = 2^-24, the largest finite
// 0x7BFF = 65504, negative infinity, and 0x3555 = (1 + 341/1024) / 4 = 1365/4096.
TEST(PocketTtsVoiceCloner, HalfToSingleConversionIsExact) {
    const std::vector<std::uint16_t> halves = {0x0000, 0x8000, 0x3C00, 0x0001, 0x7BFF, 0xFC00, 0x3555};
    // Prefilled with 9.0 so that any slot the conversion skipped would show.
    std::vector<float> singles(halves.size(), 9.0f);
    Cloner::convertFloat16ToFloat32(halves.data(), halves.size(), singles.data());
    const std::vector<float> expected = {0.0f, -0.0f, 1.0f, 0x1p-24f, 65504.0f, -INFINITY, 0.33325195f};
    for (std::size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(singles[i], expected[i]) << i;
    // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign is checked separately.
    EXPECT_TRUE(std::signbit(singles[1]));
}

}  // namespace voice_cloner_tests
}  // namespace sonaric
