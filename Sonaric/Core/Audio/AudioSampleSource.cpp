/*
 * Implements the shared copy contract once, for sources whose samples lie contiguously in memory.
 */
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace sonaric {

void AudioSampleSource::copyWithinContract(const float* samples, std::int64_t sampleCount, float* destination,
                                           std::int64_t offset, std::int64_t count) noexcept {
    if (count <= 0 || sampleCount <= 0) return;
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (start >= sampleCount) return;
    // For example, sampleCount 10, offset 8 and count 5 give start 8 and n = min(5, 2) = 2 samples
    // moved.
    const std::int64_t n = std::min(count, sampleCount - start);
    const float* from = samples + start;
    if (from == destination) return;
    std::memmove(destination, from, static_cast<std::size_t>(n) * sizeof(float));
}

}  // namespace sonaric
