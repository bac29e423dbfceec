/*
 * Turns Japanese text into an IPA-like phoneme string. prepareText rewrites a wave dash before a
 * digit as から, widens small katakana extensions, applies NFKC and spells ASCII digit runs as kana
 * number words. A JapaneseTokenizer then splits the result into words whose readings become
 * hiragana. groupWords merges same-type runs that the dictionary knows and converts each word
 * through wordPhonemes and kanaPhonemes, which see one kana of context on each side; it also
 * decides spacing around punctuation. phonemize then collapses spaces, swaps parentheses for
 * guillemets and trims spaces next to the glottal stop.
 */
#include "Sonaric/TTS/G2P/Japanese/JapaneseCutlet.hpp"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseTokenizer.hpp"

namespace sonaric {

namespace {

namespace U = platform::Unicode;
using Table = std::unordered_map<std::string, std::string>;

// Digit and power words keyed by digit strings. The readings with sound changes (300, 600, 800,
// 3000, 8000) have their own keys, and "01000" is the key readFour uses for a leading 1000 inside
// a larger number.
const Table& numberWords() {
    static const Table table{
        {".", "てん"},         {"0", "ゼロ"},         {"1", "いち"},         {"2", "に"},
        {"3", "さん"},         {"4", "よん"},         {"5", "ご"},           {"6", "ろく"},
        {"7", "なな"},         {"8", "はち"},         {"9", "きゅう"},       {"10", "じゅう"},
        {"100", "ひゃく"},     {"1000", "せん"},      {"10000", "まん"},     {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"},  {"01000", "いっせん"},
    };
    return table;
}

// A missing key gives an empty string, so an unknown key adds nothing to a reading.
std::string T(std::string_view key) {
    const auto& table = numberWords();
    const auto it = table.find(std::string(key));
    return it == table.end() ? std::string() : it->second;
}
std::string T(char digit) {
    return T(std::string_view(&digit, 1));
}

// The small kana that join the kana before them; on their own they add nothing in kanaPhonemes.
const std::array<std::string_view, 8> smallKana{"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
const std::array<std::string_view, 6> iterationMarks{"〃", "々", "ゝ", "ゞ", "ヽ", "ヾ"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Pairs by position in the two strings: the i-th plain kana maps to the i-th voiced one, so か
// gives が. A kana outside the plain list, such as a vowel, gives none.
std::optional<std::string> voicedPartner(std::string_view kana) {
    const auto plain = U::characters("かきくけこさしすせそたちつてとはひふへほ");
    const auto voiced = U::characters("がぎぐげござじずぜぞだぢづでどばびぶべぼ");
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (plain[i] == kana) return std::string(voiced[i]);
    return std::nullopt;
}

// Replaces ㇰ to ㇿ by full-size katakana, e.g. ㇱ becomes シ; any other character gives none.
std::optional<std::string> smallKatakanaExtension(std::string_view character) {
    static const Table table{{"ㇰ", "ク"}, {"ㇱ", "シ"}, {"ㇲ", "ス"}, {"ㇳ", "ト"}, {"ㇴ", "ヌ"}, {"ㇵ", "ハ"},
                             {"ㇶ", "ヒ"}, {"ㇷ", "フ"}, {"ㇸ", "ヘ"}, {"ㇹ", "ホ"}, {"ㇺ", "ム"}, {"ㇻ", "ラ"},
                             {"ㇼ", "リ"}, {"ㇽ", "ル"}, {"ㇾ", "レ"}, {"ㇿ", "ロ"}};
    const auto it = table.find(std::string(character));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool isSingleScalar(std::string_view character) {
    return U::scalars(character).size() == 1;
}

// Any single scalar of the Unicode decimal type counts, so full-width digits pass as well as 0 to
// 9.
bool isDecimalCharacter(std::string_view character) {
    return isSingleScalar(character) && U::numericType(U::scalars(character)[0]) == U::NumericType::decimal;
}

// Only ASCII 0 to 9 feed number reading; prepareText runs NFKC first, which turns full-width
// digits into ASCII.
bool isAsciiDigit(std::string_view character) {
    return character.size() == 1 && std::uint8_t(character[0]) < 0x80 && U::isNumber(character);
}

// An empty string when the key has no row; hasRow separates that from a row whose value is empty,
// such as the combining voicing marks.
std::string lookupPhoneme(std::string_view key) {
    const auto& table = JapaneseCutlet::kanaPhonemeTable();
    const auto it = table.find(std::string(key));
    return it == table.end() ? std::string() : it->second;
}

bool hasRow(std::string_view key) {
    return JapaneseCutlet::kanaPhonemeTable().contains(std::string(key));
}

// ----- number readers -----

std::string readTwo(char a, char b) {
    if (a == '0') return T(b);
    if (a == '1' && b == '0') return T("10");
    if (a == '1') return T("10") + T(b);
    if (b == '0') return T(a) + T("10");
    return T(a) + T("10") + T(b);
}

// The hundreds take their own forms for 1, 3, 6 and 8. A zero tens digit leaves only the units, so
// "305" gives さんびゃく+ご and "300" just さんびゃく.
std::string readThree(char h, char t, char u) {
    std::string out;
    switch (h) {
        case '1':
            out = T("100");
            break;
        case '3':
            out = T("300");
            break;
        case '6':
            out = T("600");
            break;
        case '8':
            out = T("800");
            break;
        default:
            out = T(h) + T("100");
    }
    if (t == '0') return u == '0' ? out : out + T(u);
    return out + readTwo(t, u);
}

// Callers pass four digits. Leading zeros are skipped and shorter remainders delegated, so "0042"
// reads as 42. `standalone` decides whether a leading 1 in the thousands reads せん or いっせん.
std::string readFour(std::string_view digits, bool standalone) {
    // An all-zero group reads as nothing, so readLarge adds nothing for an empty lower group.
    if (digits == "0000") return {};
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string_view::npos) return {};
    const std::string_view rest = digits.substr(firstNonZero);
    if (rest.size() == 1) return T(rest[0]);
    if (rest.size() == 2) return readTwo(rest[0], rest[1]);
    if (rest.size() == 3) return readThree(rest[0], rest[1], rest[2]);
    std::string out;
    switch (rest[0]) {
        case '1':
            out = standalone ? T("1000") : T("01000");
            break;
        case '3':
            out = T("3000");
            break;
        case '8':
            out = T("8000");
            break;
        default:
            out = T(rest[0]) + T("1000");
    }
    // A zero hundreds digit hands the last two to readTwo: "2005" gives に+せん+ご.
    if (rest[1] == '0') {
        if (rest[2] == '0' && rest[3] == '0') return out;
        return out + readTwo(rest[2], rest[3]);
    }
    return out + readThree(rest[1], rest[2], rest[3]);
}

// For 5 to 9 digits the part above the last four is read and followed by まん, then the last four.
// With nine digits the top digit takes おく and the next four form a group. "100000000" gives いち+おく
// with まん left out because that group is all zero, and "12345" gives いち+まん+にせんさんびゃくよんじゅうご.
std::string readLarge(std::string_view digits) {
    const std::string_view upper = digits.substr(0, digits.size() - 4);
    const std::string_view lower = digits.substr(digits.size() - 4);
    std::string out;
    bool leaveOutTenThousand = false;
    switch (upper.size()) {
        case 1:
            out = T(upper[0]);
            break;
        case 2:
            out = readTwo(upper[0], upper[1]);
            break;
        case 3:
            out = readThree(upper[0], upper[1], upper[2]);
            break;
        case 4:
            out = readFour(upper, false);
            break;
        default:
            out = T(upper[0]) + T("100000000") + readFour(upper.substr(1), false);
            leaveOutTenThousand = upper.substr(1) == "0000";
    }
    if (!leaveOutTenThousand) out += T("10000");
    return out + readFour(lower, false);
}

}  // namespace

// Single kana, kana pairs and punctuation to phonemes. kanaPhonemes tries a pair key before a
// single one. The two combining voicing marks map to empty strings, so they count as known but add
// nothing.
const std::unordered_map<std::string, std::string>& JapaneseCutlet::kanaPhonemeTable() {
    static const Table table{
        // single kana
        {"ぁ", "a"},
        {"あ", "a"},
        {"ぃ", "i"},
        {"い", "i"},
        {"ぅ", "ɯ"},
        {"う", "ɯ"},
        {"ぇ", "e"},
        {"え", "e"},
        {"ぉ", "o"},
        {"お", "o"},
        {"か", "ka"},
        {"が", "ɡa"},
        {"き", "kʲi"},
        {"ぎ", "ɡʲi"},
        {"く", "kɯ"},
        {"ぐ", "ɡɯ"},
        {"け", "ke"},
        {"げ", "ɡe"},
        {"こ", "ko"},
        {"ご", "ɡo"},
        {"さ", "sa"},
        {"ざ", "ʣa"},
        {"し", "ɕi"},
        {"じ", "ʥi"},
        {"す", "sɨ"},
        {"ず", "zɨ"},
        {"せ", "se"},
        {"ぜ", "ʣe"},
        {"そ", "so"},
        {"ぞ", "ʣo"},
        {"た", "ta"},
        {"だ", "da"},
        {"ち", "ʨi"},
        {"ぢ", "ʥi"},
        {"つ", "ʦɨ"},
        {"づ", "zɨ"},
        {"て", "te"},
        {"で", "de"},
        {"と", "to"},
        {"ど", "do"},
        {"な", "na"},
        {"に", "ɲi"},
        {"ぬ", "nɯ"},
        {"ね", "ne"},
        {"の", "no"},
        {"は", "ha"},
        {"ば", "ba"},
        {"ぱ", "pa"},
        {"ひ", "çi"},
        {"び", "bʲi"},
        {"ぴ", "pʲi"},
        {"ふ", "ɸɯ"},
        {"ぶ", "bɯ"},
        {"ぷ", "pɯ"},
        {"へ", "he"},
        {"べ", "be"},
        {"ぺ", "pe"},
        {"ほ", "ho"},
        {"ぼ", "bo"},
        {"ぽ", "po"},
        {"ま", "ma"},
        {"み", "mʲi"},
        {"む", "mɯ"},
        {"め", "me"},
        {"も", "mo"},
        {"ゃ", "ja"},
        {"や", "ja"},
        {"ゅ", "jɯ"},
        {"ゆ", "jɯ"},
        {"ょ", "jo"},
        {"よ", "jo"},
        {"ら", "ɾa"},
        {"り", "ɾʲi"},
        {"る", "ɾɯ"},
        {"れ", "ɾe"},
        {"ろ", "ɾo"},
        {"ゎ", "βa"},
        {"わ", "βa"},
        {"ゐ", "i"},
        {"ゑ", "e"},
        {"を", "o"},
        {"ゔ", "vɯ"},
        {"ゕ", "ka"},
        {"ゖ", "ke"},
        {"ヷ", "va"},
        {"ヸ", "vʲi"},
        {"ヹ", "ve"},
        {"ヺ", "vo"},
        // two-kana combinations
        {"いぇ", "je"},
        {"うぃ", "βi"},
        {"うぇ", "βe"},
        {"うぉ", "βo"},
        {"きぇ", "kʲe"},
        {"きゃ", "kʲa"},
        {"きゅ", "kʲɨ"},
        {"きょ", "kʲo"},
        {"ぎゃ", "ɡʲa"},
        {"ぎゅ", "ɡʲɨ"},
        {"ぎょ", "ɡʲo"},
        {"くぁ", "kᵝa"},
        {"くぃ", "kᵝi"},
        {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"},
        {"ぐぁ", "ɡᵝa"},
        {"ぐぃ", "ɡᵝi"},
        {"ぐぇ", "ɡᵝe"},
        {"ぐぉ", "ɡᵝo"},
        {"しぇ", "ɕe"},
        {"しゃ", "ɕa"},
        {"しゅ", "ɕɨ"},
        {"しょ", "ɕo"},
        {"じぇ", "ʥe"},
        {"じゃ", "ʥa"},
        {"じゅ", "ʥɨ"},
        {"じょ", "ʥo"},
        {"ちぇ", "ʨe"},
        {"ちゃ", "ʨa"},
        {"ちゅ", "ʨɨ"},
        {"ちょ", "ʨo"},
        {"ぢゃ", "ʥa"},
        {"ぢゅ", "ʥɨ"},
        {"ぢょ", "ʥo"},
        {"つぁ", "ʦa"},
        {"つぃ", "ʦʲi"},
        {"つぇ", "ʦe"},
        {"つぉ", "ʦo"},
        {"てぃ", "tʲi"},
        {"てゅ", "tʲɨ"},
        {"でぃ", "dʲi"},
        {"でゅ", "dʲɨ"},
        {"とぅ", "tɯ"},
        {"どぅ", "dɯ"},
        {"にぇ", "ɲe"},
        {"にゃ", "ɲa"},
        {"にゅ", "ɲɨ"},
        {"にょ", "ɲo"},
        {"ひぇ", "çe"},
        {"ひゃ", "ça"},
        {"ひゅ", "çɨ"},
        {"ひょ", "ço"},
        {"びゃ", "bʲa"},
        {"びゅ", "bʲɨ"},
        {"びょ", "bʲo"},
        {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"},
        {"ぴょ", "pʲo"},
        {"ふぁ", "ɸa"},
        {"ふぃ", "ɸʲi"},
        {"ふぇ", "ɸe"},
        {"ふぉ", "ɸo"},
        {"ふゅ", "ɸʲɨ"},
        {"ふょ", "ɸʲo"},
        {"みゃ", "mʲa"},
        {"みゅ", "mʲɨ"},
        {"みょ", "mʲo"},
        {"りゃ", "ɾʲa"},
        {"りゅ", "ɾʲɨ"},
        {"りょ", "ɾʲo"},
        {"ゔぁ", "va"},
        {"ゔぃ", "vʲi"},
        {"ゔぇ", "ve"},
        {"ゔぉ", "vo"},
        {"ゔゅ", "bʲɨ"},
        {"ゔょ", "bʲo"},
        // symbols
        {"。", "."},
        {"、", ","},
        {"？", "?"},
        {"！", "!"},
        {"「", "“"},
        {"『", "“"},
        {"」", "”"},
        {"』", "”"},
        {"：", ":"},
        {"；", ";"},
        {"（", "("},
        {"《", "("},
        {"）", ")"},
        {"》", ")"},
        {"【", "["},
        {"】", "]"},
        {"・", " "},
        {"，", ","},
        {"～", "—"},
        {"〜", "—"},
        {"—", "—"},
        {"«", "“"},
        {"»", "”"},
        {"\u3099", ""},
        {"\u309A", ""},
    };
    return table;
}

// Only runs of half-width katakana (U+FF61 to U+FF9F) go through NFKC. They are gathered whole
// first so that a half-width voicing mark composes with the kana before it. Everything else passes
// unchanged, except a full-width tilde before a decimal digit, which becomes the wave dash U+301C.
std::string normalizeJapaneseWidth(std::string_view text) {
    const std::u32string scalars = U::scalars(text);
    std::string out;
    std::u32string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        out += U::nfkc(U::utf8(pending));
        pending.clear();
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t s = scalars[i];
        if (s >= 0xFF61 && s <= 0xFF9F) {
            pending.push_back(s);
            continue;
        }
        flush();
        if (s == 0xFF5E && i + 1 < scalars.size() && U::numericType(scalars[i + 1]) == U::NumericType::decimal)
            U::appendUTF8(out, 0x301C);
        else
            U::appendUTF8(out, s);
    }
    flush();
    return out;
}

std::string JapaneseCutlet::prepareText(std::string_view text) {
    const auto characters = U::characters(text);
    std::string widened;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view c = characters[i];
        // A wave dash or full-width tilde before a digit marks a range and reads から, so "3〜5"
        // becomes 3から5. This check runs before NFKC, which would turn the full-width tilde into an
        // ASCII "~".
        if ((c == "〜" || c == "～") && i + 1 < characters.size() && isDecimalCharacter(characters[i + 1])) {
            widened += "から";
        } else if (auto full = smallKatakanaExtension(c)) {
            widened += *full;
        } else {
            widened += c;
        }
    }
    // NFKC turns full-width digits into ASCII and half-width katakana into full width; it runs
    // after the small-katakana swap.
    const std::string composed = U::nfkc(widened);
    std::string out;
    std::string digits;
    // Each run of ASCII digits is replaced by its reading with one space in front and none after,
    // so "第12" becomes "第 じゅうに".
    auto flush = [&] {
        if (digits.empty()) return;
        out += " ";
        out += readNumber(digits);
        digits.clear();
    };
    for (const std::string_view c : U::characters(composed)) {
        if (isAsciiDigit(c)) {
            digits += c;
            continue;
        }
        flush();
        out += c;
    }
    flush();
    return out;
}

// Commas are dropped first, so "1,000" reads as せん. More than nine digits are read one by one;
// otherwise the length of the number picks the reader, and four digits read as standalone.
std::string JapaneseCutlet::readNumber(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ',') digits += c;
    if (digits.empty()) return {};
    if (digits.size() > 9) {
        std::string out;
        for (const std::string_view c : U::characters(digits)) out += T(c);
        return out;
    }
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    switch (digits.size()) {
        case 1:
            return T(digits[0]);
        case 2:
            return readTwo(digits[0], digits[1]);
        case 3:
            return readThree(digits[0], digits[1], digits[2]);
        case 4:
            return readFour(digits, true);
        default:
            return readLarge(digits);
    }
}

// Shifts ァ to ヶ (U+30A1 to U+30F6) down by 0x60 onto the matching hiragana. ー and ヷ to ヺ stay as
// they are, which kanaPhonemes and the table expect.
std::string JapaneseCutlet::toHiragana(std::string_view text) {
    std::u32string scalars = U::scalars(text);
    for (char32_t& s : scalars)
        if (s >= 0x30A1 && s <= 0x30F6) s -= 0x60;
    return U::utf8(scalars);
}

// Greedy longest match. From each word, the run of following words with the same charType is tried
// from longest to single. The first concatenation found in dictionaryWords becomes one word with
// the joined readings and the first word's type. A word that starts no match goes on alone.
std::vector<JapaneseCutlet::Token> JapaneseCutlet::groupWords(const std::vector<Word>& words,
                                                              const std::unordered_set<std::string>& dictionaryWords) {
    std::vector<Token> tokens;
    auto emit = [&](const Word& w) {
        const std::string phonemes = wordPhonemes(w);
        const bool opening =
            w.surface == "「" || w.surface == "『" || w.surface == "«" || phonemes == "(" || phonemes == "[";
        const bool closing = w.surface == "」" || w.surface == "』" || w.surface == "»" || phonemes == "]" ||
                             phonemes == ")" || phonemes == "." || phonemes == "," || phonemes == "?" ||
                             phonemes == "!" || phonemes == ":";
        // An opening mark forces a space before it and none after; a closing mark or sentence
        // punctuation removes the space before it and adds one after.
        if (opening) {
            if (!tokens.empty()) tokens.back().space = true;
            tokens.push_back({phonemes, false});
        } else if (closing) {
            if (!tokens.empty()) tokens.back().space = false;
            tokens.push_back({phonemes, true});
        } else {
            // A word whose phonemes are one space gets no extra space after it.
            tokens.push_back({phonemes, phonemes != " "});
        }
    };
    std::size_t i = 0;
    while (i < words.size()) {
        std::size_t r = i + 1;
        while (r < words.size() && words[r].charType == words[i].charType) ++r;
        bool merged = false;
        for (std::size_t length = r - i; length >= 1 && !merged; --length) {
            std::string surface;
            for (std::size_t k = i; k < i + length; ++k) surface += words[k].surface;
            if (!dictionaryWords.contains(surface)) continue;
            Word joined{surface, {}, words[i].charType};
            for (std::size_t k = i; k < i + length; ++k) joined.hira += words[k].hira;
            emit(joined);
            i += length;
            merged = true;
        }
        if (!merged) {
            emit(words[i]);
            ++i;
        }
    }
    for (Token& t : tokens) {
        // Any っ still in a token is erased; only a character copied through without a table row
        // can leave one, because converted kana already gave ʔ. Its UTF-8 form is three bytes.
        for (std::size_t at; (at = t.surface.find("っ")) != std::string::npos;) t.surface.erase(at, 3);
    }
    return tokens;
}

// Plain ASCII, CRLF included, passes unchanged. A word of charType 3 is converted character by
// character and keeps any character without a row. A word of type 6 is read from its hiragana with
// context. Any other type gives an empty string.
std::string JapaneseCutlet::wordPhonemes(const Word& word) {
    const auto characters = U::characters(word.surface);
    const bool plainAscii = std::all_of(characters.begin(), characters.end(), [](std::string_view c) {
        return c == "\r\n" || (c.size() == 1 && std::uint8_t(c[0]) < 0x80);
    });
    if (plainAscii) return word.surface;
    if (word.charType == 3) {
        std::string out;
        for (const std::string_view c : characters) out += hasRow(c) ? lookupPhoneme(c) : std::string(c);
        return out;
    }
    if (word.charType != 6) return {};
    const auto kana = U::characters(word.hira);
    std::string out;
    for (std::size_t i = 0; i < kana.size(); ++i) {
        const std::optional<std::string_view> previous =
            i > 0 ? std::optional<std::string_view>(kana[i - 1]) : std::nullopt;
        const std::optional<std::string_view> next =
            i + 1 < kana.size() ? std::optional<std::string_view>(kana[i + 1]) : std::nullopt;
        out += kanaPhonemes(previous, kana[i], next);
    }
    return out;
}

std::string JapaneseCutlet::kanaPhonemes(std::optional<std::string_view> previous, std::string_view current,
                                         std::optional<std::string_view> next) {
    // ゝ and ヽ repeat the previous kana's reading, and ゞ and ヾ give its voiced partner. 〃 and 々,
    // and any mark with no kana before it, add nothing.
    if (contains(iterationMarks, current)) {
        if (!previous) return {};
        if (current == "ゝ" || current == "ヽ") return lookupPhoneme(*previous);
        if (current == "ゞ" || current == "ヾ") {
            const auto voiced = voicedPartner(*previous);
            return voiced ? lookupPhoneme(*voiced) : std::string();
        }
        return {};
    }
    // Pairs are voiced on their second kana. For きゃ, the き step below returns nothing and this
    // step returns kʲa.
    if (previous) {
        const std::string pair = std::string(*previous) + std::string(current);
        if (hasRow(pair)) return lookupPhoneme(pair);
    }
    if (next) {
        if (hasRow(std::string(current) + std::string(*next))) return {};
        // Before a small kana that forms no pair, this kana's last phoneme character is dropped
        // and the small kana's reading added. み before ぇ gives mʲ+e = mʲe, and the ぇ then adds
        // nothing.
        if (contains(smallKana, *next)) {
            if (current == "っ") return {};
            const std::string own = lookupPhoneme(current);
            const auto ownCharacters = U::characters(own);
            std::string out;
            for (std::size_t i = 0; i + 1 < ownCharacters.size(); ++i) out += ownCharacters[i];
            return out + lookupPhoneme(*next);
        }
    }
    if (contains(smallKana, current)) return {};
    // ー lengthens with ː; っ becomes the glottal stop ʔ.
    if (current == "ー") return "\u02D0";
    if (current == "っ") return "\u0294";
    // ん takes the place of the next kana's first phoneme: m before m, p or b; ŋ before k or ɡ; ɲ
    // before ɲ, ʨ or ʥ; n before n, t, d, ɾ or z; otherwise ɴ. At the end of a word, or before a
    // kana without a row, it reads ɴ. In さんぽ the ぽ reads po, so ん becomes m.
    if (current == "ん") {
        const std::string p = next && hasRow(*next) ? lookupPhoneme(*next) : std::string("ɴ");
        const auto characters = U::characters(p);
        const std::string_view first = characters.empty() ? std::string_view() : characters[0];
        if (first == "m" || first == "p" || first == "b") return "m";
        if (first == "k" || first == "ɡ") return "ŋ";
        if (first == "ɲ" || first == "ʨ" || first == "ʥ") return "ɲ";
        if (first == "n" || first == "t" || first == "d" || first == "ɾ" || first == "z") return "n";
        return "ɴ";
    }
    return lookupPhoneme(current);
}

// Drops a space before ʔ unless it follows sentence punctuation or a closing quote, and a space
// after ʔ unless an opening quote follows; a space at the start is kept. "a ʔb" becomes "aʔb".
std::string JapaneseCutlet::tidyGlottalSpaces(std::string_view text) {
    const auto characters = U::characters(text);
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view c = characters[i];
        if (c != " " || i == 0) {
            out += c;
            continue;
        }
        const std::string_view p = characters[i - 1];
        const std::optional<std::string_view> n =
            i + 1 < characters.size() ? std::optional<std::string_view>(characters[i + 1]) : std::nullopt;
        if (n == "ʔ") {
            static const std::array<std::string_view, 11> keepAfter{"!", ",", ".", ":", ";", "?",
                                                                    "»", "—", "…", "”", "\""};
            if (contains(keepAfter, p)) out += c;
        } else if (p == "ʔ") {
            if (n && (*n == "«" || *n == "“" || *n == "\"")) out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string JapaneseCutlet::phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                      const std::unordered_set<std::string>& dictionaryWords) {
    if (text.empty()) return {};
    const std::string prepared = prepareText(text);
    std::vector<Word> words;
    for (const auto& w : tokenizer.tokenize(prepared)) {
        // The reading takes pron, then kana, then the surface itself.
        const std::string& reading = !w.pron.empty() ? w.pron : !w.kana.empty() ? w.kana : w.surface;
        // Words the tokenizer knows, and those of charType 7, are typed 6 so they are read from
        // kana; unknown words keep their own type.
        const std::int64_t charType = (w.charType == 7 || !w.isUnknown) ? 6 : w.charType;
        words.push_back({w.surface, toHiragana(reading), charType});
    }
    std::string joined;
    for (const Token& t : groupWords(words, dictionaryWords)) {
        joined += t.surface;
        if (t.space) joined += " ";
    }
    std::string spaced;
    // Splitting on single spaces and skipping empty pieces collapses runs of spaces and trims both
    // ends.
    for (const std::string_view piece : U::split(joined, " ")) {
        if (piece.empty()) continue;
        if (!spaced.empty()) spaced += " ";
        spaced += piece;
    }
    std::string bracketed;
    // Parentheses from the symbol rows become « and » before tidyGlottalSpaces, so its quote
    // checks see these marks.
    for (char c : spaced) {
        if (c == '(')
            bracketed += "«";
        else if (c == ')')
            bracketed += "»";
        else
            bracketed += c;
    }
    return tidyGlottalSpaces(bracketed);
}

}  // namespace sonaric
