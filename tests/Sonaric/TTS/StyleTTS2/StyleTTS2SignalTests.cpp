// The reference log-mel, the seeded noise and the Karras schedule against the engine's golden values
// and an independent direct-DFT reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

namespace sonaric {
namespace signal_tests {

// This is the log-mel value of zero energy under the formula in referenceLogMel, the level every
// silent frame must match.
constexpr float kSilence = -1.878231f;  // (ln(1e-5) + 4) / 4

// Sine of amplitude 0.5; at 3000 Hz and a 24000 Hz rate one period is 8 samples.
std::vector<float> tone(std::size_t n, double hz, double rate = 24000.0) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    return samples;
}

TEST(StyleTTS2MelExtractorTest, StandardSettings) {
    const auto mel = StyleTTS2MelExtractor::standard();
    EXPECT_EQ(mel.nFFT(), 2048);
    EXPECT_EQ(mel.winLength(), 1200);
    EXPECT_EQ(mel.hopLength(), 300);
    EXPECT_EQ(mel.nMels(), 80);
    // 2048 / 2 + 1 = 1025 bins, and 2^11 = 2048 gives log2N 11.
    EXPECT_EQ(mel.nFreqBins(), 1025);
    EXPECT_EQ(mel.log2N(), 11);
    EXPECT_TRUE(mel.hasDftSetup());
    // The 1200-sample periodic window sits centred in 2048 samples: 424 zeros on each side.
    const auto& window = mel.window();
    ASSERT_EQ(window.size(), 2048u);
    // Index 424 is the window's own first sample, which is zero, so the zero run covers 0 to 424
    // inclusive and the peak of 1 sits at 424 + 600.
    for (std::size_t i = 0; i <= 424; ++i) ASSERT_EQ(window[i], 0.0f) << i;
    EXPECT_GT(window[425], 0.0f);
    EXPECT_EQ(window[424 + 600], 1.0f);
    for (std::size_t i = 424 + 1200; i < 2048; ++i) ASSERT_EQ(window[i], 0.0f) << i;
    // The filterbank is flat and band-major: 80 rows of 1025 bins.
    EXPECT_EQ(mel.melFilterbankFlat().size(), 80u * 1025u);
}

TEST(StyleTTS2MelExtractorTest, FilterBankIsLaidOnASixteenKilohertzAxis) {
    const auto mel = StyleTTS2MelExtractor::standard();
    const auto& bank = mel.melFilterbankFlat();
    // Bin j stands for j * 7.8125 Hz: the last bin is 8000 Hz, the right edge of the top band (up to
    // the rounding of the mel round trip in single precision).
    for (std::size_t band = 0; band < 80; ++band) {
        EXPECT_EQ(bank[band * 1025 + 0], 0.0f);
        EXPECT_LT(bank[band * 1025 + 1024], 1e-4f);
    }
    // Unnormalised triangles: every band peaks below or at 1, and the top band reaches past 7 kHz.
    float topBandMax = 0.0f;
    for (std::size_t j = 0; j < 1025; ++j) {
        for (std::size_t band = 0; band < 80; ++band) EXPECT_LE(bank[band * 1025 + j], 1.0f);
        // Bins above 7000 / 7.8125 = 896 lie past 7 kHz.
        if (j * 7.8125 > 7000.0) topBandMax = std::max(topBandMax, bank[79 * 1025 + j]);
    }
    EXPECT_GT(topBandMax, 0.5f);

    // A 3 kHz tone at 24 kHz lands in bin 256, which this axis reads as 2 kHz.
    const auto result = mel.compute(tone(24000, 3000.0));
    // 24000 samples plus 2048 of padding give (26048 − 2048) / 300 + 1 = 81 frames.
    ASSERT_EQ(result.frames, 81);
    std::size_t loudest = 0;
    // Takes the loudest band in frame 40, the middle frame, away from the padded edges.
    for (std::size_t band = 1; band < 80; ++band)
        if (result.mel[band * 81 + 40] > result.mel[loudest * 81 + 40]) loudest = band;
    std::size_t expected = 0;
    for (std::size_t band = 1; band < 80; ++band)
        if (bank[band * 1025 + 256] > bank[expected * 1025 + 256]) expected = band;
    EXPECT_EQ(loudest, expected);
    EXPECT_GT(bank[expected * 1025 + 256], 0.5f);
}

TEST(StyleTTS2MelExtractorTest, SilenceAndFrameCounts) {
    const auto mel = StyleTTS2MelExtractor::standard();
    // Every pair fits frames = samples / 300 + 1: 1024 gives 3 + 1 = 4, 299 gives 1, and empty
    // input still yields one frame.
    const std::vector<std::pair<std::size_t, std::int64_t>> counts = {{0, 1},    {1, 1},    {299, 1},   {300, 2},
                                                                      {1024, 4}, {1025, 4}, {24000, 81}};
    for (const auto& [samples, frames] : counts) {
        SCOPED_TRACE(samples);
        const auto result = mel.compute(std::vector<float>(samples, 0.0f));
        ASSERT_EQ(result.frames, frames);
        ASSERT_EQ(result.mel.size(), std::size_t(80 * frames));
        for (const float value : result.mel) ASSERT_NEAR(value, kSilence, 1e-6f);
    }
}

// log-mel by the formulas, with a direct DFT in double precision.
std::vector<double> referenceLogMel(const StyleTTS2MelExtractor& mel, const std::vector<float>& audio,
                                    std::int64_t& frames) {
    // The signal is mirrored by 1024 samples on each side without repeating the edge sample. When
    // the input is shorter than the pad, the left index 1024 − k is clamped to the last sample and
    // the right index n − 2 − r to the first.
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t pad = 1024;
    std::vector<double> padded;
    for (std::int64_t k = 0; k < pad; ++k) padded.push_back(audio[std::size_t(std::min(n - 1, pad - k))]);
    for (const float s : audio) padded.push_back(s);
    for (std::int64_t r = 0; r < pad; ++r) padded.push_back(audio[std::size_t(std::max<std::int64_t>(0, n - 2 - r))]);
    // A frame starts every 300 samples while 2048 remain. For 700 samples that is (2748 − 2048) /
    // 300 + 1 = 3 frames.
    frames = (std::int64_t(padded.size()) - 2048) / 300 + 1;
    std::vector<double> out(std::size_t(80 * frames));
    std::vector<double> power(1025);
    for (std::int64_t i = 0; i < frames; ++i) {
        for (std::size_t k = 0; k < 1025; ++k) {
            double re = 0.0, im = 0.0;
            for (std::size_t t = 0; t < 2048; ++t) {
                const double x = padded[std::size_t(i * 300) + t] * mel.window()[t];
                // Skips the 848 taps where the window is zero, which add nothing to a finite sum.
                if (x == 0.0) continue;
                // Reducing k·t modulo 2048 gives the same angle with a smaller argument, keeping
                // cos and sin accurate.
                const double angle = -2.0 * std::numbers::pi * double(k * t % 2048) / 2048.0;
                re += x * std::cos(angle);
                im += x * std::sin(angle);
            }
            power[k] = re * re + im * im;
        }
        for (std::size_t band = 0; band < 80; ++band) {
            double energy = 0.0;
            for (std::size_t k = 0; k < 1025; ++k) energy += mel.melFilterbankFlat()[band * 1025 + k] * power[k];
            // Output is band-major with the frame index fastest, matching the layout of
            // result.mel.
            out[band * std::size_t(frames) + std::size_t(i)] = (std::log(1e-5 + energy) + 4.0) / 4.0;
        }
    }
    return out;
}

TEST(StyleTTS2MelExtractorTest, MatchesADirectTransformWithReflectPadding) {
    const auto mel = StyleTTS2MelExtractor::standard();
    // Short enough that both edges are padded by reflection inside one frame.
    std::vector<float> audio(700);
    std::uint32_t state = 12345;
    for (auto& s : audio) {
        state = state * 1664525u + 1013904223u;
        // Takes the top 24 bits of the 32-bit state, scaled to [0, 1) and shifted to [−0.5, 0.5).
        s = static_cast<float>(state >> 8) / float(1u << 24) - 0.5f;
    }
    std::int64_t frames = 0;
    const auto expected = referenceLogMel(mel, audio, frames);
    const auto result = mel.compute(audio);
    ASSERT_EQ(result.frames, frames);
    ASSERT_EQ(result.mel.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(result.mel[i], expected[i], 2e-4) << i;

    // One sample: both paddings repeat it.
    std::int64_t oneFrames = 0;
    // With n = 1 both clamps pick index 0.
    const auto one = referenceLogMel(mel, {0.25f}, oneFrames);
    const auto oneResult = mel.compute(std::vector<float>{0.25f});
    ASSERT_EQ(oneResult.frames, oneFrames);
    for (std::size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(oneResult.mel[i], one[i], 2e-4) << i;
}

TEST(StyleTTS2MelExtractorTest, ANonFiniteSampleSpoilsOnlyTheFramesThatSeeIt) {
    const auto mel = StyleTTS2MelExtractor::standard();
    std::vector<float> audio(3000, 0.0f);
    audio[300] = std::numeric_limits<float>::infinity();
    const auto result = mel.compute(audio);
    // 3000 / 300 + 1 = 11 frames.
    ASSERT_EQ(result.frames, 11);
    // The sample (padded index 1324) and its reflection (724) lie in the frames of starts 0 to 1200;
    // even where the window is zero, infinity times zero is not a number.
    for (std::int64_t band = 0; band < 80; ++band) {
        for (std::int64_t frame = 0; frame < 11; ++frame) {
            const float value = result.mel[std::size_t(band * 11 + frame)];
            // Frame 4 starts at 1200 and still covers index 1324. Frame 5 starts at 1500, past
            // both spoiled samples, so it and later frames stay silent.
            if (frame < 5)
                ASSERT_TRUE(std::isnan(value)) << band << " " << frame;
            else
                ASSERT_NEAR(value, kSilence, 1e-6f) << band << " " << frame;
        }
    }
}

TEST(StyleTTS2MelExtractorTest, RefusesImpossibleSettings) {
    // The rows fail in turn: a transform shorter than the window, a zero window, a zero hop, a
    // negative band count, a zero filter rate and a zero transform length.
    const std::vector<std::vector<std::int64_t>> settings = {
        // nFFT, winLength, hop, nMels, filterSampleRate
        {1024, 1200, 300, 80, 16000}, {2048, 0, 300, 80, 16000}, {2048, 1200, 0, 80, 16000},
        {2048, 1200, 300, -1, 16000}, {2048, 1200, 300, 80, 0},  {0, 0, 300, 80, 16000},
    };
    for (const auto& s : settings) {
        try {
            StyleTTS2MelExtractor(s[0], s[1], s[2], s[3], s[4], -4.0f, 4.0f, 1e-5f);
            ADD_FAILURE() << "accepted nFFT " << s[0] << " winLength " << s[1];
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::invalidTensorShape);
            // The error text names the class, not the failing setting.
            EXPECT_EQ(error.text(), "StyleTTS2MelExtractor");
        }
    }
    // An odd transform length works through the complex transform.
    const StyleTTS2MelExtractor odd(255, 200, 100, 8, 16000, -4.0f, 4.0f, 1e-5f);
    // 255 / 2 + 1 = 128 bins.
    EXPECT_EQ(odd.nFreqBins(), 128);
    // 1000 samples at hop 100 give 10 frames, which matches a pad of 127 per side: (1000 + 254 −
    // 255) / 100 + 1 = 10.
    EXPECT_EQ(odd.compute(tone(1000, 440.0)).frames, 10);
}

TEST(StyleTTS2NoiseSourceTest, GoldenDeviates) {
    const std::vector<std::pair<std::uint64_t, std::vector<float>>> cases = {
        {1, {-0.028250f, -0.227920f, 0.103091f}},
        {42, {0.414720f, -0.891886f, 1.729593f}},
        {0, {-0.538383f, 0.871572f, -0.178760f}},
    };
    for (const auto& [seed, expected] : cases) {
        SCOPED_TRACE(seed);
        StyleTTS2NoiseSource source(seed);
        // Successive deviates from one stream must match the golden values within 1e-6.
        for (const float value : expected) EXPECT_NEAR(source.nextGaussian(), value, 1e-6f);
    }
    // Seed 0 is the replacement seed itself.
    StyleTTS2NoiseSource zero(0);
    StyleTTS2NoiseSource replacement(0xDEADBEEFCAFEBABEull);
    // The first 16 deviates of both sources must be identical, not merely close.
    EXPECT_EQ(zero.nextGaussianArray(16), replacement.nextGaussianArray(16));
}

TEST(StyleTTS2NoiseSourceTest, ArraysContinueTheStream) {
    StyleTTS2NoiseSource a(7);
    StyleTTS2NoiseSource b(7);
    std::vector<float> one;
    for (int i = 0; i < 5; ++i) one.push_back(a.nextGaussian());
    const auto first = b.nextGaussianArray(2);
    std::vector<float> rest(3);
    b.fill(rest);
    // Two values from nextGaussianArray and three from fill equal five nextGaussian calls, so both
    // continue the same stream.
    EXPECT_EQ(std::vector<float>({first[0], first[1], rest[0], rest[1], rest[2]}), one);
    // Two stream steps per deviate.
    EXPECT_EQ(a.state(), 7 + 10 * 0x9E3779B97F4A7C15ull);
    EXPECT_TRUE(b.nextGaussianArray(0).empty());
    // A zero count returns an empty array, while a negative count throws.
    EXPECT_THROW(b.nextGaussianArray(-1), StyleTTS2Error);
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
    namespace C = StyleTTS2Constants;
    const auto sigmas =
        StyleTTS2DiffusionSchedule::karrasSigmas(C::diffusionSteps, C::sigmaMin, C::sigmaMax, C::rhoSchedule);
    const std::vector<double> expected = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    ASSERT_EQ(sigmas.size(), expected.size());
    // The tolerance is relative, so the final 0 must be exactly zero.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    // Two steps give three values, while one step and a negative count are refused.
    EXPECT_EQ(StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.5, 2.0, 7.0).size(), 3u);
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 1e-4, 3.0, 9.0), StyleTTS2Error);
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(-5, 1e-4, 3.0, 9.0), StyleTTS2Error);
}

}  // namespace signal_tests
}  // namespace sonaric
