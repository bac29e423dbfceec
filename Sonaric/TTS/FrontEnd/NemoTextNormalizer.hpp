#pragma once
// The entry point of an outside text-normalisation engine that this framework does not ship: it is
// never available, and normalising hands the text back unchanged, whatever the language.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric::NemoTextNormalizer {

enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

inline constexpr std::array<Language, 7> languageAllCases{Language::english, Language::mandarin, Language::japanese,
                                                          Language::french,  Language::spanish,  Language::german,
                                                          Language::hindi};

// Two-letter codes: "en", "zh", "ja", "fr", "es", "de", "hi".
constexpr std::string_view rawValue(Language language) noexcept {
    switch (language) {
        case Language::english:
            return "en";
        case Language::mandarin:
            return "zh";
        case Language::japanese:
            return "ja";
        case Language::french:
            return "fr";
        case Language::spanish:
            return "es";
        case Language::german:
            return "de";
        case Language::hindi:
            return "hi";
    }
    return "en";
}

// Exact match ("EN" is no language).
constexpr std::optional<Language> languageFromRawValue(std::string_view raw) noexcept {
    for (auto language : languageAllCases)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

constexpr bool isAvailable() noexcept {
    return false;
}

inline std::string normalize(std::string_view text, Language /*language*/) {
    return std::string(text);
}

}  // namespace sonaric::NemoTextNormalizer
