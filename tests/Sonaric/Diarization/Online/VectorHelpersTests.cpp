/*
 * Tests the free vector helpers: unit normalization, a log-sum-exp that does not overflow, the
 * search for long runs of frames without votes, and the best cosine match. Each test covers
 * ordinary results plus empty, zero, NaN and infinite inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

using namespace sonaric;

namespace {
constexpr double kVectorNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(L2Normalize, ScalesToUnitLength) {
    const auto unit = l2Normalize({3.0f, 4.0f});
    ASSERT_EQ(unit.size(), 2u);
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[1], 0.8f);
    // A zero vector is returned unchanged rather than divided by zero.
    EXPECT_EQ(l2Normalize({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(l2Normalize({}).empty());
    // Below the floor the vector is scaled by 1e12, not brought to unit length.
    const auto tiny = l2Normalize({1e-14f});
    EXPECT_NEAR(tiny[0], 0.01f, 1e-6f);
    EXPECT_TRUE(std::isnan(l2Normalize({std::numeric_limits<float>::quiet_NaN(), 1.0f})[1]));
}

TEST(LogSumExp, IsStableAndHandlesTheEdges) {
    EXPECT_FLOAT_EQ(logSumExp({0.0f, 0.0f}), std::log(2.0f));
    // exp(1000) overflows a float, so an exact 1000 + log 2 shows the largest value is factored
    // out first.
    EXPECT_FLOAT_EQ(logSumExp({1000.0f, 1000.0f}), 1000.0f + std::log(2.0f));
    // An empty input gives log(0) = -infinity.
    EXPECT_EQ(logSumExp({}), -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(logSumExp({-1.0f, 2.0f, 0.5f}), std::log(std::exp(-1.0f) + std::exp(2.0f) + std::exp(0.5f)));
    EXPECT_TRUE(std::isnan(logSumExp({std::numeric_limits<float>::quiet_NaN(), 1.0f})));
}

TEST(ZeroVoteRuns, FindsMaximalRunsLongEnough) {
    const std::vector<std::vector<double>> zeros(6, std::vector<double>{0.0, 0.0});
    // The third argument scales run length: at 0.5, run {0, 3} measures 1.5 and run {4, 6}
    // measures 1.0. Both pass a minimum of 1.0, but only the first passes 1.1. Runs are half-open
    // frame ranges.
    EXPECT_EQ(zeroVoteRuns({1, 1, 1, 0, 1, 1}, zeros, 0.5, 1.0), (std::vector<FrameRun>{{0, 3}, {4, 6}}));
    EXPECT_EQ(zeroVoteRuns({1, 1, 1, 0, 1, 1}, zeros, 0.5, 1.1), (std::vector<FrameRun>{{0, 3}}));
    // Only as many frames as both inputs have.
    EXPECT_EQ(zeroVoteRuns({1, 1, 1, 1, 1}, {{0.0}, {0.0}}, 1.0, 0.0), (std::vector<FrameRun>{{0, 2}}));
    // A scale of 0 (or NaN, next line) yields no runs even with a zero minimum.
    EXPECT_TRUE(zeroVoteRuns({1, 1}, {{0.0}, {0.0}}, 0.0, 0.0).empty());
    EXPECT_TRUE(zeroVoteRuns({1, 1}, {{0.0}, {0.0}}, kVectorNaN, 0.0).empty());
    EXPECT_TRUE(zeroVoteRuns({}, {}, 1.0, 0.0).empty());
    // A vote breaks a run, NaN counts as a vote, an empty vector as none; masks other than 1 break too.
    EXPECT_EQ(zeroVoteRuns({1, 1, 1, 1, 2, 1}, {{0.0}, {0.3}, {kVectorNaN}, {}, {0.0}, {0.0, -0.0}}, 1.0, 0.0),
              (std::vector<FrameRun>{{0, 1}, {3, 4}, {5, 6}}));
    // A NaN minimum keeps every run.
    EXPECT_EQ(zeroVoteRuns({1, 0, 1}, {{0.0}, {0.0}, {0.0}}, 1.0, kVectorNaN), (std::vector<FrameRun>{{0, 1}, {2, 3}}));
}

// {2, 0} and {1, 0} both score 1 against {1, 0}, and the earlier index, 1, wins.
TEST(BestCosineMatch, PicksTheFirstHighestSimilarity) {
    const auto match = bestCosineMatch({1.0, 0.0}, {{0.0, 1.0}, {2.0, 0.0}, {1.0, 0.0}});
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->index, 1);
    EXPECT_EQ(match->similarities, (std::vector<double>{0.0, 1.0, 1.0}));

    // The best match may still be negative: -0.707 beats -1.
    const auto negative = bestCosineMatch({1.0, 1.0}, {{-1.0, -1.0}, {-1.0, 0.0}});
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->index, 1);

    // Any candidate of another length, a zero vector, a non-finite query, an empty query or no
    // candidates returns no match at all.
    EXPECT_FALSE(bestCosineMatch({1.0, 0.0}, {{1.0, 0.0}, {1.0}}).has_value());
    EXPECT_FALSE(bestCosineMatch({1.0, 0.0}, {{1.0, 0.0}, {0.0, 0.0}}).has_value());
    EXPECT_FALSE(bestCosineMatch({0.0, 0.0}, {{1.0, 0.0}}).has_value());
    EXPECT_FALSE(bestCosineMatch({kVectorNaN, 1.0}, {{1.0, 0.0}}).has_value());
    EXPECT_FALSE(bestCosineMatch({std::numeric_limits<double>::infinity(), 1.0}, {{1.0, 0.0}}).has_value());
    EXPECT_FALSE(bestCosineMatch({}, {{1.0}}).has_value());
    EXPECT_FALSE(bestCosineMatch({1.0}, {}).has_value());
}
