#include "Sonaric/ASR/Streaming/Unified/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace sonaric {

std::int64_t UnifiedBatchLayout::windowSamples() const noexcept {
    const std::int64_t F = config.frameSamples;
    return F * ((15 * config.sampleRate) / F);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const noexcept {
    const std::int64_t F = config.frameSamples;
    return F * (std::min(windowSamples() / 2, 2 * config.sampleRate) / F);
}

std::vector<std::int64_t> UnifiedBatchLayout::windowStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const std::int64_t S = strideSamples(), O = overlapSamples();
    // A frame longer than 15 seconds leaves no stride; the first window is then the only one.
    if (S < 1 || S >= totalSamples) return starts;
    for (std::int64_t s = S; s < totalSamples; s += S)
        if (s + O < totalSamples) starts.push_back(s);
    return starts;
}

}  // namespace sonaric
