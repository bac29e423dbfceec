#pragma once
// The weight format of the Canary encoder and decoder (the preprocessor and the projection exist in
// one form only).

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class CanaryPrecision { int4, fp16, int8 };

inline constexpr std::array<CanaryPrecision, 3> canaryPrecisionAllCases{CanaryPrecision::int4, CanaryPrecision::fp16,
                                                                        CanaryPrecision::int8};

// "int4", "fp16", "int8".
constexpr std::string_view rawValue(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::int4:
            return "int4";
        case CanaryPrecision::fp16:
            return "fp16";
        case CanaryPrecision::int8:
            return "int8";
    }
    return "int4";
}

// Exact match against the three raw values; anything else yields no value.
constexpr std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view raw) noexcept {
    for (auto precision : canaryPrecisionAllCases)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

}  // namespace sonaric
