#pragma once
// The output capacity of the Chatterbox Tindel synthesiser: which size of the flow and vocoder
// models is loaded, and with it the longest speech one call can produce.

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class ChatterboxTindelOutputCapacity { standard, extended };

inline constexpr std::array<ChatterboxTindelOutputCapacity, 2> chatterboxTindelOutputCapacityAllCases{
    ChatterboxTindelOutputCapacity::standard, ChatterboxTindelOutputCapacity::extended};

// "standard", "extended".
constexpr std::string_view rawValue(ChatterboxTindelOutputCapacity capacity) noexcept {
    return capacity == ChatterboxTindelOutputCapacity::extended ? "extended" : "standard";
}

// Exact match against the two raw values; anything else yields no value.
constexpr std::optional<ChatterboxTindelOutputCapacity> chatterboxTindelOutputCapacityFromRawValue(
    std::string_view raw) noexcept {
    for (auto capacity : chatterboxTindelOutputCapacityAllCases)
        if (rawValue(capacity) == raw) return capacity;
    return std::nullopt;
}

}  // namespace sonaric
