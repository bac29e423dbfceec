/*
 * Checks LuxTtsMelExtractor and LuxTtsSolver through their static helpers and direct outputs. For
 * the extractor it covers mel frame counts and shapes, the log floor for silence, the window and
 * filterbank tables, and reflection padding of short input checked against a direct DFT. It also
 * checks band placement for a tone and agreement across threads. For the solver it covers the
 * features-length estimate, the shifted time grid, the token-to-frame index and the anchor Euler
 * update, with their rejections.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSolver.hpp"

namespace sonaric {
namespace luxtts_signal_tests {

// A sine at hz sampled at 24 kHz, the rate the extractor is given throughout.
std::vector<float> sine(std::size_t count, double hz, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 24000.0));
    return samples;
}

TEST(LuxTtsMelExtractorTests, FrameCountsFollowTheHalfHopRule) {
    const LuxTtsMelExtractor extractor;
    ASSERT_TRUE(extractor.hasDftSetup());
    const struct {
        std::size_t samples;
        std::size_t frames;
    } cases[] = {{0, 0}, {127, 0}, {128, 1}, {300, 1}, {383, 1}, {384, 2}, {24000, 94}, {120000, 469}};
    for (const auto& c : cases) {
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(static_cast<std::int64_t>(c.samples)),
                  static_cast<std::int64_t>(c.frames));
        const auto frames = extractor.extract(sine(c.samples, 440.0, 0.5f));
        ASSERT_EQ(frames.size(), c.frames) << c.samples;
        // Each frame holds 100 mel bands.
        for (const auto& frame : frames) ASSERT_EQ(frame.size(), 100u);
    }
}

TEST(LuxTtsMelExtractorTests, SilenceSitsOnTheLogFloor) {
    // 1000 samples give (1000 + 128) / 256 = 4 frames.
    const auto frames = LuxTtsMelExtractor().extract(std::vector<float>(1000, 0.0f));
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& frame : frames)
        for (const float value : frame) EXPECT_FLOAT_EQ(value, -16.118095f);
}

TEST(LuxTtsMelExtractorTests, TablesAreTheHannWindowAndUnitPeakTriangles) {
    const auto& window = LuxTtsMelExtractor::hannWindow();
    ASSERT_EQ(window.size(), 1024u);
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_NEAR(window[512], 1.0f, 1e-7f);
    EXPECT_NEAR(window[256], 0.5f, 1e-6f);
    EXPECT_NEAR(window[1], window[1023], 1e-7f);  // periodic: no second zero at the end

    const auto& bank = LuxTtsMelExtractor::melFilterbankFlat();
    // 100 bands over 513 bins, the non-negative half of a 1024-point spectrum.
    ASSERT_EQ(bank.size(), 100u * 513u);
    for (int band = 0; band < 100; ++band) {
        float peak = 0.0f;
        for (int k = 0; k < 513; ++k) {
            const float w = bank[band * 513 + k];
            ASSERT_GE(w, 0.0f);
            peak = std::max(peak, w);
        }
        EXPECT_GT(peak, 0.3f) << band;
        EXPECT_LE(peak, 1.0f) << band;
    }
    EXPECT_EQ(bank[0], 0.0f);                        // bin 0 is the lower edge of band 0
    EXPECT_NEAR(bank[99 * 513 + 512], 0.0f, 1e-6f);  // and 12 kHz the upper edge of band 99
}

TEST(LuxTtsMelExtractorTests, ShortInputsPadWithClampedReflections) {
    // 300 samples: the first padded sample is x[299], not x[512].
    std::vector<float> ramp(300);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 300.0f - 0.5f;
    const LuxTtsMelExtractor extractor;
    const auto frames = extractor.extract(ramp);
    ASSERT_EQ(frames.size(), 1u);

    // Rebuild the single frame by the direct transform of the clamped-reflection padding.
    std::vector<float> padded(300 + 1024);
    // Left pad: for k = 0…213, 512 − k exceeds 299 and clamps to ramp[299]. k = 511 reaches
    // ramp[1], so ramp[0] is not mirrored.
    for (int k = 0; k < 512; ++k) padded[k] = ramp[std::min(299, 512 - k)];
    for (int j = 0; j < 300; ++j) padded[512 + j] = ramp[j];
    // Right pad: ramp[298] down to ramp[0], then clamped at ramp[0] once i passes 298.
    for (int i = 0; i < 512; ++i) padded[300 + 512 + i] = ramp[std::max(0, 298 - i)];
    EXPECT_EQ(padded[0], ramp[299]);
    const auto& window = LuxTtsMelExtractor::hannWindow();
    const auto& bank = LuxTtsMelExtractor::melFilterbankFlat();
    std::vector<double> magnitude(513);
    // A direct O(N²) DFT of the windowed 1024-sample frame, keeping magnitude rather than power.
    for (int k = 0; k < 513; ++k) {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < 1024; ++t) {
            const double x = static_cast<double>(padded[t]) * window[t];
            re += x * std::cos(2.0 * M_PI * k * t / 1024.0);
            im -= x * std::sin(2.0 * M_PI * k * t / 1024.0);
        }
        magnitude[k] = std::sqrt(re * re + im * im);
    }
    // Every ninth band is sampled, and the tolerance is in the log domain.
    for (int band = 0; band < 100; band += 9) {
        double energy = 0.0;
        for (int k = 0; k < 513; ++k) energy += bank[band * 513 + k] * magnitude[k];
        EXPECT_NEAR(frames[0][band], std::log(std::max(energy, 1e-7)), 2e-3) << band;
    }
}

TEST(LuxTtsMelExtractorTests, ToneLandsInItsBandAndThreadsAgree) {
    const auto tone = sine(24000, 1000.0, 0.5f);
    const LuxTtsMelExtractor extractor;
    const auto flat = extractor.extractFlat(tone);
    ASSERT_EQ(flat.size(), 94u * 100u);
    // Frame 47 lies in the middle of the 94 frames, well clear of the padded edges.
    const float* middle = flat.data() + 47 * 100;
    const auto loudest = std::max_element(middle, middle + 100) - middle;
    // 1 kHz lies near mel 1000 of a 3271-mel scale split into 101 steps: the band centred there is 30.
    EXPECT_GE(loudest, 29);
    EXPECT_LE(loudest, 31);

    std::vector<float> other;
    // A second extractor runs on another thread while this one works. Both results must be
    // bit-identical to each other and to the earlier call.
    std::thread worker([&] { other = LuxTtsMelExtractor().extractFlat(tone); });
    const auto mine = extractor.extractFlat(tone);
    worker.join();
    EXPECT_EQ(other, mine);
    EXPECT_EQ(mine, flat);
}

TEST(LuxTtsSolverTests, FeaturesLengthRoundsTheEstimateUp) {
    // The cases agree with prompt + ceil(prompt × text / promptTokens / speed). For example, 100 ×
    // 60 / 50 = 120 gives 220, and 20 × 100 / 50 = 40 gives 60.
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 50, 60, 1.0), 220);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 50, 61, 2.0), 100 + 61);  // 122 / 2 = 61 exactly
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 50, 61, 4.0), 100 + 31);  // 30.5 rounds up
    EXPECT_EQ(LuxTtsSolver::featuresLength(281, 40, 60, 1.0), 281 + 422);
    EXPECT_EQ(LuxTtsSolver::featuresLength(20, 50, 100, 1.0), 60);
    // A speed so small that the estimate leaves 64 bits is refused like any too-long request.
    for (const double speed : {1e-300, 0.0}) {
        try {
            LuxTtsSolver::featuresLength(100, 10, 10, speed);
            FAIL() << speed;
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error.errorCase(), LuxTtsError::Case::inputTooLong);
        }
    }
    // Zero prompt tokens leave no ratio and are rejected.
    EXPECT_THROW(LuxTtsSolver::featuresLength(100, 0, 10, 1.0), LuxTtsError);
}

TEST(LuxTtsSolverTests, TimeGridIsShiftedTowardsTheStart) {
    const auto grid = LuxTtsSolver::timeSteps(4, 0.5);
    ASSERT_EQ(grid.size(), 5u);
    // The values equal shift·t / (1 + (shift − 1)·t) at t = j/4. For example, t = 0.25 gives 0.125
    // / 0.875 = 1/7.
    const double expected[] = {0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(grid[j], expected[j], 1e-15) << j;
    EXPECT_EQ(LuxTtsSolver::timeSteps(1, 0.5), (std::vector<double>{0.0, 1.0}));
    // Shift 1.0 leaves the grid uniform.
    EXPECT_EQ(LuxTtsSolver::timeSteps(2, 1.0), (std::vector<double>{0.0, 0.5, 1.0}));
}

TEST(LuxTtsSolverTests, TokensIndexSpreadsTokensAndPadsTheRemainder) {
    // Each of the 3 tokens takes 3 of the 10 frames, and the leftover frame gets index 3, one past
    // the last token.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(LuxTtsSolver::tokensIndex(2, 2), (std::vector<std::int64_t>{0, 1}));
    const auto spread = LuxTtsSolver::tokensIndex(110, 220);
    for (std::int64_t f = 0; f < 220; ++f) ASSERT_EQ(spread[static_cast<std::size_t>(f)], f / 2);
    // More tokens than frames, zero tokens, and negative frames are all rejected.
    const struct { std::int64_t tokens, frames; } degenerate[] = {{150, 60}, {5, 3}, {0, 10}, {3, -1}};
    for (const auto& c : degenerate) {
        try {
            LuxTtsSolver::tokensIndex(c.tokens, c.frames);
            FAIL() << c.tokens << " " << c.frames;
        } catch (const LuxTtsError& error) {
            // The error takes frames first, then tokens.
            EXPECT_EQ(error, LuxTtsError::degenerateDuration(c.frames, c.tokens));
        }
    }
}

TEST(LuxTtsSolverTests, AnchorEulerUpdateInBothPrecisions) {
    const std::vector<double> x{1.0, -2.0, 0.5};
    const std::vector<double> v{0.5, 1.0, -4.0};
    const auto last = LuxTtsSolver::anchorEulerUpdate(x, v, 0.6, 1.0, true);
    // On the last step the result is x + (1 − 0.6)·v.
    EXPECT_EQ(last, (std::vector<double>{1.0 + 0.4 * 0.5, -2.0 + 0.4, 0.5 - 0.4 * 4.0}));
    const auto mid = LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, false);
    for (std::size_t i = 0; i < 3; ++i) {
        const double x1 = x[i] + 0.75 * v[i];
        const double x0 = x[i] - 0.25 * v[i];
        // Otherwise x is extrapolated to x0 = x − t·v and x1 = x + (1 − t)·v, and these are
        // blended as (1 − 0.5)·x0 + 0.5·x1.
        EXPECT_DOUBLE_EQ(mid[i], 0.5 * x0 + 0.5 * x1);
    }
    // Single precision in place gives the same numbers rounded to floats.
    std::vector<float> xf{1.0f, -2.0f, 0.5f};
    const std::vector<float> vf{0.5f, 1.0f, -4.0f};
    LuxTtsSolver::anchorEulerUpdateInPlace(xf, vf, 0.25f, 0.5f, false);
    // The float overload writes into xf and matches the double results to 1e-6.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(xf[i], mid[i], 1e-6);
}

}  // namespace luxtts_signal_tests
}  // namespace sonaric
