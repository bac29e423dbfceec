#pragma once
// Element types of model arrays, with the platform's raw values.
//
// A raw value encodes the kind in the high 16 bits (0x1 floating point, 0x2 signed integer) and the
// bit width in the low bits; model descriptions and compiled bundles use the same numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace coreml {

enum class MLMultiArrayDataType : std::int64_t {
    Double = 0x10040,   // 65600
    Float64 = 0x10040,  // the same type under its other name
    Float32 = 0x10020,  // 65568
    Float = 0x10020,
    Float16 = 0x10010,  // 65552
    Int32 = 0x20020,    // 131104
    Int8 = 0x20008,     // 131080
};

inline constexpr std::array<MLMultiArrayDataType, 5> allMultiArrayDataTypes = {
    MLMultiArrayDataType::Double, MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float16,
    MLMultiArrayDataType::Int32, MLMultiArrayDataType::Int8};

constexpr std::int64_t rawValue(MLMultiArrayDataType type) noexcept {
    return static_cast<std::int64_t>(type);
}

constexpr std::optional<MLMultiArrayDataType> multiArrayDataTypeFromRawValue(std::int64_t raw) noexcept {
    for (auto type : allMultiArrayDataTypes)
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

// Bytes per element.
constexpr std::size_t elementSize(MLMultiArrayDataType type) noexcept {
    return static_cast<std::size_t>((rawValue(type) & 0xFFFF) / 8);
}

constexpr bool isFloatingPoint(MLMultiArrayDataType type) noexcept {
    return (rawValue(type) >> 16) == 1;
}

// The data type's name as feature descriptions print it: "Double", "Float32", "Float16", "Int32", "Int8".
constexpr std::string_view name(MLMultiArrayDataType type) noexcept {
    switch (type) {
        case MLMultiArrayDataType::Double:
            return "Double";
        case MLMultiArrayDataType::Float32:
            return "Float32";
        case MLMultiArrayDataType::Float16:
            return "Float16";
        case MLMultiArrayDataType::Int32:
            return "Int32";
        case MLMultiArrayDataType::Int8:
            return "Int8";
    }
    return "Invalid";
}

constexpr std::optional<MLMultiArrayDataType> multiArrayDataTypeFromName(std::string_view text) noexcept {
    if (text == "Float64") return MLMultiArrayDataType::Double;
    if (text == "Float") return MLMultiArrayDataType::Float32;
    for (auto type : allMultiArrayDataTypes)
        if (name(type) == text) return type;
    return std::nullopt;
}

}  // namespace coreml
