// The Cohere log-mel front end against a double-precision reference written here (a plain DFT, the
// same Slaney filter bank and normalisation in double), its frame counts and edges, the window and
// filter bank, configuration errors, and padOrTruncate.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "tests/Support/Cohere/ScriptedCohere.hpp"

using namespace sonaric;

namespace {

using coheretest::modelConfig;
using coheretest::speechLike;

using Matrix = std::vector<std::vector<double>>;

// Checks CohereMelSpectrogram against a double-precision reference built here. The reference uses
// a centred Hann window, pre-emphasis, a direct O(n²) DFT, triangular mel filters of unit area, a
// guarded log and a per-band normalisation over the valid frames. It also covers frame counts,
// empty and short input, the window placement, the filter edges, refused configurations and
// padOrTruncate. reference() drives the path: it calls referenceFilterBank(), which places band
// edges with hzToMel/melToHz and sizes the transform with fftSizeOf. expectMatches then reports
// the worst absolute difference against the front end's output. hzToMel is linear below 1000 Hz
// and logarithmic above, and both branches meet at mel 15 (1000 / 66.666664 ≈ 15).
double hzToMel(double hz) {
    return hz < 1000.0 ? hz / 66.666664 : 15.0 + std::log(hz / 1000.0) / 0.068751775;
}
// This inverts hzToMel branch by branch, switching at mel 15, so melToHz(hzToMel(f)) ≈ f on both
// sides of 1000 Hz.
double melToHz(double mel) {
    return mel < 15.0 ? mel * 66.666664 : 1000.0 * std::exp((mel - 15.0) * 0.068751775);
}

// Returns the smallest power of two not below n, or 1 for n ≤ 1. For example, 400 → 512, 300 → 512
// and 257 → 512.
std::int64_t fftSizeOf(std::int64_t n) {
    std::int64_t size = 1;
    while (size < n) size *= 2;
    return size;
}

// Builds nMels triangles on nMels + 2 edges evenly spaced in mel from fMin to fMax, where band b
// uses edges b, b+1 and b+2. Bin k lies at k × sampleRate / nFFT Hz; at 16000 Hz with nFFT 512
// that is 31.25 Hz per bin over 257 bins.
Matrix referenceFilterBank(const CohereMelSpectrogram::Config& c) {
    const std::int64_t nFFT = fftSizeOf(c.winLength), nBins = nFFT / 2 + 1;
    const double melLo = hzToMel(c.fMin), melHi = hzToMel(c.fMax);
    Matrix bank(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(nBins), 0.0));
    for (std::int64_t b = 0; b < c.nMels; ++b) {
        const auto edge = [&](std::int64_t i) {
            // The divisor nMels + 1 makes edge(0) equal to fMin and edge(nMels + 1) equal to fMax.
            return melToHz(melLo + static_cast<double>(i) * (melHi - melLo) / static_cast<double>(c.nMels + 1));
        };
        const double lo = edge(b), centre = edge(b + 1), hi = edge(b + 2);
        for (std::int64_t k = 0; k < nBins; ++k) {
            const double f = static_cast<double>(c.sampleRate) * static_cast<double>(k) / static_cast<double>(nFFT);
            double w = 0.0;
            // Bins outside [lo, hi] keep weight 0. The rising side includes the centre, where the
            // weight is 1.
            if (lo <= f && f <= hi) w = f <= centre ? (f - lo) / (centre - lo) : (hi - f) / (hi - centre);
            // Scaling by 2 / (hi − lo) gives every triangle an area of 1 in Hz, so wide high bands
            // get low peaks.
            bank[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] = w * 2.0 / (hi - lo);
        }
    }
    return bank;
}

// Log-mel values (band-major) before and after the per-band normalisation, in double precision.
struct Reference {
    // Band-major values [nMels][frames] of log(guard + filtered energy), before normalisation.
    Matrix raw;
    // Same shape as raw, with valid frames normalised per band and all later frames set to 0.
    Matrix normalised;
    // Equals samples / hopLength, rounded down.
    std::int64_t validFrames = 0;
};

// Returns both matrices so tests can check the raw values (below two valid frames) or the
// normalised ones.
Reference reference(const std::vector<float>& audio, const CohereMelSpectrogram::Config& c) {
    const std::int64_t nFFT = fftSizeOf(c.winLength), nBins = nFFT / 2 + 1, n = static_cast<std::int64_t>(audio.size());
    std::vector<double> window(static_cast<std::size_t>(nFFT), 0.0);
    // Centres the window in the transform frame: winLength 400 in nFFT 512 leaves 56 zeros on each
    // side.
    const std::int64_t offset = (nFFT - c.winLength) / 2;
    for (std::int64_t i = 0; i < c.winLength; ++i)
        window[static_cast<std::size_t>(offset + i)] =
            0.5 *
            (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(c.winLength - 1)));
    // Zero padding of nFFT / 2 on each side (n + nFFT in all) centres frame t on sample t ×
    // hopLength.
    std::vector<double> padded(static_cast<std::size_t>(n + nFFT), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        double y = audio[static_cast<std::size_t>(i)];
        // Pre-emphasis y[i] = x[i] − preemph · x[i−1] starts at the second sample. Sample 0 is
        // kept as is, a one-sample signal is not filtered, and preemph 0 skips the step.
        if (c.preemph != 0.0f && n >= 2 && i > 0)
            y -= static_cast<double>(c.preemph) * audio[static_cast<std::size_t>(i - 1)];
        padded[static_cast<std::size_t>(nFFT / 2 + i)] = y;
    }
    // Twiddles are tabulated once. The index (k·m) mod nFFT is valid because cos and sin repeat
    // every nFFT steps.
    std::vector<double> cosines(static_cast<std::size_t>(nFFT)), sines(static_cast<std::size_t>(nFFT));
    for (std::int64_t m = 0; m < nFFT; ++m) {
        cosines[static_cast<std::size_t>(m)] =
            std::cos(2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(nFFT));
        sines[static_cast<std::size_t>(m)] =
            std::sin(2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(nFFT));
    }
    const Matrix bank = referenceFilterBank(c);
    // Counting frames as n/hop + 1 with n/hop valid means the last frame never counts as valid.
    // For example, 80000 samples at hop 160 give 501 frames, 500 of them valid.
    const std::int64_t frames = n / c.hopLength + 1;
    Reference r;
    r.validFrames = n / c.hopLength;
    r.raw.assign(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(frames), 0.0));
    std::vector<double> frame(static_cast<std::size_t>(nFFT)), spectrum(static_cast<std::size_t>(nBins));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t i = 0; i < nFFT; ++i)
            frame[static_cast<std::size_t>(i)] =
                padded[static_cast<std::size_t>(t * c.hopLength + i)] * window[static_cast<std::size_t>(i)];
        for (std::int64_t k = 0; k < nBins; ++k) {
            double re = 0.0, im = 0.0;
            for (std::int64_t m = 0; m < nFFT; ++m) {
                const auto phase = static_cast<std::size_t>((k * m) % nFFT);
                re += frame[static_cast<std::size_t>(m)] * cosines[phase];
                im -= frame[static_cast<std::size_t>(m)] * sines[phase];
            }
            // magPower 2 gives power, 1 gives magnitude, and other values such as 1.5 are allowed.
            spectrum[static_cast<std::size_t>(k)] = std::pow(std::hypot(re, im), static_cast<double>(c.magPower));
        }
        for (std::int64_t b = 0; b < c.nMels; ++b) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < nBins; ++k)
                sum += bank[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] *
                       spectrum[static_cast<std::size_t>(k)];
            // The guard keeps a silent band at log(guard) instead of −∞.
            r.raw[static_cast<std::size_t>(b)][static_cast<std::size_t>(t)] =
                std::log(static_cast<double>(c.logZeroGuard) + sum);
        }
    }
    r.normalised = r.raw;
    const std::int64_t v = r.validFrames;
    for (auto& row : r.normalised) {
        // With fewer than two valid frames a band stays raw, because the sample variance below
        // divides by v − 1.
        if (v > 1) {
            double mean = 0.0;
            for (std::int64_t t = 0; t < v; ++t) mean += row[static_cast<std::size_t>(t)];
            mean /= static_cast<double>(v);
            double squares = 0.0;
            for (std::int64_t t = 0; t < v; ++t)
                squares += (row[static_cast<std::size_t>(t)] - mean) * (row[static_cast<std::size_t>(t)] - mean);
            // Adding cmvnEpsilon to σ means a constant band (σ = 0) divides zero deviations by
            // epsilon and becomes all 0.
            const double sigma = std::sqrt(squares / static_cast<double>(v - 1));
            for (std::int64_t t = 0; t < v; ++t)
                row[static_cast<std::size_t>(t)] = (row[static_cast<std::size_t>(t)] - mean) / (c.cmvnEpsilon + sigma);
        }
        // Frames from validFrames on, including the last padded frame, become 0. The max with 0
        // guards a negative count.
        for (std::int64_t t = std::max<std::int64_t>(v, 0); t < frames; ++t) row[static_cast<std::size_t>(t)] = 0.0;
    }
    return r;
}

// Shapes must match exactly. Values are then reduced to the single largest absolute difference, so
// each case reports one worst error instead of thousands.
void expectMatches(const std::vector<std::vector<float>>& actual, const Matrix& expected, double tolerance,
                   const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    double worst = 0.0;
    for (std::size_t b = 0; b < actual.size(); ++b) {
        ASSERT_EQ(actual[b].size(), expected[b].size()) << label;
        for (std::size_t t = 0; t < actual[b].size(); ++t)
            worst = std::max(worst, std::fabs(static_cast<double>(actual[b][t]) - expected[b][t]));
    }
    EXPECT_LT(worst, tolerance) << label;
}

TEST(CohereMelSpectrogramTest, FrameCountsAndTheEdgesOfTheSignal) {
    const CohereMelSpectrogram mel(modelConfig());
    // The model front end transforms 512 points, which gives the 257-bin filter bank tested below.
    ASSERT_EQ(mel.nFFT(), 512);

    // Empty audio: one frame, nothing valid, every value 0.
    const auto empty = mel.compute({});
    EXPECT_EQ(empty.validFrames, 0);
    ASSERT_EQ(empty.mel.size(), 128u);
    for (const auto& row : empty.mel) EXPECT_EQ(row, std::vector<float>{0.0f});

    // 160 samples: two frames; frame 0 holds the plain log-mel values (no normalisation below two
    // valid frames) and frame 1 is 0.
    const auto short160 = speechLike(160);
    const auto out = mel.compute(short160);
    EXPECT_EQ(out.validFrames, 1);
    const auto expected = reference(short160, modelConfig());
    for (std::size_t b = 0; b < 128; ++b) {
        ASSERT_EQ(out.mel[b].size(), 2u);
        // With one valid frame the output is the raw log-mel value, compared in float against the
        // double reference.
        EXPECT_NEAR(out.mel[b][0], expected.raw[b][0], 1e-3) << b;
        EXPECT_EQ(out.mel[b][1], 0.0f);
    }

    // 1600 zeros: every log value is ln(guard), σ = 0, so the ten valid frames become 0, and frame 10 too.
    const auto zeros = mel.compute(std::vector<float>(1600, 0.0f));
    EXPECT_EQ(zeros.validFrames, 10);
    for (const auto& row : zeros.mel) EXPECT_EQ(row, std::vector<float>(11, 0.0f));

    // Valid frames are the sample count divided by the hop, rounded down, with 0 for negatives:
    // 159 → 0 and 560000 → 3500.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    EXPECT_EQ(mel.validFrameCount(159), 0);
    EXPECT_EQ(mel.validFrameCount(560000), 3500);
}

// Four configurations vary power, pre-emphasis, guard, window, bands, frequency range and epsilon.
// 3333 samples is not a hop multiple and gives 20 valid frames (3333 / 160 = 20.8).
TEST(CohereMelSpectrogramTest, MatchesTheDoublePrecisionReference) {
    const struct {
        std::string label;
        CohereMelSpectrogram::Config config;
        std::size_t samples;
    } cases[] = {
        {"model front end, 5 s", modelConfig(), 80000},
        {"magnitude, no pre-emphasis",
         [] {
             auto c = modelConfig();
             // Magnitude with pre-emphasis 0 takes the reference's no-filter branch.
             c.magPower = 1.0f;
             c.preemph = 0.0f;
             c.logZeroGuard = 1e-5f;
             return c;
         }(),
         4000},
        {"window 512, 64 bands, 300-7000 Hz",
         [] {
             auto c = modelConfig(512);
             c.nMels = 64;
             c.fMin = 300.0f;
             c.fMax = 7000.0f;
             c.cmvnEpsilon = 0.01f;
             return c;
         }(),
         4000},
        {"window 300, power 1.5",
         [] {
             // A 300-sample window is not a power of two: it sits in a 512-point transform with
             // 106 zeros on each side.
             auto c = modelConfig(300);
             c.magPower = 1.5f;
             return c;
         }(),
         3333},
    };
    for (const auto& c : cases) {
        const auto audio = speechLike(c.samples);
        const CohereMelSpectrogram mel(c.config);
        const auto out = mel.compute(audio);
        // compute returns normalised values, so the comparison is against the normalised matrix
        // with tolerance 2e-3.
        const auto expected = reference(audio, c.config);
        EXPECT_EQ(out.validFrames, expected.validFrames) << c.label;
        expectMatches(out.mel, expected.normalised, 2e-3, c.label);
    }
}

TEST(CohereMelSpectrogramTest, ThirtyFiveSecondsFitTheEncoderExactly) {
    // 560000 / 160 = 3500 valid frames and 3501 in all, so fitting to 3500 drops only the zero
    // frame.
    const CohereMelSpectrogram mel(modelConfig());
    const auto out = mel.compute(speechLike(560000));
    EXPECT_EQ(out.validFrames, 3500);
    ASSERT_EQ(out.mel.size(), 128u);
    for (const auto& row : out.mel) {
        ASSERT_EQ(row.size(), 3501u);
        EXPECT_EQ(row[3500], 0.0f);
        // Each band is normalised over its 3500 valid frames: mean 0 and (divisor V − 1) deviation 1.
        double mean = 0.0;
        for (std::size_t t = 0; t < 3500; ++t) mean += row[t];
        mean /= 3500.0;
        double squares = 0.0;
        for (std::size_t t = 0; t < 3500; ++t) squares += (row[t] - mean) * (row[t] - mean);
        EXPECT_NEAR(mean, 0.0, 1e-4);
        // The divisor 3499 (V − 1) matches the one used by the normalisation.
        EXPECT_NEAR(std::sqrt(squares / 3499.0), 1.0, 1e-3);
    }
    const auto fitted = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
    EXPECT_EQ(fitted.featureLength, 3500);
    for (std::size_t b = 0; b < 128; ++b) {
        ASSERT_EQ(fitted.mel[b].size(), 3500u);
        // Exact equality shows truncation copies values unchanged.
        EXPECT_EQ(fitted.mel[b][3499], out.mel[b][3499]);
    }
}

// In the first three cases rows are cut or zero-padded to the target width, and featureLength is
// the smaller of the valid count and the target: 4→3 gives 3, while targets 5 and 7 keep 4.
TEST(CohereMelSpectrogramTest, PadOrTruncate) {
    const std::vector<std::vector<float>> rows = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
    auto cut = CohereMelSpectrogram::padOrTruncate(rows, 4, 3);
    EXPECT_EQ(cut.featureLength, 3);
    EXPECT_EQ(cut.mel, (std::vector<std::vector<float>>{{1, 2, 3}, {6, 7, 8}}));
    auto same = CohereMelSpectrogram::padOrTruncate(rows, 4, 5);
    EXPECT_EQ(same.featureLength, 4);
    EXPECT_EQ(same.mel, rows);
    auto padded = CohereMelSpectrogram::padOrTruncate(rows, 4, 7);
    EXPECT_EQ(padded.featureLength, 4);
    EXPECT_EQ(padded.mel, (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 0, 0}, {6, 7, 8, 9, 10, 0, 0}}));
    // With no rows, featureLength is 0 even though 4 valid frames were claimed.
    auto none = CohereMelSpectrogram::padOrTruncate({}, 4, 7);
    EXPECT_EQ(none.featureLength, 0);
    EXPECT_TRUE(none.mel.empty());

    // 5 s: 501 frames, 500 valid; 2999 zeros appended to every row.
    const CohereMelSpectrogram mel(modelConfig());
    const auto out = mel.compute(speechLike(80000));
    ASSERT_EQ(out.mel[0].size(), 501u);
    // 501 frames padded to 3500 add 2999 zeros, and featureLength stays at the 500 valid frames.
    const auto fitted = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
    EXPECT_EQ(fitted.featureLength, 500);
    for (std::size_t b = 0; b < 128; ++b) {
        ASSERT_EQ(fitted.mel[b].size(), 3500u);
        EXPECT_TRUE(std::equal(out.mel[b].begin(), out.mel[b].end(), fitted.mel[b].begin()));
        // Frame 500 is already 0 from compute, so only the appended columns from 501 onward are
        // checked here.
        EXPECT_TRUE(std::all_of(fitted.mel[b].begin() + 501, fitted.mel[b].end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(CohereMelSpectrogramTest, WindowCentredInTheTransform) {
    const struct {
        std::int64_t winLength, nFFT;
    } sizes[] = {{400, 512}, {512, 512}, {3, 4}, {257, 512}, {256, 256}, {2, 2}, {513, 1024}};
    // fftSize rounds up to a power of two, with 0 and 1 both giving 1.
    for (const auto& s : sizes) EXPECT_EQ(CohereMelSpectrogram::fftSize(s.winLength), s.nFFT) << s.winLength;
    EXPECT_EQ(CohereMelSpectrogram::fftSize(1), 1);
    EXPECT_EQ(CohereMelSpectrogram::fftSize(0), 1);

    const CohereMelSpectrogram mel(modelConfig(400));
    const auto& window = mel.paddedWindow();
    ASSERT_EQ(window.size(), 512u);
    // The 400-sample window lies at offsets 56–455 of 512, with zeros at 0–55 and 456–511.
    for (std::size_t i = 0; i < 56; ++i) {
        EXPECT_EQ(window[i], 0.0f) << i;
        EXPECT_EQ(window[511 - i], 0.0f) << i;
    }
    // Index 56 is the Hann start (exactly 0). Index 455 is its end, only near 0 because of float
    // cosine.
    EXPECT_EQ(window[56], 0.0f);
    EXPECT_NEAR(window[455], 0.0f, 1e-6);
    for (std::size_t i = 0; i < 400; ++i)
        EXPECT_NEAR(window[56 + i], 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(i) / 399.0)), 1e-6)
            << i;
    // Single precision with 2π as 6.28318501: the value at i = 1 is exactly what that formula gives.
    EXPECT_EQ(window[57], 0.5f * (1.0f - std::cos((1.0f * 6.28318501f) / 399.0f)));

    const CohereMelSpectrogram full(modelConfig(512));
    // A 512-sample window fills the transform, so its first value is the Hann zero and the next is
    // positive.
    EXPECT_EQ(full.paddedWindow().front(), 0.0f);
    EXPECT_GT(full.paddedWindow()[1], 0.0f);
}

// The tolerance is relative to each band's peak, because unit-area scaling gives wide high bands
// small weights.
TEST(CohereMelSpectrogramTest, FilterBankSpansZeroToNyquist) {
    const auto config = modelConfig();
    const CohereMelSpectrogram mel(config);
    const auto& bank = mel.melFilter();
    ASSERT_EQ(bank.size(), 128u);
    // 512 / 2 + 1 = 257 bins.
    ASSERT_EQ(bank[0].size(), 257u);
    const Matrix expected = referenceFilterBank(config);
    for (std::size_t b = 0; b < 128; ++b) {
        double peak = 0.0;
        for (double w : expected[b]) peak = std::max(peak, w);
        for (std::size_t k = 0; k < 257; ++k) EXPECT_NEAR(bank[b][k], expected[b][k], 1e-4 * peak) << b << " " << k;
    }
    // Band 0 starts at 0 Hz: bin 0 sits on its lower edge, bin 1 inside.
    EXPECT_EQ(bank[0][0], 0.0f);
    EXPECT_GT(bank[0][1], 0.0f);
    // The last band ends at 8000 Hz, the Nyquist bin, up to rounding.
    EXPECT_GT(bank[127][255], 0.0f);
    // Bin 256 is 8000 Hz, the upper edge of band 127, where the weight is only rounding noise.
    EXPECT_LT(std::fabs(bank[127][256]), 1e-3f * bank[127][255]);
    // Bins 0–199 (up to 6218.75 Hz) lie below band 127's lower edge.
    for (std::size_t k = 0; k < 200; ++k) EXPECT_EQ(bank[127][k], 0.0f) << k;
}

// A hop ≤ 0, a window ≤ 1 or a negative band count must throw invalidInput from the constructor.
// ADD_FAILURE only runs if construction returned.
TEST(CohereMelSpectrogramTest, ConfigurationsThatCannotFrameTheSignalAreRefused) {
    const struct {
        std::string label;
        CohereMelSpectrogram::Config config;
    } cases[] = {
        {"hop 0",
         [] {
             auto c = modelConfig();
             c.hopLength = 0;
             return c;
         }()},
        {"hop −160",
         [] {
             auto c = modelConfig();
             c.hopLength = -160;
             return c;
         }()},
        {"window 1", modelConfig(1)},
        {"window 0", modelConfig(0)},
        {"window −4", modelConfig(-4)},
        {"bands −1",
         [] {
             auto c = modelConfig();
             c.nMels = -1;
             return c;
         }()},
    };
    for (const auto& c : cases) {
        try {
            CohereMelSpectrogram mel(c.config);
            ADD_FAILURE() << c.label;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.errorCase(), CohereAsrError::Case::invalidInput) << c.label;
        }
    }
    // No bands is a valid (if useless) front end: the matrix has no rows.
    auto none = modelConfig();
    none.nMels = 0;
    // Zero bands pass the constructor checks and give an empty matrix.
    EXPECT_TRUE(CohereMelSpectrogram(none).compute(speechLike(320)).mel.empty());
}

}  // namespace
