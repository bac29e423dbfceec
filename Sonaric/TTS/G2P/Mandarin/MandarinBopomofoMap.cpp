/*
 * Turns a pinyin syllable and tone into a bopomofo token. encode first rewrites a whole
 * zero-initial spelling to its full final, then splits off an initial by the first matching
 * prefix. It then normalizes the final (apical vowels, ü after j, q and x, and the contracted ui,
 * un and iu) and joins the table symbols, an optional erhua symbol and the tone digit. The tables
 * are function-local statics built on first use and returned by reference; lookup scans them
 * linearly.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <algorithm>
#include <array>

namespace sonaric::MandarinBopomofoMap {

namespace {

using Table = std::vector<std::pair<std::string_view, std::string_view>>;

// Two-letter initials first: the first prefix that matches wins.
constexpr std::array<std::string_view, 21> kInitialSplitOrder{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                              "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

// Zero-initial spellings and the full finals they stand for; only a whole syllable is rewritten.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kZeroInitial{{
    {"yi", "i"},      {"ya", "ia"},     {"ye", "ie"},    {"yao", "iao"},   {"you", "iou"}, {"yan", "ian"},
    {"yin", "in"},    {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},
    {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},  {"wan", "uan"},   {"wen", "uen"}, {"wang", "uang"},
    {"weng", "ueng"}, {"yu", "v"},      {"yue", "ve"},   {"yuan", "van"},  {"yun", "vn"},
}};

// Returns an empty view when the key is absent; encode reads that as an unknown final. Every entry
// of kInitialSplitOrder is a key of initialTable, so an initial always finds its symbol.
std::string_view lookup(const Table& table, std::string_view key) noexcept {
    for (const auto& [pinyin, symbol] : table)
        if (pinyin == key) return symbol;
    return {};
}

}  // namespace

const Table& initialTable() {
    static const Table table{
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return table;
}

const Table& finalTable() {
    // "ii" is the apical vowel after z, c, s and "iii" the one after zh, ch, sh, r.
    static const Table table{
        {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},  {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},   {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},   {"van", "元"}, {"vn", "云"},
    };
    return table;
}

const std::vector<std::string_view>& allowedPunctuation() {
    static const std::vector<std::string_view> set{";",      ":",  ",", ".", "!",      "?",      "/", "\u2014",
                                                   "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

bool isAllowedPunctuation(std::string_view character) noexcept {
    const auto& set = allowedPunctuation();
    return std::find(set.begin(), set.end(), character) != set.end();
}

std::optional<std::string> encode(std::string_view syllable, std::int64_t tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    // Only an exact whole-syllable match is rewritten: "yuan" becomes "van", which no initial
    // prefixes, so it encodes as the final 元 alone. "yo" is left as it is and later fails as a
    // final.
    for (const auto& [written, full] : kZeroInitial) {
        if (syllable == written) {
            syllable = full;
            break;
        }
    }
    std::string_view initial;
    // "zhong" matches "zh" before "z" is tried, leaving the final "ong" (中).
    for (std::string_view candidate : kInitialSplitOrder) {
        if (syllable.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final(syllable.substr(initial.size()));
    // "zi" gives final "ii" (ㄗㄭ) and "shi" gives "iii" (ㄕ十); "ji" keeps "i".
    if (final == "i") {
        if (initial == "z" || initial == "c" || initial == "s") final = "ii";
        if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
    }
    // "xuan" becomes "xvan", which gives ㄒ元.
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';
    // These contractions are expanded only after an initial: "gui" becomes "guei" (ㄍ为).
    // Zero-initial syllables were already expanded above.
    if (!initial.empty()) {
        if (final == "ui") final = "uei";
        if (final == "un") final = "uen";
        if (final == "iu") final = "iou";
    }
    std::string out;
    if (!initial.empty()) out += lookup(initialTable(), initial);
    // The final is empty when the syllable is exactly an initial, as in "zh", which yields just ㄓ
    // plus the tone.
    if (!final.empty()) {
        const std::string_view symbol = lookup(finalTable(), final);
        if (symbol.empty()) return std::nullopt;
        out += symbol;
    }
    // Erhua appends the symbol of "er" (ㄦ) after the final.
    if (erhua) out += lookup(finalTable(), "er");
    // Tone 3 appends the character '3'; 0, 6 or negative tones append nothing.
    if (tone >= 1 && tone <= 5) out.push_back(static_cast<char>('0' + tone));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace sonaric::MandarinBopomofoMap
