#pragma once
// The buffer a model state feature holds: its shape and element type.

#include <cstdint>
#include <vector>

#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"

namespace coreml {

struct MLStateConstraint {
    std::vector<std::int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::Float16;
};

}  // namespace coreml
