#pragma once
// Kinds of model features, with the platform's raw values.

#include <cstdint>
#include <string_view>

namespace coreml {

// `double_` carries a trailing underscore because `double` is a C++ keyword.
enum class MLFeatureType : std::int64_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

constexpr std::string_view name(MLFeatureType type) noexcept {
    switch (type) {
        case MLFeatureType::invalid:
            return "Invalid";
        case MLFeatureType::int64:
            return "Int64";
        case MLFeatureType::double_:
            return "Double";
        case MLFeatureType::string:
            return "String";
        case MLFeatureType::image:
            return "Image";
        case MLFeatureType::multiArray:
            return "MultiArray";
        case MLFeatureType::dictionary:
            return "Dictionary";
        case MLFeatureType::sequence:
            return "Sequence";
        case MLFeatureType::state:
            return "State";
    }
    return "Invalid";
}

}  // namespace coreml
