// The seeded random state and the token sampler: exact draws, each filtering step, and one draw per
// call whatever decides the result.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"

namespace sonaric {
namespace chatterbox_sampler_tests {

// The fields, in order, are temperature 1, repetition penalty 1, min-p 0 and top-p 1, as the later
// tests use them, so nothing changes the softmax before the draw.
constexpr ChatterboxSamplingParameters plain{1.0f, 1.0f, 0.0f, 1.0f};

// Logits whose softmax is exactly the given probabilities.
std::vector<float> logitsFor(const std::vector<float>& p) {
    // The inputs sum to 1, so the softmax of their logs gives back the same probabilities.
    std::vector<float> g;
    for (const float x : p) g.push_back(std::log(x));
    return g;
}

// A state whose next uniform value, as a float, falls in [lo, hi).
std::uint64_t stateWithUniformIn(double lo, double hi) {
    // A linear search over seeds that never returns if no seed's first draw lands in the range.
    for (std::uint64_t seed = 0;; ++seed) {
        std::uint64_t s = seed;
        const double u = static_cast<float>(chatterboxUniform(s));
        if (u >= lo && u < hi) return seed;
    }
}

// The draw is the state's top 53 bits scaled by 2^-53, so it lies in [0, 1). The state steps by
// the constant with 64-bit wraparound: all ones plus 0x9E3779B97F4A7C15 leaves 0x9E3779B97F4A7C14.
TEST(ChatterboxUniform, FollowsSplitMix64) {
    std::uint64_t state = 0;
    // SplitMix64 from 0 gives 0xE220A8397B1DCDAF first.
    EXPECT_EQ(chatterboxUniform(state), static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53);
    EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);
    std::uint64_t wrap = ~0ull;
    const double u = chatterboxUniform(wrap);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_EQ(wrap, 0x9E3779B97F4A7C14ull);
}

TEST(ChatterboxSampler, DrawsFromThePlainSoftmaxByCumulativeWalk) {
    struct Case {
        double lo, hi;
        std::int64_t expected;
    };
    // The cumulative bounds are 0.2, 0.7 and 1.0. Each range stays 0.01 clear of a bound so float
    // rounding cannot move the pick.
    for (const Case c : {Case{0.0, 0.19, 0}, Case{0.21, 0.69, 1}, Case{0.71, 1.0, 2}}) {
        std::uint64_t state = stateWithUniformIn(c.lo, c.hi);
        const std::uint64_t before = state;
        auto g = logitsFor({0.2f, 0.5f, 0.3f});
        const std::vector<std::int64_t> history{6561};
        EXPECT_EQ(chatterboxSampleToken(g, history, state, plain), c.expected) << c.lo;
        std::uint64_t expectedState = before;
        chatterboxUniform(expectedState);
        EXPECT_EQ(state, expectedState);
    }
}

// Each distinct id is penalised only once however often it repeats. The ids 99999 and -4 fall
// outside the vector and are skipped. Afterwards g holds the final probabilities, which the two
// float checks read.
TEST(ChatterboxSampler, RepetitionPenaltyHalvesPositiveDoublesNegativeOncePerId) {
    // With min-p 1 only the largest probability survives, which shows the penalised order.
    ChatterboxSamplingParameters p{1.0f, 2.0f, 1.0f, 1.0f};
    std::uint64_t state = 1;
    std::vector<float> g{3.0f, 2.0f, -1.0f};
    const std::vector<std::int64_t> history{0, 0, 0, 2, 99999, -4};
    // 3 -> 1.5 (once, not 0.375), 2 stays, -1 -> -2: id 1 wins.
    EXPECT_EQ(chatterboxSampleToken(g, history, state, p), 1);
    EXPECT_FLOAT_EQ(g[1], 1.0f);
    EXPECT_FLOAT_EQ(g[0], 0.0f);
}

TEST(ChatterboxSampler, ZeroTemperatureActsAsTinyTemperature) {
    ChatterboxSamplingParameters p{0.0f, 1.0f, 0.0f, 1.0f};
    // A draw near 1 still picks id 1, so nearly all the mass sits on the largest logit and no NaN
    // appears in the vector.
    std::uint64_t state = stateWithUniformIn(0.99, 1.0);
    std::vector<float> g{0.5f, 0.6f, 0.4f};
    EXPECT_EQ(chatterboxSampleToken(g, {}, state, p), 1);
    for (const float x : g) EXPECT_FALSE(std::isnan(x));
}

TEST(ChatterboxSampler, MinPRemovesProbabilitiesBelowTheScaledMaximum) {
    ChatterboxSamplingParameters p{1.0f, 1.0f, 0.05f, 1.0f};
    // The cutoff is 0.05 × 0.5 = 0.025. The kept mass up to id 1 is 0.95 / 0.98 ≈ 0.969, so a draw
    // of at least 0.99 lands on id 3.
    std::uint64_t state = stateWithUniformIn(0.99, 1.0);
    // 0.5 max: 0.02 < 0.025 goes, 0.03 stays. The remainder renormalises over 0.98.
    auto g = logitsFor({0.5f, 0.45f, 0.02f, 0.03f});
    EXPECT_EQ(chatterboxSampleToken(g, {}, state, p), 3);
    EXPECT_EQ(g[2], 0.0f);
    EXPECT_NEAR(g[0], 0.5f / 0.98f, 1e-6f);
}

TEST(ChatterboxSampler, TopPKeepsTheStableNucleus) {
    struct Case {
        std::vector<float> probabilities;
        float topP;
        std::vector<bool> kept;
    };
    // In the second case 0.4 is taken first, then the tie between ids 0 and 1 keeps index order:
    // 0.4 + 0.3 = 0.7 reaches 0.6, so id 0 stays and id 1 goes. The id that crosses the threshold
    // is kept.
    const std::vector<Case> cases{
        {{0.6f, 0.3f, 0.1f}, 0.5f, {true, false, false}},
        {{0.3f, 0.3f, 0.4f}, 0.6f, {true, false, true}},
    };
    for (const auto& c : cases) {
        ChatterboxSamplingParameters p{1.0f, 1.0f, 0.0f, c.topP};
        std::uint64_t state = 3;
        auto g = logitsFor(c.probabilities);
        chatterboxSampleToken(g, {}, state, p);
        float sum = 0.0f;
        for (std::size_t i = 0; i < g.size(); ++i) {
            EXPECT_EQ(g[i] > 0.0f, c.kept[i]) << i;
            sum += g[i];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
}

TEST(ChatterboxSampler, ForcedStopYieldsStopTokenAndStillAdvances) {
    for (const double lo : {0.0, 0.5, 0.99}) {
        std::uint64_t state = stateWithUniformIn(lo, lo + 0.01);
        const std::uint64_t before = state;
        // The huge stop-token logit decides the result, yet the state still advances by one draw.
        std::vector<float> g(8194, -32768.0f);
        g[6562] = 32768.0f;
        const std::vector<std::int64_t> history{6561, 12, 12};
        EXPECT_EQ(chatterboxSampleToken(g, history, state, ChatterboxSamplingParameters{}), 6562);
        EXPECT_NE(state, before);
    }
}

TEST(ChatterboxSampler, SameStateAndInputsGiveSameResult) {
    std::vector<float> base(8194);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = std::sin(static_cast<float>(i) * 0.37f) * 4.0f;
    const std::vector<std::int64_t> history{6561, 5, 9, 5};
    const ChatterboxSamplingParameters p{0.8f, 2.0f, 0.05f, 0.9f};
    std::uint64_t a = 42, b = 42;
    auto ga = base, gb = base;
    // The results and the final states must both match, so there is no hidden randomness beyond
    // the state.
    EXPECT_EQ(chatterboxSampleToken(ga, history, a, p), chatterboxSampleToken(gb, history, b, p));
    EXPECT_EQ(a, b);
}

TEST(ChatterboxSampler, EmptyVectorGivesZeroAndAdvances) {
    std::uint64_t state = 7;
    std::vector<float> g;
    EXPECT_EQ(chatterboxSampleToken(g, {}, state, plain), 0);
    // An empty vector still advances the state by exactly one step of the constant.
    EXPECT_EQ(state, 7 + 0x9E3779B97F4A7C15ull);
}

}  // namespace chatterbox_sampler_tests
}  // namespace sonaric
