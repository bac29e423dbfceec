/*
 * Implements the generator. The constructor fills the four state words from successive SplitMix64
 * outputs, and next steps xoshiro256**. nextBelow and nextUnitFloat build on next's low 32 bits,
 * so one seed fixes every later draw.
 */
#include "Sonaric/TTS/PocketTTS/SeededRNG.hpp"

#include <bit>
#include <cstring>
#include <random>

#include "Sonaric/Core/SplitMix64.hpp"

namespace sonaric {

SeededRNG::SeededRNG(std::uint64_t seed) noexcept {
    std::uint64_t z = seed;
    for (auto& word : state_) word = splitMix64Next(z);
}

SeededRNG SeededRNG::withOptionalSeed(std::optional<std::uint64_t> seed) {
    return SeededRNG(seed ? *seed : randomSeed());
}

std::uint64_t SeededRNG::randomSeed() {
    std::random_device device;  // the kernel's random source on Linux
    // Each random_device call gives an unsigned int; two draws fill the high and low halves.
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    return (high << 32) | (low & 0xFFFFFFFFull);
}

std::uint64_t SeededRNG::next() noexcept {
    auto& s = state_;
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

std::uint32_t SeededRNG::nextBelow(std::uint32_t bound) noexcept {
    if (bound == 0) return 0;
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
    if (static_cast<std::uint32_t>(m) < bound) {
        // Example: bound 3 gives threshold 1, so only a low half of 0 is redrawn.
        const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;  // (2^32 − B) mod B
        while (static_cast<std::uint32_t>(m) < threshold)
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::nextUnitFloat() noexcept {
    // r = 2^24 gives exactly 1.0.
    constexpr std::uint32_t outcomes = (1u << 24) + 1u;
    // Integers up to 2^24 are exact in float, so every result is an exact multiple of 2^-24.
    return static_cast<float>(nextBelow(outcomes)) * 0x1p-24f;
}

}  // namespace sonaric
