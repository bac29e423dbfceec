/*
 * Maps each Kokoro language variant to its voice ids, default voice and hub repository, and checks
 * whether a string may serve as a voice id. The voice lists are constexpr arrays of string_views
 * exposed as spans. The free functions switch on the variant and pick the matching constant or
 * list. Each switch ends with a fallback to the English or shared value, so an out-of-range
 * variant still yields a result.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"

namespace sonaric::KokoroAneConstants {

namespace {

// The declared size must match the number of names, because a larger size would append empty ids.
// This list also holds the Spanish, French and Japanese ids, which is why those short lists are
// subsets of it.
constexpr std::array<std::string_view, 54> kEnglish{
    "af_alloy",    "af_aoede",    "af_bella",   "af_heart", "af_jessica", "af_kore",   "af_nicole",   "af_nova",
    "af_river",    "af_sarah",    "af_sky",     "am_adam",  "am_echo",    "am_eric",   "am_fenrir",   "am_liam",
    "am_michael",  "am_onyx",     "am_puck",    "am_santa", "bf_alice",   "bf_emma",   "bf_isabella", "bf_lily",
    "bm_daniel",   "bm_fable",    "bm_george",  "bm_lewis", "ef_dora",    "em_alex",   "em_santa",    "ff_siwis",
    "hf_alpha",    "hf_beta",     "hm_omega",   "hm_psi",   "if_sara",    "im_nicola", "jf_alpha",    "jf_gongitsune",
    "jf_nezumi",   "jf_tebukuro", "jm_kumo",    "pf_dora",  "pm_alex",    "pm_santa",  "zf_xiaobei",  "zf_xiaoni",
    "zf_xiaoxiao", "zf_xiaoyi",   "zm_yunjian", "zm_yunxi", "zm_yunxia",  "zm_yunyang"};

// Unlike the other short lists, none of these ids appear in the English list, and all 103 must
// match the count in the header comment.
constexpr std::array<std::string_view, 103> kMandarin{
    "af_maple", "af_sol", "bf_vale", "zf_001", "zf_002", "zf_003", "zf_004", "zf_005", "zf_006", "zf_007", "zf_008",
    "zf_017",   "zf_018", "zf_019",  "zf_021", "zf_022", "zf_023", "zf_024", "zf_026", "zf_027", "zf_028", "zf_032",
    "zf_036",   "zf_038", "zf_039",  "zf_040", "zf_042", "zf_043", "zf_044", "zf_046", "zf_047", "zf_048", "zf_049",
    "zf_051",   "zf_059", "zf_060",  "zf_067", "zf_070", "zf_071", "zf_072", "zf_073", "zf_074", "zf_075", "zf_076",
    "zf_077",   "zf_078", "zf_079",  "zf_083", "zf_084", "zf_085", "zf_086", "zf_087", "zf_088", "zf_090", "zf_092",
    "zf_093",   "zf_094", "zf_099",  "zm_009", "zm_010", "zm_011", "zm_012", "zm_013", "zm_014", "zm_015", "zm_016",
    "zm_020",   "zm_025", "zm_029",  "zm_030", "zm_031", "zm_033", "zm_034", "zm_035", "zm_037", "zm_041", "zm_045",
    "zm_050",   "zm_052", "zm_053",  "zm_054", "zm_055", "zm_056", "zm_057", "zm_058", "zm_061", "zm_062", "zm_063",
    "zm_064",   "zm_065", "zm_066",  "zm_068", "zm_069", "zm_080", "zm_081", "zm_082", "zm_089", "zm_091", "zm_095",
    "zm_096",   "zm_097", "zm_098",  "zm_100"};

constexpr std::array<std::string_view, 5> kJapanese{"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo"};

constexpr std::array<std::string_view, 3> kSpanish{"ef_dora", "em_alex", "em_santa"};

constexpr std::array<std::string_view, 1> kFrench{"ff_siwis"};

}  // namespace

// Each span views a static array, so it never dangles and its length equals the array's declared
// size.
std::span<const std::string_view> englishVoices() noexcept {
    return kEnglish;
}
std::span<const std::string_view> mandarinVoices() noexcept {
    return kMandarin;
}
std::span<const std::string_view> japaneseVoices() noexcept {
    return kJapanese;
}
std::span<const std::string_view> spanishVoices() noexcept {
    return kSpanish;
}
std::span<const std::string_view> frenchVoices() noexcept {
    return kFrench;
}

}  // namespace sonaric::KokoroAneConstants

namespace sonaric {

// Only Mandarin and Japanese get their own repositories, the same two variants for which
// useVoicesSubdir is true. Any other value, including one outside the enum, gets the shared
// repository.
Repo repo(KokoroAneVariant variant) noexcept {
    switch (variant) {
        case KokoroAneVariant::mandarin:
            return Repo::kokoroAneZh;
        case KokoroAneVariant::japanese:
            return Repo::kokoroAneJa;
        case KokoroAneVariant::english:
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french:
            break;
    }
    return Repo::kokoroAne;
}

bool useVoicesSubdir(KokoroAneVariant variant) noexcept {
    return variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese;
}

// Each default appears in its variant's list; for example, "zf_001" is the first numbered Mandarin
// id and "af_heart" is in the English list.
std::string_view defaultVoice(KokoroAneVariant variant) noexcept {
    switch (variant) {
        case KokoroAneVariant::english:
            return KokoroAneConstants::defaultVoice;
        case KokoroAneVariant::mandarin:
            return KokoroAneConstants::defaultVoiceMandarin;
        case KokoroAneVariant::japanese:
            return KokoroAneConstants::defaultVoiceJapanese;
        case KokoroAneVariant::spanish:
            return KokoroAneConstants::defaultVoiceSpanish;
        case KokoroAneVariant::french:
            return KokoroAneConstants::defaultVoiceFrench;
    }
    // Reached only for a value outside the enum.
    return KokoroAneConstants::defaultVoice;
}

std::span<const std::string_view> knownVoices(KokoroAneVariant variant) noexcept {
    switch (variant) {
        case KokoroAneVariant::english:
            return KokoroAneConstants::englishVoices();
        case KokoroAneVariant::mandarin:
            return KokoroAneConstants::mandarinVoices();
        case KokoroAneVariant::japanese:
            return KokoroAneConstants::japaneseVoices();
        case KokoroAneVariant::spanish:
            return KokoroAneConstants::spanishVoices();
        case KokoroAneVariant::french:
            return KokoroAneConstants::frenchVoices();
    }
    return KokoroAneConstants::englishVoices();
}

// Checks byte by byte, so every byte of a multi-byte UTF-8 character and every uppercase letter
// counts as disallowed. For example, "af_heart" gives false, "AF_heart" gives true at 'A', "../x"
// gives true at '.', and "" gives false.
bool containsNonVoiceIdCharacters(std::string_view text) noexcept {
    for (char c : text) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
        if (!allowed) return true;
    }
    return false;
}

}  // namespace sonaric
