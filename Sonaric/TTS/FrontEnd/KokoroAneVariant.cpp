/*
 * Maps the variant and version enums to and from their fixed raw strings; each parsing function
 * scans its all-cases array and compares against rawValue, so the two directions always agree.
 */
#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"

namespace sonaric {

std::string_view rawValue(KokoroAneVariant variant) noexcept {
    switch (variant) {
        case KokoroAneVariant::english:
            return "english";
        case KokoroAneVariant::mandarin:
            return "mandarin";
        case KokoroAneVariant::japanese:
            return "japanese";
        case KokoroAneVariant::spanish:
            return "spanish";
        case KokoroAneVariant::french:
            return "french";
    }
    // Reached only for a value outside the named enumerators, which then reads as "english".
    return "english";
}

std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) noexcept {
    for (KokoroAneVariant variant : kokoroAneVariantAllCases) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

std::string_view rawValue(KokoroAneVersion version) noexcept {
    // Any value other than v3 reads as "legacy".
    return version == KokoroAneVersion::v3 ? "v3" : "legacy";
}

// The match is exact and case-sensitive: "V3" or " v3" gives none.
std::optional<KokoroAneVersion> kokoroAneVersionFromRawValue(std::string_view raw) noexcept {
    for (KokoroAneVersion version : kokoroAneVersionAllCases) {
        if (rawValue(version) == raw) return version;
    }
    return std::nullopt;
}

}  // namespace sonaric
