#pragma once
// The encoder build of the unified Parakeet recogniser: the 8-bit quantised or the half-precision
// encoder. It selects the encoder file and the hub variant of the unified recognisers.

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr std::array<UnifiedEncoderPrecision, 2> unifiedEncoderPrecisionAllCases{UnifiedEncoderPrecision::int8,
                                                                                        UnifiedEncoderPrecision::fp16};

// "int8", "fp16".
constexpr std::string_view rawValue(UnifiedEncoderPrecision precision) noexcept {
    return precision == UnifiedEncoderPrecision::fp16 ? "fp16" : "int8";
}

// Exact match against the two raw values; anything else yields no value.
constexpr std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view raw) noexcept {
    for (auto precision : unifiedEncoderPrecisionAllCases)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

}  // namespace sonaric
