#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"

#include <bit>
#include <cmath>

namespace sonaric::GaussianNoise {

namespace {

std::uint64_t effectiveSeed(std::uint64_t seed) noexcept {
    return seed == 0 ? goldenGamma : seed;
}

// The top 24 bits of SplitMix64's output for the state `state`, as a uniform in (0, 1].
float uniformForState(std::uint64_t state) noexcept {
    const auto top = static_cast<std::uint32_t>(splitMix64Mix(state) >> 40);
    return static_cast<float>(top + 1) * 0x1p-24f;
}

}  // namespace

float uniform(std::uint64_t seed, std::uint64_t k) noexcept {
    return uniformForState(effectiveSeed(seed) + k * goldenGamma);
}

void fill(std::span<float> out, std::uint64_t seed) noexcept {
    const std::uint64_t s = effectiveSeed(seed);
    // One unit in the last place below single-precision 2π, as the published generator uses.
    const float twoPi = std::bit_cast<float>(0x40C90FDAU);
    std::uint64_t state = s;
    const std::size_t count = out.size();
    for (std::size_t i = 0; i < count; i += 2) {
        state += goldenGamma;
        const float u1 = uniformForState(state);
        state += goldenGamma;
        const float u2 = uniformForState(state);
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float a = u2 * twoPi;
        out[i] = std::cos(a) * r;
        if (i + 1 < count) out[i + 1] = std::sin(a) * r;
    }
}

std::vector<float> generate(std::size_t count, std::uint64_t seed) {
    std::vector<float> values(count);
    fill(values, seed);
    return values;
}

}  // namespace sonaric::GaussianNoise
