/*
 * Turns a seeded SplitMix64 stream into normally distributed floats, one deviate per pair of
 * stream values. nextGaussianArray and fill both draw through nextGaussian, so their output
 * continues the same sequence.
 */
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "Sonaric/Core/SplitMix64.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"

namespace sonaric {

namespace {

// The top 53 bits as a double in [0, 1), never 0.
double unitInterval(std::uint64_t z) noexcept {
    const double u = static_cast<double>(z >> 11) * 0x1p-53;
    // Without the floor, u1 = 0 would give log(0) = -infinity; with it the largest possible radius
    // is about sqrt(-2 ln 2.2e-308) ≈ 37.6.
    return u == 0.0 ? std::numeric_limits<double>::min() : u;
}

}  // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) noexcept
    : state_(seed == 0 ? zeroSeedReplacement : seed) {}

float StyleTTS2NoiseSource::nextGaussian() noexcept {
    const double u1 = unitInterval(splitMix64Next(state_));
    const double u2 = unitInterval(splitMix64Next(state_));
    const double radius = std::sqrt(-2.0 * std::log(u1));
    return static_cast<float>(radius * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0)
        throw StyleTTS2Error::invalidTensorShape("nextGaussianArray", "count >= 0", "count " + std::to_string(count));
    // A count of 0 gives an empty vector and leaves the stream state untouched.
    std::vector<float> values(static_cast<std::size_t>(count));
    fill(values);
    return values;
}

void StyleTTS2NoiseSource::fill(std::span<float> destination) noexcept {
    for (float& value : destination) value = nextGaussian();
}

}  // namespace sonaric
