/*
 * Maps each Language to its two-letter code and its script through one table indexed by the enum's
 * value. Code lookup scans all cases in declaration order.
 */
#include "Sonaric/Core/Language.hpp"

namespace sonaric {

namespace {

struct Entry {
    std::string_view code;
    Script script;
};

// Row i belongs to the case whose value is i, so the rows must follow the enum's declaration
// order; for example, row 22 is "ru" for russian.
constexpr std::array<Entry, languageCaseCount> entries = {{
    {"en", Script::latin},    {"es", Script::latin},    {"fr", Script::latin},    {"de", Script::latin},
    {"it", Script::latin},    {"pt", Script::latin},    {"ro", Script::latin},    {"nl", Script::latin},
    {"da", Script::latin},    {"sv", Script::latin},    {"fi", Script::latin},    {"hu", Script::latin},
    {"et", Script::latin},    {"lv", Script::latin},    {"lt", Script::latin},    {"mt", Script::latin},
    {"pl", Script::latin},    {"cs", Script::latin},    {"sk", Script::latin},    {"sl", Script::latin},
    {"hr", Script::latin},    {"bs", Script::latin},    {"ru", Script::cyrillic}, {"uk", Script::cyrillic},
    {"be", Script::cyrillic}, {"bg", Script::cyrillic}, {"sr", Script::cyrillic}, {"el", Script::greek},
}};

const Entry& entry(Language language) noexcept {
    // Precondition: the value is one of the declared cases, because the table is indexed with no
    // range check.
    return entries[static_cast<std::size_t>(language)];
}

}  // namespace

std::string_view rawValue(Language language) noexcept {
    return entry(language).code;
}

std::optional<Language> languageFromRawValue(std::string_view raw) noexcept {
    // The codes are all distinct, so at most one case matches, and a miss gives nullopt.
    for (Language language : languageAllCases)
        if (entry(language).code == raw) return language;
    return std::nullopt;
}

Script script(Language language) noexcept {
    return entry(language).script;
}

}  // namespace sonaric
