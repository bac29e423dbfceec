#pragma once
// What a model accepts or produces for one multi-array feature: the default shape, the element type
// and the shapes it allows (an enumerated set, or a size range per dimension).

#include <cstdint>
#include <vector>

#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"

namespace coreml {

enum class MLMultiArrayShapeConstraintType : std::int64_t {
    unspecified = 1,  // only `shape` itself
    enumerated = 2,
    range = 3,
};

// An inclusive range of sizes for one dimension; `upperBound` -1 means unbounded.
struct MLSizeRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = -1;
    bool contains(std::int64_t size) const noexcept {
        return size >= lowerBound && (upperBound < 0 || size <= upperBound);
    }
    friend bool operator==(const MLSizeRange&, const MLSizeRange&) = default;
};

struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;  // type enumerated
    std::vector<MLSizeRange> sizeRangeForDimension;           // type range: one per dimension
};

struct MLMultiArrayConstraint {
    // The default (or only) shape. Output dimensions known only at run time are 0.
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // True when an array of `candidate` shape satisfies the constraint.
    bool allows(const std::vector<std::int64_t>& candidate) const;
};

}  // namespace coreml
