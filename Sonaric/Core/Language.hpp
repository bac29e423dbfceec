#pragma once
// The languages a caller may name as a hint to the transducer recognisers, and their writing systems.
//
// A hint narrows decoding to the hinted language's script: when the best token is written in another
// script, the decoder asks `pickTokenForScript` (ScriptFilter.hpp) for the best candidate that fits.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sonaric {

enum class Script { latin, cyrillic, greek };

// Declaration order is the order of `languageAllCases`.
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

inline constexpr std::size_t languageCaseCount = 28;

inline constexpr std::array<Language, languageCaseCount> languageAllCases = [] {
    std::array<Language, languageCaseCount> cases{};
    for (std::size_t i = 0; i < languageCaseCount; ++i) cases[i] = static_cast<Language>(i);
    return cases;
}();

// The two-letter ISO 639-1 code ("en", "sr", "el").
std::string_view rawValue(Language language) noexcept;
// Exact, case-sensitive match of the code: "EN" and "en-US" name no language.
std::optional<Language> languageFromRawValue(std::string_view raw) noexcept;
Script script(Language language) noexcept;

}  // namespace sonaric
