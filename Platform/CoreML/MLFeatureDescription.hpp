#pragma once
// The description of one model input, output or state.

#include <optional>
#include <string>

#include "Platform/CoreML/MLFeatureType.hpp"
#include "Platform/CoreML/MLMultiArrayConstraint.hpp"
#include "Platform/CoreML/MLStateConstraint.hpp"

namespace coreml {

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::string shortDescription;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // multi-array features
    std::optional<MLStateConstraint> stateConstraint;            // state features
};

}  // namespace coreml
