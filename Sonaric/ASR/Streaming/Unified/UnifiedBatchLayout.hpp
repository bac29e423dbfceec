#pragma once
// Where the offline recogniser's windows lie over a whole recording: windows of about 15 seconds
// (whole encoder frames: 239,360 samples at 16 kHz) overlapping by about 2 seconds (32,000), so
// that consecutive starts are 207,360 samples (162 frames) apart. A start is used only when its
// window holds more than the overlap: 239,360 samples need one window, 239,361 two.

#include <cstdint>
#include <vector>

#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"

namespace sonaric {

struct UnifiedBatchLayout {
    UnifiedConfig config;

    // frameSamples x floor(15 x sampleRate / frameSamples)
    std::int64_t windowSamples() const noexcept;
    // frameSamples x floor(min(windowSamples / 2, 2 x sampleRate) / frameSamples)
    std::int64_t overlapSamples() const noexcept;
    std::int64_t strideSamples() const noexcept { return windowSamples() - overlapSamples(); }

    // Ascending window starts; none for an empty recording. Each window runs to
    // min(start + windowSamples, totalSamples).
    std::vector<std::int64_t> windowStarts(std::int64_t totalSamples) const;
};

}  // namespace sonaric
