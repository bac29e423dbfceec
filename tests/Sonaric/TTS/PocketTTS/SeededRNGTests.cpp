/*
 * Checks SeededRNG against a reference written here: the seed runs through SplitMix64 to fill four
 * state words, and each draw is the xoshiro256** output taken from the second word, followed by
 * the state update. On top of next(), nextBelow is checked as the high half of a 32 × 32-bit
 * product with biased low halves redrawn. nextUnitFloat is checked as nextBelow(2^24 + 1) scaled
 * by 2^-24, and withOptionalSeed both with a given seed and with none.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "Sonaric/TTS/PocketTTS/SeededRNG.hpp"

namespace sonaric {
namespace {

// An independent, deliberately plain reference: SplitMix64 as a running stream and xoshiro256** as
// written in the generator's published description.
std::uint64_t referenceSplitMix(std::uint64_t& x) {
    // The counter advances by the constant before mixing, so seed 0 still yields the nonzero
    // outputs listed below.
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Only called with k = 7 and k = 45, where both shifts stay between 1 and 63.
std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

std::vector<std::uint64_t> referenceSequence(std::uint64_t seed, int count) {
    std::uint64_t sm = seed;
    std::uint64_t s[4];
    for (auto& w : s) w = referenceSplitMix(sm);
    std::vector<std::uint64_t> out;
    for (int i = 0; i < count; ++i) {
        // The output is taken from s[1] before the update, and t is saved before s[1] changes.
        out.push_back(rotl(s[1] * 5, 7) * 9);
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
    }
    return out;
}

TEST(SeededRNGTest, SeedZeroStateIsTheFirstFourSplitMixOutputs) {
    // The well-known first outputs of SplitMix64 from state 0.
    const std::array<std::uint64_t, 4> expected{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                                                0xF88BB8A8724C81ECull};
    EXPECT_EQ(SeededRNG(0).state(), expected);
}

TEST(SeededRNGTest, SequencesMatchTheReferenceForSeedsZeroAndFortyTwo) {
    for (std::uint64_t seed : {0ull, 42ull, ~0ull}) {
        SeededRNG rng(seed);
        const auto expected = referenceSequence(seed, 64);
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(rng.next(), expected[i]) << seed << " @" << i;
    }
    EXPECT_NE(referenceSequence(0, 1), referenceSequence(42, 1));
}

TEST(SeededRNGTest, BoundedDrawIsTheHighHalfOfTheProductAndStaysBelowTheBound) {
    SeededRNG rng(42);
    SeededRNG mirror(42);
    for (std::uint32_t bound : {1u, 2u, 3u, 7u, 1000u, (1u << 24) + 1u, 0xFFFFFFFFu}) {
        for (int i = 0; i < 200; ++i) {
            const std::uint32_t value = rng.nextBelow(bound);
            ASSERT_LT(value, bound);
            // Re-derive with the reference rule, rejection included.
            std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(mirror.next())) * bound;
            // t is 2^32 mod bound computed in 64 bits. For bound 7 it is 4, so products whose low
            // half is below 4 are redrawn; for bound 1 it is 0 and nothing is redrawn.
            const std::uint32_t t = static_cast<std::uint32_t>((0x1'0000'0000ull - bound) % bound);
            while (static_cast<std::uint32_t>(m) < t)
                m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(mirror.next())) * bound;
            ASSERT_EQ(value, static_cast<std::uint32_t>(m >> 32));
        }
    }
}

TEST(SeededRNGTest, BoundOfThreeRejectsTheBiasedLowProducts) {
    // For bound 3, (2^32 − 3) mod 3 = 1: only a product whose low half is 0 is redrawn, so a large
    // run never returns 3 or more and each value appears.
    SeededRNG rng(7);
    std::array<int, 3> counts{};
    // at() would throw on an index of 3 or more, failing the test.
    for (int i = 0; i < 3000; ++i) ++counts.at(rng.nextBelow(3));
    // Each value is expected about 1000 times; the floor of 800 leaves room for chance.
    for (int c : counts) EXPECT_GT(c, 800);
}

TEST(SeededRNGTest, UnitFloatIsAMultipleOfTwoToTheMinus24WithinTheClosedInterval) {
    SeededRNG rng(42);
    SeededRNG mirror(42);
    for (int i = 0; i < 1000; ++i) {
        const float value = rng.nextUnitFloat();
        ASSERT_GE(value, 0.0f);
        ASSERT_LE(value, 1.0f);
        // The 2^24 + 1 outcomes 0 through 2^24 make 1.0 reachable, and every multiple of 2^-24 in
        // [0, 1] is exact in float.
        ASSERT_EQ(value, static_cast<float>(mirror.nextBelow((1u << 24) + 1u)) * 0x1p-24f);
    }
}

TEST(SeededRNGTest, EqualSeedsReproduceAndAbsentSeedDrawsOne) {
    SeededRNG a(123);
    // With a value, withOptionalSeed must match direct construction draw for draw.
    SeededRNG b = SeededRNG::withOptionalSeed(123);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next(), b.next());
    // Two random seeds coinciding has probability 2^-64.
    EXPECT_NE(SeededRNG::withOptionalSeed(std::nullopt).state(), SeededRNG::withOptionalSeed(std::nullopt).state());
}

}  // namespace
}  // namespace sonaric
