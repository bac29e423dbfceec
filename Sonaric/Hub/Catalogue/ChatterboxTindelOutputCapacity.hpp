#pragma once
// The output capacity of the Chatterbox Tindel synthesiser: which size of the flow and vocoder
// models is loaded, and with it the longest speech one call can produce. Header only, so that the
// hub's catalogue can name the capacities without linking the synthesis family.

#include <array>
#include <cstdint>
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

// The flow model's fixed token width: prompt tokens, generated tokens and the trailing silence
// tokens together.
constexpr std::int64_t flowTokenBucket(ChatterboxTindelOutputCapacity capacity) noexcept {
    return capacity == ChatterboxTindelOutputCapacity::extended ? 1000 : 500;
}

// The flow model's mel-frame width and the vocoder's: two frames per token.
constexpr std::int64_t melFrameBucket(ChatterboxTindelOutputCapacity capacity) noexcept {
    return 2 * flowTokenBucket(capacity);
}

constexpr std::string_view flowModelFile(ChatterboxTindelOutputCapacity capacity) noexcept {
    return capacity == ChatterboxTindelOutputCapacity::extended ? "FlowMean-N1000-fp16.mlmodelc"
                                                                : "FlowMean-N500-fp16.mlmodelc";
}

constexpr std::string_view vocoderModelFile(ChatterboxTindelOutputCapacity capacity) noexcept {
    return capacity == ChatterboxTindelOutputCapacity::extended ? "HiFT-T2000-fp16.mlmodelc"
                                                                : "HiFT-T1000-fp16.mlmodelc";
}

// How many speech tokens one synthesis may generate with a voice of `promptTokens` prompt tokens:
// what the flow bucket leaves after the prompt and the three silence tokens, never below 0.
constexpr std::int64_t generationBudget(ChatterboxTindelOutputCapacity capacity, std::int64_t promptTokens) noexcept {
    constexpr std::int64_t silenceTokens = 3;
    const std::int64_t bucket = flowTokenBucket(capacity);
    // A prompt beyond the bucket leaves nothing. A count is never negative: one below 0 counts as
    // none, so the subtraction cannot overflow.
    if (promptTokens >= bucket - silenceTokens) return 0;
    return bucket - silenceTokens - (promptTokens < 0 ? 0 : promptTokens);
}

}  // namespace sonaric
