#pragma once
// The PocketTTS language packs. Each pack lives in its own folder of the model repository and has
// either 6 or 24 transformer layers; there is no six-layer French pack.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

inline constexpr std::array<PocketTtsLanguage, 10> pocketTtsLanguageAllCases{
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

constexpr std::string_view rawValue(PocketTtsLanguage language) noexcept {
    switch (language) {
        case PocketTtsLanguage::english:
            return "english";
        case PocketTtsLanguage::french24L:
            return "french_24l";
        case PocketTtsLanguage::german:
            return "german";
        case PocketTtsLanguage::german24L:
            return "german_24l";
        case PocketTtsLanguage::italian:
            return "italian";
        case PocketTtsLanguage::italian24L:
            return "italian_24l";
        case PocketTtsLanguage::portuguese:
            return "portuguese";
        case PocketTtsLanguage::portuguese24L:
            return "portuguese_24l";
        case PocketTtsLanguage::spanish:
            return "spanish";
        case PocketTtsLanguage::spanish24L:
            return "spanish_24l";
    }
    return "english";
}

// Exact, case-sensitive match against the ten raw values.
constexpr std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view raw) noexcept {
    for (auto language : pocketTtsLanguageAllCases)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

// The pack's folder inside the model repository: "v2.1/" followed by the raw value.
inline std::string repoSubdirectory(PocketTtsLanguage language) {
    return "v2.1/" + std::string(rawValue(language));
}

// Also the number of per-layer caches the pack's models carry.
constexpr std::int64_t transformerLayers(PocketTtsLanguage language) noexcept {
    return rawValue(language).ends_with("_24l") ? 24 : 6;
}

}  // namespace sonaric
