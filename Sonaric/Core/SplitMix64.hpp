#pragma once
// The SplitMix64 generator step that the synthesis families' seeded generators share: as a stream of
// its own and as the mixer that spreads a 64-bit seed over a larger state.

#include <cstdint>

namespace sonaric {

inline constexpr std::uint64_t splitMix64Increment = 0x9E3779B97F4A7C15ull;

// The output function applied to an already advanced state word.
constexpr std::uint64_t splitMix64Mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Advances the state by the increment (wrapping) and returns the mixed value.
constexpr std::uint64_t splitMix64Next(std::uint64_t& state) noexcept {
    state += splitMix64Increment;
    return splitMix64Mix(state);
}

}  // namespace sonaric
