/*
 * Checks KokoroAneV3NativeSource, decoded from the shared JSON fixture, against plain loop
 * references. harmonicSource turns per-frame F0 into 300 samples per frame, and spectralFeatures
 * turns a waveform into 22 feature rows per hop of 5 samples. The harmonic reference is compared
 * with exact equality, so its float steps must round as harmonicSource's do. The spectral
 * reference is compared with tolerances instead. Further tests pin the unvoiced threshold, the
 * input limits, the error messages and the checks made when parameters are decoded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <vector>

#include "Platform/Foundation/DecodingError.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3NativeSource.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroV3Fixture.hpp"

namespace kokoro_v3_native_source_tests {

using sonaric::KokoroAneV3Error;
using sonaric::KokoroAneV3NativeSource;

// Each test decodes its own copy from the fixture text, so no state is shared between tests.
KokoroAneV3NativeSource fixtureSource() {
    return KokoroAneV3NativeSource::decode(kokorov3test::nativeSourceJSON());
}

// The harmonic source written out step by step, one sample at a time.
std::vector<float> referenceSource(const KokoroAneV3NativeSource::Parameters& p, const std::vector<float>& f0) {
    // Worked sizes: 40 frames give 12000 samples and one frame gives 300.
    const std::size_t n = f0.size(), length = 300 * n;
    // Every sample starts at the bias, each of the 9 harmonics adds its weighted term, and tanh is
    // applied at the end.
    std::vector<float> out(length, p.linearBias);
    for (int k = 1; k <= 9; ++k) {
        std::vector<float> phase(n);
        double s = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // Per-sample step of harmonic k as a fraction of a cycle at 24000 samples per second;
            // for 220 Hz and k = 1 it is about 0.0091667.
            const float r = f0[j] * static_cast<float>(k) / 24000.0f;
            float a = 0;
            // Adding r 300 times in float, rather than multiplying, keeps the rounding of a float
            // sum of 300 equal steps, which the exact comparisons with harmonicSource rely on.
            for (int i = 0; i < 300; ++i) a += r;
            // The frame's mean step is accumulated in double across frames, so phase[j] is the
            // phase reached at the end of frame j.
            s += static_cast<double>(a / 300.0f);
            // Turns the accumulated fraction of a cycle into radians and scales it by the 300
            // samples per frame.
            phase[j] = static_cast<float>(s) * 6.283185f * 300.0f;
        }
        for (std::size_t m = 0; m < length; ++m) {
            // Maps sample centres onto frame positions with 0.0033333334, close to 1/300: m = 0
            // gives about -0.498 and m = 450 about 1.0017, before clamping.
            float x = (static_cast<float>(m) + 0.5f) * 0.0033333334f - 0.5f;
            // Clamping to [0, n - 1] makes samples outside the first and last centres hold the end
            // values; with one frame every sample reads phase[0].
            if (x > static_cast<float>(n - 1)) x = static_cast<float>(n - 1);
            if (x < 0) x = 0;
            const auto i = static_cast<std::size_t>(std::floor(x));
            const float t = x - static_cast<float>(i);
            const float phi = (1 - t) * phase[i] + t * phase[std::min(i + 1, n - 1)];
            // Voicing is decided per frame with a strict > 10 Hz test, so exactly 10 Hz counts as
            // unvoiced.
            const float uv = f0[m / 300] > 10.0f ? 1.0f : 0.0f;
            // The noise term has a fixed amplitude and is not random: 0.003 when voiced and
            // 0.033333335 when unvoiced, both scaled by 0.01.
            const float noise = (uv * 0.003f + (1 - uv) * 0.033333335f) * 0.01f;
            // Unvoiced samples get only the noise term, so each of them has the same value.
            out[m] += p.linearWeights[k - 1] * (noise + uv * (std::sin(phi) * 0.1f));
        }
    }
    for (float& v : out) v = std::tanh(v);
    return out;
}

// The features written out frame by frame, without a matrix library.
std::vector<float> referenceFeatures(const KokoroAneV3NativeSource::Parameters& p, const std::vector<float>& w) {
    // With a hop of 5 samples, 137 samples give 28 frames, 4 give 1 and 5 give 2.
    const std::size_t n = w.size(), frames = n / 5 + 1;
    // Ten copies of each edge sample go on both sides, so the last frame, which starts at 5 * (n /
    // 5) <= n, still has 20 samples to read.
    std::vector<float> padded(10, w.front());
    padded.insert(padded.end(), w.begin(), w.end());
    padded.insert(padded.end(), 10, w.back());
    // Channel-major layout: rows 0 to 10 hold magnitudes and rows 11 to 21 hold phases, each row
    // frames long.
    std::vector<float> out(22 * frames);
    for (std::size_t c = 0; c < frames; ++c)
        for (std::size_t b = 0; b < 11; ++b) {
            float re = 0, im = 0;
            for (std::size_t r = 0; r < 20; ++r) {
                // Row b of each basis has 20 entries, dotted with the 20-sample window that starts
                // at 5 * c.
                re += p.realBasis[b * 20 + r] * padded[5 * c + r];
                im += p.imagBasis[b * 20 + r] * padded[5 * c + r];
            }
            // Bins 0 and 10 drop their imaginary part, so their phase is exactly 0 or pi, set by
            // the sign of the real part.
            if (b == 0 || b == 10) im = 0;
            // The 1e-14 term gives a zero bin a magnitude of 1e-7 rather than 0.
            out[b * frames + c] = std::sqrt(re * re + im * im + 1e-14f);
            out[(11 + b) * frames + c] = std::atan2(im, re);
        }
    return out;
}

// The value harmonicSource yields for unvoiced frames: the bias plus each weight times the
// unvoiced noise amplitude, passed through tanh.
float unvoicedConstant(const KokoroAneV3NativeSource::Parameters& p) {
    float out = p.linearBias;
    for (int k = 0; k < 9; ++k) out += p.linearWeights[k] * (0.033333335f * 0.01f);
    return std::tanh(out);
}

// The number in the description follows the error case (1 for missingOutput, 2 for missingModel),
// while describing() shows the case name with its argument.
TEST(KokoroAneV3Error, DescribesLikeAPlatformErrorAndShowsTheMessageWhenDescribed) {
    const auto error = KokoroAneV3Error::missingOutput("bert_dur");
    EXPECT_EQ(error.errorDescription(),
              "The operation couldn\u2019t be completed. (Sonaric.KokoroAneV3Error error 1.)");
    EXPECT_EQ(error.describing(), "missingOutput(\"bert_dur\")");
    EXPECT_EQ(KokoroAneV3Error::missingModel("Static buckets").errorDescription(),
              "The operation couldn\u2019t be completed. (Sonaric.KokoroAneV3Error error 2.)");
}

TEST(KokoroAneV3NativeSource, HarmonicSourceMatchesTheStepByStepReference) {
    const auto source = fixtureSource();
    std::vector<float> f0;
    // Frames 0, 7, 14 and so on have F0 0 and are unvoiced; the others rise from 93.5 Hz in 13.5
    // Hz steps.
    for (int j = 0; j < 40; ++j) f0.push_back(j % 7 == 0 ? 0.0f : 80.0f + 13.5f * static_cast<float>(j));
    const auto samples = source.harmonicSource(f0);
    ASSERT_EQ(samples.size(), 12000u);
    // Exact equality: harmonicSource has to round the same way as the reference at every step.
    EXPECT_EQ(samples, referenceSource(source.parameters, f0));
}

TEST(KokoroAneV3NativeSource, OneFrameHoldsItsEndPhaseOnEverySample) {
    const auto source = fixtureSource();
    const auto samples = source.harmonicSource(std::vector<float>{220.0f});
    ASSERT_EQ(samples.size(), 300u);
    // With one frame the clamp sends every sample to phase[0], the phase at the frame's end, so
    // all 300 samples are equal.
    for (float v : samples) EXPECT_EQ(v, samples.front());
    EXPECT_EQ(samples, referenceSource(source.parameters, {220.0f}));
    // 300 samples with a hop of 5 give 300 / 5 + 1 = 61 frames of 22 rows.
    EXPECT_EQ(source.spectralFeatures(samples).size(), 22u * 61u);
}

TEST(KokoroAneV3NativeSource, TenHertzAndSilenceAreUnvoicedConstants) {
    const auto source = fixtureSource();
    const float constant = unvoicedConstant(source.parameters);
    // Both 0 and exactly 10 Hz fail the > 10 Hz test.
    for (float pitch : {0.0f, 10.0f}) {
        const auto samples = source.harmonicSource(std::vector<float>(3, pitch));
        for (float v : samples) ASSERT_EQ(v, constant) << pitch;
    }
    // Just above the threshold the sines come in.
    const auto voiced = source.harmonicSource(std::vector<float>(3, 10.5f));
    // Sample 450 falls in frame 1 and reads phase[1]; at 10.5 Hz the sine term moves it off the
    // constant.
    EXPECT_NE(voiced[450], constant);
}

TEST(KokoroAneV3NativeSource, FrameCountLimitsAndNonFinitePitchAreRefused) {
    const auto source = fixtureSource();
    // 4000 frames is the largest count accepted, giving 4000 * 300 samples.
    EXPECT_EQ(source.harmonicSource(std::vector<float>(4000, 100.0f)).size(), 1200000u);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An empty input, one frame over the limit, an infinite pitch and a NaN pitch all raise the
    // same invalidInput error.
    for (const auto& f0 : std::vector<std::vector<float>>{{}, std::vector<float>(4001, 100.0f), {100, inf}, {nan}}) {
        const auto error = kokorotest::caughtV3Error([&] { source.harmonicSource(f0); });
        EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::invalidInput);
        EXPECT_EQ(error.message(), "Expected 1...4000 finite F0 frames");
    }
}

TEST(KokoroAneV3NativeSource, SpectralFeaturesMatchTheReferenceAndCountFramesFromTheHop) {
    const auto source = fixtureSource();
    std::vector<float> wave;
    for (int i = 0; i < 137; ++i) wave.push_back(std::sin(0.3f * static_cast<float>(i)) * 0.5f - 0.1f);
    const auto features = source.spectralFeatures(wave);
    const auto expected = referenceFeatures(source.parameters, wave);
    ASSERT_EQ(features.size(), expected.size());
    // Sums in another order differ in the last bits, and a phase near a zero bin is all noise: the
    // bins are compared as the complex values that magnitude and phase describe.
    const std::size_t frames = 137 / 5 + 1;
    for (std::size_t b = 0; b < 11; ++b)
        for (std::size_t c = 0; c < frames; ++c) {
            const float m = features[b * frames + c], p = features[(11 + b) * frames + c];
            const float em = expected[b * frames + c], ep = expected[(11 + b) * frames + c];
            // The magnitude tolerance is relative for magnitudes above 1 and absolute below 1.
            EXPECT_NEAR(m, em, 1e-5f * std::max(1.0f, em)) << b << " " << c;
            EXPECT_NEAR(m * std::cos(p), em * std::cos(ep), 1e-5f) << b << " " << c;
            EXPECT_NEAR(m * std::sin(p), em * std::sin(ep), 1e-5f) << b << " " << c;
        }
    // 4 samples give one frame and 5 give two, which confirms the n / 5 + 1 frame count.
    EXPECT_EQ(source.spectralFeatures(std::vector<float>(4, 0.5f)).size(), 22u);
    EXPECT_EQ(source.spectralFeatures(std::vector<float>(5, 0.5f)).size(), 44u);
}

TEST(KokoroAneV3NativeSource, DcAndNyquistPhasesAreZeroOrPiByTheSignOfTheRealPart) {
    const auto source = fixtureSource();
    for (float level : {0.5f, -0.5f}) {
        // 50 samples give 50 / 5 + 1 = 11 frames.
        const auto features = source.spectralFeatures(std::vector<float>(50, level));
        const std::size_t frames = 11;
        for (std::size_t c = 0; c < frames; ++c) {
            // A constant signal: all energy in bin 0, whose real part has the signal's sign.
            EXPECT_FLOAT_EQ(features[(11 + 0) * frames + c], level > 0 ? 0.0f : std::numbers::pi_v<float>);
            const float nyquist = features[(11 + 10) * frames + c];
            // The imaginary part of bin 10 is zeroed, so only the sign of its real part chooses
            // between 0 and pi.
            EXPECT_TRUE(nyquist == 0.0f || nyquist == std::numbers::pi_v<float>) << nyquist;
        }
    }
}

TEST(KokoroAneV3NativeSource, EmptyOrNonFiniteWaveformsAreRefused) {
    const auto source = fixtureSource();
    // An empty waveform and one that holds a NaN both raise the same message.
    for (const auto& wave : std::vector<std::vector<float>>{{}, {0.1f, std::numeric_limits<float>::quiet_NaN()}}) {
        const auto error = kokorotest::caughtV3Error([&] { source.spectralFeatures(wave); });
        EXPECT_EQ(error.message(), "Expected finite nonempty waveform");
    }
}

TEST(KokoroAneV3NativeSource, ParameterCountsAreCheckedAndDecodingErrorsPassThrough) {
    auto document = nlohmann::json::parse(kokorov3test::nativeSourceJSON());
    EXPECT_NO_THROW(KokoroAneV3NativeSource::decode(document.dump()));
    // One extra element in any of the parameter arrays fails the count check with a
    // KokoroAneV3Error.
    for (const char* key : {"linear_weights", "real_basis", "imag_basis"}) {
        auto changed = document;
        changed[key].push_back(0.5);
        const auto error = kokorotest::caughtV3Error([&] { KokoroAneV3NativeSource::decode(changed.dump()); });
        EXPECT_EQ(error.message(), "Invalid native source parameters") << key;
    }
    auto missing = document;
    missing.erase("linear_bias");
    // A missing field surfaces as platform::DecodingError itself, not wrapped in a
    // KokoroAneV3Error.
    EXPECT_THROW(KokoroAneV3NativeSource::decode(missing.dump()), platform::DecodingError);
    // An unreadable path is only required to throw some std::exception.
    EXPECT_THROW(KokoroAneV3NativeSource::load("/nonexistent/native-source.json"), std::exception);
}

}  // namespace kokoro_v3_native_source_tests
