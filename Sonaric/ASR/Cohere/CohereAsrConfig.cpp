/*
 * Maps each recogniser language to its two-letter code, English name and decoder token through one
 * switch, and builds the forced decoder prompt from that token. Every accessor reads the same row
 * from rowOf, so code, name and token always agree. The reverse lookup walks languageAllCases and
 * compares codes.
 */
#include "Sonaric/ASR/Cohere/CohereAsrConfig.hpp"

namespace sonaric {

namespace {

// One language's entries; token is the decoder vocabulary id that promptSequence places twice in
// the prompt.
struct LanguageRow {
    std::string_view code;
    std::string_view name;
    std::int64_t token;
};

constexpr LanguageRow rowOf(CohereAsrConfig::Language language) noexcept {
    using L = CohereAsrConfig::Language;
    switch (language) {
        case L::english:
            return {"en", "English", 62};
        case L::french:
            return {"fr", "French", 69};
        case L::german:
            return {"de", "German", 76};
        case L::spanish:
            return {"es", "Spanish", 169};
        case L::italian:
            return {"it", "Italian", 97};
        case L::portuguese:
            return {"pt", "Portuguese", 149};
        case L::dutch:
            return {"nl", "Dutch", 60};
        case L::polish:
            return {"pl", "Polish", 148};
        case L::greek:
            return {"el", "Greek", 77};
        case L::arabic:
            return {"ar", "Arabic", 28};
        case L::japanese:
            return {"ja", "Japanese", 98};
        case L::chinese:
            return {"zh", "Chinese", 50};
        case L::vietnamese:
            return {"vi", "Vietnamese", 194};
        case L::korean:
            return {"ko", "Korean", 110};
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer: the code
    // and name are empty and the token is 0, which is unkToken.
    return {"", "", 0};
}

}  // namespace

std::string_view rawValue(CohereAsrConfig::Language language) noexcept {
    return rowOf(language).code;
}

std::string_view englishName(CohereAsrConfig::Language language) noexcept {
    return rowOf(language).name;
}

std::int64_t tokenId(CohereAsrConfig::Language language) noexcept {
    return rowOf(language).token;
}

std::array<std::int64_t, CohereAsrConfig::promptLength> promptSequence(CohereAsrConfig::Language language) noexcept {
    using T = CohereAsrConfig::SpecialTokens;
    const std::int64_t token = tokenId(language);
    // Ten entries, matching promptLength; for english both language slots hold 62, giving {13764,
    // 7, 4, 16, 62, 62, 5, 9, 11, 13}.
    return {T::wordBoundary, T::startOfContext, T::startToken,  T::emoUndefined, token, token,
            T::pnc,          T::noitn,          T::notimestamp, T::nodiarize};
}

std::optional<CohereAsrConfig::Language> cohereLanguageFromRawValue(std::string_view raw) noexcept {
    // Linear scan over the fourteen languages with exact comparison, so "EN" or "en " yields
    // nullopt.
    for (const auto language : CohereAsrConfig::languageAllCases)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

}  // namespace sonaric
