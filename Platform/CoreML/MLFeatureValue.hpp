#pragma once
// One feature's value: a multi-array (what models here take and return), or a scalar or string.
//
// Feature values are immutable and cheap to copy; a multi-array value shares its array (the array
// itself, not a copy), so a model sees exactly the caller's memory.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "Platform/CoreML/MLFeatureType.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace coreml {

class MLFeatureValue {
public:
    // The undefined value (type `invalid`).
    MLFeatureValue() = default;
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray);
    explicit MLFeatureValue(std::int64_t value) : value_(value) {}
    explicit MLFeatureValue(double value) : value_(value) {}
    explicit MLFeatureValue(std::string value) : value_(std::move(value)) {}

    MLFeatureType type() const noexcept;
    bool isUndefined() const noexcept { return type() == MLFeatureType::invalid; }

    // The array of a multi-array value; null for any other type.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const noexcept;
    // Scalars read 0 / 0.0 / "" when the value is of another type.
    std::int64_t int64Value() const noexcept;
    double doubleValue() const noexcept;
    const std::string& stringValue() const noexcept;

private:
    std::variant<std::monostate, std::shared_ptr<MLMultiArray>, std::int64_t, double, std::string> value_;
};

}  // namespace coreml
