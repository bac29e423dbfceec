#pragma once
// The version of the voice-quality enhancement model.

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class QuelvoVariant { v13, v12 };

inline constexpr std::array<QuelvoVariant, 2> quelvoVariantAllCases{QuelvoVariant::v13, QuelvoVariant::v12};

// "v1.3", "v1.2".
constexpr std::string_view rawValue(QuelvoVariant variant) noexcept {
    return variant == QuelvoVariant::v12 ? "v1.2" : "v1.3";
}

// Exact, case-sensitive match against the two raw values; anything else yields no value.
constexpr std::optional<QuelvoVariant> quelvoVariantFromRawValue(std::string_view raw) noexcept {
    for (auto variant : quelvoVariantAllCases)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}

}  // namespace sonaric
