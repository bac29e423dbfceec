#pragma once
// Settings a model is loaded with. A model keeps its own copy.

#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"

namespace coreml {

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    // Accepted and kept; the CPU executor always accumulates in single precision.
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multifunction bundle to load; nothing means the bundle's default function.
    std::optional<std::string> functionName;
    std::optional<std::string> modelDisplayName;
};

}  // namespace coreml
