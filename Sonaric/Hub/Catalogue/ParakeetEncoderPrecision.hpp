#pragma once
// Which of the three encoder bundles of the Parakeet TDT v3 recogniser family to use.

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

inline constexpr std::array<ParakeetEncoderPrecision, 3> parakeetEncoderPrecisionAllCases{
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};

// "int8", "int8-v2", "int4".
constexpr std::string_view rawValue(ParakeetEncoderPrecision precision) noexcept {
    switch (precision) {
        case ParakeetEncoderPrecision::int8:
            return "int8";
        case ParakeetEncoderPrecision::int8V2:
            return "int8-v2";
        case ParakeetEncoderPrecision::int4:
            return "int4";
    }
    return "int8";
}

// Exact match against the three raw values; anything else yields no value.
constexpr std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw) noexcept {
    for (auto precision : parakeetEncoderPrecisionAllCases)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

// The compiled encoder bundle: "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc".
constexpr std::string_view encoderFileName(ParakeetEncoderPrecision precision) noexcept {
    switch (precision) {
        case ParakeetEncoderPrecision::int8:
            return "Encoder.mlmodelc";
        case ParakeetEncoderPrecision::int8V2:
            return "Encoder_v2.mlmodelc";
        case ParakeetEncoderPrecision::int4:
            return "EncoderInt4.mlmodelc";
    }
    return "Encoder.mlmodelc";
}

}  // namespace sonaric
