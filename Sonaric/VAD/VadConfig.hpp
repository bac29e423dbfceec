#pragma once
// The Silero-style detector's settings.

#include "Platform/CoreML/MLComputeUnits.hpp"

namespace sonaric {

struct VadConfig {
    // Probability at or above which a chunk is voiced; also the speech threshold of segmentation and
    // streaming when they configure no negative threshold.
    float defaultThreshold = 0.85f;
    // Kept and returned; nothing depends on it.
    bool debugMode = false;
    // Asked for when the model is loaded through the hub.
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
    bool operator==(const VadConfig&) const = default;
};

}  // namespace sonaric
