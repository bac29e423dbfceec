/*
 * Holds a feature value as a variant and answers typed reads. Reads of the wrong type return a
 * neutral value instead of throwing.
 */
#include "Platform/CoreML/MLFeatureValue.hpp"

namespace coreml {

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray) {
    // A null array leaves the value undefined, so its type reads as invalid.
    if (multiArray) value_ = std::move(multiArray);
}

MLFeatureType MLFeatureValue::type() const noexcept {
    // The cases follow the order of the variant's alternatives. Reordering those alternatives
    // means updating these indices.
    switch (value_.index()) {
        case 1:
            return MLFeatureType::multiArray;
        case 2:
            return MLFeatureType::int64;
        case 3:
            return MLFeatureType::double_;
        case 4:
            return MLFeatureType::string;
        default:
            return MLFeatureType::invalid;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const noexcept {
    // A static empty pointer gives the returned reference something to refer to when the value is
    // not an array.
    static const std::shared_ptr<MLMultiArray> none;
    const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
    return array ? *array : none;
}

std::int64_t MLFeatureValue::int64Value() const noexcept {
    const auto* value = std::get_if<std::int64_t>(&value_);
    return value ? *value : 0;
}

double MLFeatureValue::doubleValue() const noexcept {
    const auto* value = std::get_if<double>(&value_);
    return value ? *value : 0.0;
}

const std::string& MLFeatureValue::stringValue() const noexcept {
    // Same approach as for arrays: a static empty string backs the reference when the value holds
    // no string.
    static const std::string empty;
    const auto* value = std::get_if<std::string>(&value_);
    return value ? *value : empty;
}

}  // namespace coreml
