#pragma once
// Where and how the PocketTTS flow language model runs: a plain model with an explicit KV cache
// (`gpu`), the same with the Neural Engine variants of the conditioning and step models (`ane`), or
// the stateful model pair with a runtime-managed state (`aneState`).

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline constexpr std::array<PocketTtsModelPlacement, 3> pocketTtsModelPlacementAllCases{
    PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState};

// "gpu", "ane", "ane-state".
constexpr std::string_view rawValue(PocketTtsModelPlacement placement) noexcept {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return "gpu";
        case PocketTtsModelPlacement::ane:
            return "ane";
        case PocketTtsModelPlacement::aneState:
            return "ane-state";
    }
    return "gpu";
}

// Exact match against the three raw values ("aneState" is not one); anything else yields no value.
constexpr std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view raw) noexcept {
    for (auto placement : pocketTtsModelPlacementAllCases)
        if (rawValue(placement) == raw) return placement;
    return std::nullopt;
}

}  // namespace sonaric
