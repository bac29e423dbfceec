#pragma once
// The seeded Gaussian noise of the synthesisers that feed random excitation to their models
// (Ferrady, Prosel). Counter based: element k depends only on the seed and k, so no generator state
// lives between calls and a chunk's noise is fixed by its seed alone. Bit-identical across runs and
// machines: SplitMix64 outputs, their top 24 bits as uniforms in (0, 1], and the Box-Muller
// transform in single precision.

#include <cstdint>
#include <span>
#include <vector>

#include "Sonaric/Core/SplitMix64.hpp"

namespace sonaric::GaussianNoise {

// The golden-ratio increment of SplitMix64; also the seed used in place of 0.
inline constexpr std::uint64_t goldenGamma = splitMix64Increment;

// The k-th uniform (k = 1, 2, ...) of the stream of `seed`: ((z >> 40) + 1) * 2^-24.
float uniform(std::uint64_t seed, std::uint64_t k) noexcept;

// Fills `out` with standard normal values: pairs (cos, sin) from uniform 2m+1 and 2m+2; with an
// odd count the last sine value is dropped.
void fill(std::span<float> out, std::uint64_t seed) noexcept;

std::vector<float> generate(std::size_t count, std::uint64_t seed);

}  // namespace sonaric::GaussianNoise
