// The Tindel sampler: each of its four steps and their switches, NaN logits in the orderings, the
// draw scaled by the weight sum, and one draw per token.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSampler.hpp"

namespace sonaric {
namespace chatterbox_tindel_sampler_tests {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t logitCount = 6563;

// Every step off: temperature 1, no top-k, no top-p, no penalty.
ChatterboxTindelSamplingParameters plain() {
    return {1.0f, 0, 1.0f, 1.0f};
}

// 6563 logits of −∞ with the given values at the start.
std::vector<float> logitsWith(const std::vector<float>& head, float rest = -inf) {
    std::vector<float> logits(logitCount, rest);
    std::copy(head.begin(), head.end(), logits.begin());
    return logits;
}

std::int64_t sample(std::vector<float>& logits, const ChatterboxTindelSamplingParameters& parameters,
                    std::uint64_t seed = 1, const std::vector<std::int64_t>& history = {}) {
    ChatterboxTindelSampler sampler(parameters);
    return sampler.sampleToken(logits, history, seed);
}

bool masked(float v) {
    return v == -inf;
}

TEST(ChatterboxTindelSampler, EveryStepOffSamplesTheSoftmax) {
    // Weights 1 and 3 (log 3 apart): about a quarter and three quarters, over many seeds, with the
    // logits left as they were.
    int first = 0;
    const int draws = 4000;
    ChatterboxTindelSampler sampler(plain());
    std::uint64_t state = 12345;
    for (int i = 0; i < draws; ++i) {
        auto logits = logitsWith({0.0f, std::log(3.0f)});
        const auto token = sampler.sampleToken(logits, std::vector<std::int64_t>{0, 1}, state);
        ASSERT_TRUE(token == 0 || token == 1);
        if (token == 0) ++first;
        EXPECT_EQ(logits[0], 0.0f);
    }
    EXPECT_NEAR(static_cast<double>(first) / draws, 0.25, 0.03);

    // topK 0 or ≥ 6563 and topP ≥ 1 switch their steps off: nothing is masked.
    for (const std::int64_t topK : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{6563}, std::int64_t{7000}}) {
        auto logits = logitsWith({}, 0.0f);
        logits[5] = -1.0f;
        sample(logits, {1.0f, topK, 1.5f, 1.0f});
        EXPECT_EQ(logits[5], -1.0f) << topK;
    }
}

TEST(ChatterboxTindelSampler, OneDrawPerTokenAndTheDrawIsScaledBySum) {
    // The draw walks the unnormalised weights against sum × u: with a single finite logit of any
    // size the walk ends on it, and the state has advanced by exactly one uniform.
    for (const float value : {-80.0f, 0.0f, 50.0f}) {
        auto logits = logitsWith({});
        logits[4000] = value;
        std::uint64_t state = 99, expected = 99;
        chatterboxUniform(expected);
        ChatterboxTindelSampler sampler;
        EXPECT_EQ(sampler.sampleToken(logits, {}, state), 4000);
        EXPECT_EQ(state, expected);
    }
    // Nothing with a positive weight (all −∞, or all NaN): id 0, still one draw.
    for (const float fill : {-inf, nan}) {
        auto logits = logitsWith({}, fill);
        std::uint64_t state = 7, expected = 7;
        chatterboxUniform(expected);
        ChatterboxTindelSampler sampler;
        EXPECT_EQ(sampler.sampleToken(logits, {}, state), 0);
        EXPECT_EQ(state, expected);
    }
}

TEST(ChatterboxTindelSampler, TemperatureScalesOnlyAboveZeroAndBelowOrAboveOne) {
    struct Case {
        float temperature;
        float expected;
    };
    for (const auto& c : {Case{0.5f, 4.0f}, Case{2.0f, 1.0f}, Case{1.0f, 2.0f}, Case{0.0f, 2.0f}, Case{-1.0f, 2.0f}}) {
        auto logits = logitsWith({2.0f});
        sample(logits, {c.temperature, 0, 1.0f, 1.0f});
        EXPECT_EQ(logits[0], c.expected) << c.temperature;
    }
}

TEST(ChatterboxTindelSampler, TopKKeepsTiesWithTheKthValue) {
    auto logits = logitsWith({5.0f, 3.0f, 3.0f, 1.0f, 3.0f}, 0.0f);
    sample(logits, {1.0f, 2, 1.0f, 1.0f});
    EXPECT_EQ(logits[0], 5.0f);
    EXPECT_EQ(logits[1], 3.0f);
    EXPECT_EQ(logits[2], 3.0f);
    EXPECT_EQ(logits[4], 3.0f);
    EXPECT_TRUE(masked(logits[3]));
    EXPECT_TRUE(masked(logits[6562]));

    // topK 1 returns the largest logit; when several share it, the draw picks among them.
    std::vector<int> seen(3, 0);
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        auto tied = logitsWith({}, 0.0f);
        tied[7] = tied[300] = 9.0f;
        tied[8] = 8.999f;
        const auto token = sample(tied, {0.8f, 1, 0.95f, 1.2f}, seed);
        ASSERT_TRUE(token == 7 || token == 300) << token;
        ++seen[token == 7 ? 0 : 1];
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

TEST(ChatterboxTindelSampler, TopKOrdersOnlyComparableLogits) {
    // NaN logits take no place in the order and are never masked by top-k.
    auto logits = logitsWith({nan, 4.0f, nan, 2.0f, 3.0f}, -5.0f);
    sample(logits, {1.0f, 2, 1.0f, 1.0f});
    EXPECT_TRUE(std::isnan(logits[0]));
    EXPECT_TRUE(std::isnan(logits[2]));
    EXPECT_EQ(logits[1], 4.0f);
    EXPECT_EQ(logits[4], 3.0f);
    EXPECT_TRUE(masked(logits[3]));
    EXPECT_TRUE(masked(logits[100]));

    // Fewer comparable logits than k: no k-th largest, nothing masked.
    auto mostlyNaN = logitsWith({1.0f, 2.0f, 3.0f}, nan);
    sample(mostlyNaN, {1.0f, 5, 1.0f, 1.0f});
    EXPECT_EQ(mostlyNaN[0], 1.0f);
    EXPECT_TRUE(std::isnan(mostlyNaN[6000]));
}

TEST(ChatterboxTindelSampler, TopPKeepsTheNucleusInWeightThenIdOrder) {
    // Four equal weights: ids in ascending order, the running sum reaches 0.5 at the second.
    auto equal = logitsWith({0.0f, 0.0f, 0.0f, 0.0f});
    sample(equal, {1.0f, 0, 0.5f, 1.0f});
    EXPECT_EQ(equal[0], 0.0f);
    EXPECT_EQ(equal[1], 0.0f);
    EXPECT_TRUE(masked(equal[2]));
    EXPECT_TRUE(masked(equal[3]));

    // Largest first: 2 alone holds more than 0.6 of the weight.
    auto ranked = logitsWith({0.0f, 0.5f, 2.0f, 0.5f});
    sample(ranked, {1.0f, 0, 0.6f, 1.0f});
    EXPECT_EQ(ranked[2], 2.0f);
    EXPECT_TRUE(masked(ranked[0]));
    EXPECT_TRUE(masked(ranked[1]));
    EXPECT_TRUE(masked(ranked[3]));

    // A threshold of 0 or below keeps the first id of the order only.
    auto first = logitsWith({1.0f, 1.0f});
    sample(first, {1.0f, 0, 0.0f, 1.0f});
    EXPECT_EQ(first[0], 1.0f);
    EXPECT_TRUE(masked(first[1]));
}

TEST(ChatterboxTindelSampler, TopPMasksNaNLogitsAfterTheCut) {
    // NaN weighs nothing: it sorts behind every positive weight and goes once the cut is reached.
    auto logits = logitsWith({nan, 1.0f, 1.0f, nan}, 0.0f);
    const auto token = sample(logits, {1.0f, 2, 0.9f, 1.0f});
    EXPECT_TRUE(token == 1 || token == 2);
    EXPECT_TRUE(masked(logits[0]));
    EXPECT_TRUE(masked(logits[3]));
    EXPECT_EQ(logits[1], 1.0f);

    // With top-p off a NaN logit stays, and the draw skips it.
    auto kept = logitsWith({nan, 1.0f});
    EXPECT_EQ(sample(kept, plain()), 1);
    EXPECT_TRUE(std::isnan(kept[0]));
}

TEST(ChatterboxTindelSampler, PenaltyTouchesEachSurvivingHistoryIdOnce) {
    // Id 1 twice in the history is divided once; a negative logit is multiplied; a masked one and an
    // id outside the logits are left alone.
    auto logits = logitsWith({0.0f, 4.0f, -2.0f, 1.0f});
    sample(logits, {1.0f, 0, 1.0f, 2.0f}, 1, {1, 1, 2, 5, 99999, -1});
    EXPECT_EQ(logits[1], 2.0f);
    EXPECT_EQ(logits[2], -4.0f);
    EXPECT_EQ(logits[3], 1.0f);
    EXPECT_TRUE(masked(logits[5]));

    // The penalty comes after top-k: an id masked there stays masked, whatever the history.
    auto afterTopK = logitsWith({3.0f, -1.0f}, -9.0f);
    sample(afterTopK, {1.0f, 1, 1.0f, 0.5f}, 1, {0, 1});
    EXPECT_EQ(afterTopK[0], 6.0f);
    EXPECT_TRUE(masked(afterTopK[1]));
}

}  // namespace chatterbox_tindel_sampler_tests
}  // namespace sonaric
