/*
 * Provides the French phonology primitives: inventory tests by scanning constant scalar lists,
 * tokenization over grapheme clusters, and stress-aware probes on phoneme strings read as scalars.
 * It also places stress before the chosen vowel, joins per-token output and spells acronyms from
 * letter names. The functions hold no state and read only their arguments and constant tables.
 */
#include "Sonaric/TTS/G2P/Romance/FrenchPhonology.hpp"

#include <array>
#include <utility>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::FrenchPhonology {

namespace {

namespace uni = platform::Unicode;

// The inventories are a handful of scalars: a linear scan of a constant list is as fast as a set
// and needs no initialiser at all.
constexpr std::u32string_view frenchVowels = U"aeiouyøœɛɔɑəɜ";
constexpr std::u32string_view frenchConsonants = U"bdfɡklmnpstvzʃʒʁjwɲŋ";
constexpr std::u32string_view frenchLiquidsAndGlide = U"ʁlj";
// Capitals treated as vowels by isAcronym; a token with one of them is read as a word.
constexpr std::u32string_view capitalVowels = U"AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ";

// Indexed by letter minus 'a'; "e" is named by a schwa.
constexpr std::array<std::string_view, 26> letterNames = {"a",  "be", "se", "de", "ə",       "ɛf",  "ʒe",    "aʃ", "i",
                                                          "ʒi", "ka", "ɛl", "ɛm", "ɛn",      "o",   "pe",    "ky", "ɛʁ",
                                                          "ɛs", "te", "y",  "ve", "dubləve", "iks", "iɡʁɛk", "zɛd"};

bool isStressMark(char32_t scalar) noexcept {
    return scalar == primaryStress || scalar == secondaryStress;
}

// Compared against whole grapheme clusters from uni::characters.
bool isSeparator(std::string_view character) noexcept {
    return character == "'" || character == "-";
}

}  // namespace

bool isFrenchVowel(char32_t scalar) noexcept {
    return frenchVowels.find(scalar) != std::u32string_view::npos;
}
bool isFrenchConsonant(char32_t scalar) noexcept {
    return frenchConsonants.find(scalar) != std::u32string_view::npos;
}
bool isFrenchLiquidOrGlide(char32_t scalar) noexcept {
    return frenchLiquidsAndGlide.find(scalar) != std::u32string_view::npos;
}

// Walks grapheme clusters: letters extend a word, whitespace only sets pendingSpace, and any other
// cluster is its own punctuation token.
std::vector<Token> tokenize(std::string_view text) {
    const auto c = uni::characters(text);
    const std::size_t n = c.size();
    std::vector<Token> tokens;
    bool pendingSpace = false;
    // The bytes from character i up to (not including) character j.
    const auto span = [&](std::size_t i, std::size_t j) {
        const char* begin = c[i].data();
        const char* end = c[j - 1].data() + c[j - 1].size();
        return std::string(begin, static_cast<std::size_t>(end - begin));
    };
    std::size_t i = 0;
    while (i < n) {
        if (uni::isWhitespace(c[i])) {
            pendingSpace = true;
            ++i;
        } else if (uni::isLetter(c[i])) {
            std::size_t j = i;
            while (j < n && uni::isLetter(c[j])) ++j;
            // A hyphen or apostrophe joins only when a letter follows it, so "peut-être" and
            // "l'homme" are one token each, while in "a-" the hyphen becomes punctuation.
            while (j + 1 < n && isSeparator(c[j]) && uni::isLetter(c[j + 1])) {
                ++j;
                while (j < n && uni::isLetter(c[j])) ++j;
            }
            // One trailing apostrophe stays on the word to mark elision; a second one becomes
            // punctuation.
            if (j < n && c[j] == "'") ++j;
            tokens.push_back({span(i, j), true, pendingSpace});
            pendingSpace = false;
            i = j;
        } else if (uni::isNumber(c[i]) || c[i] == "_") {
            ++i;
        } else {
            tokens.push_back({std::string(c[i]), false, pendingSpace});
            pendingSpace = false;
            ++i;
        }
    }
    return tokens;
}

// For "peut-être" the pieces are "peut" and "être"; "a--b" gives "a" and "b", with nothing for the
// empty middle.
std::vector<std::string> splitOnHyphensAndApostrophes(std::string_view word) {
    // Both separators are single ASCII bytes, which never occur inside a multi-byte scalar.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= word.size(); ++i) {
        if (i == word.size() || word[i] == '-' || word[i] == '\'') {
            if (i > start) pieces.emplace_back(word.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::string stripStressMarks(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size());
    for (char32_t scalar : uni::scalars(phonemes))
        if (!isStressMark(scalar)) uni::appendUTF8(out, scalar);
    return out;
}

std::optional<char32_t> firstPhoneme(std::string_view phonemes) noexcept {
    // Both marks are two bytes (CB 88, CB 8C); skip them without decoding the rest.
    std::size_t at = 0;
    while (at + 1 < phonemes.size() && phonemes[at] == '\xCB' &&
           (phonemes[at + 1] == '\x88' || phonemes[at + 1] == '\x8C'))
        at += 2;
    return uni::firstScalar(phonemes.substr(at));
}

// Steps back over at most three continuation bytes to the start of each scalar and returns the
// first from the end that is not a stress mark. For a nasal vowel this is the combining tilde,
// which applyLiaison relies on.
std::optional<std::size_t> lastPhonemePosition(std::string_view phonemes) noexcept {
    std::size_t end = phonemes.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(phonemes[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const auto scalar = uni::firstScalar(phonemes.substr(start, end - start));
        if (scalar && !isStressMark(*scalar)) return start;
        end = start;
    }
    return std::nullopt;
}

// U+FFFD stands for an offset past the end or bytes that do not decode.
char32_t phoneme(std::size_t at, std::string_view phonemes) noexcept {
    if (at >= phonemes.size()) return U'\uFFFD';
    return uni::firstScalar(phonemes.substr(at)).value_or(U'\uFFFD');
}

// For "samədi" as scalars the last vowel is "i", at index 5. For "tablə" the last vowel is "ə", so
// the "a" at index 1 is chosen. A lone "ə" with no earlier vowel is itself returned. The combining
// tilde is not a vowel, so a nasal vowel's base is chosen.
std::optional<std::size_t> stressedVowelIndex(std::u32string_view scalars) noexcept {
    std::size_t i = scalars.size();
    while (i > 0 && !isFrenchVowel(scalars[i - 1])) --i;
    if (i == 0) return std::nullopt;
    const std::size_t last = i - 1;
    if (scalars[last] != U'ə') return last;
    for (std::size_t k = last; k > 0; --k)
        if (isFrenchVowel(scalars[k - 1])) return k - 1;
    return last;
}

// The mark goes directly before the vowel, not before its syllable's onset, so "paʁi" becomes
// "paʁˈi". Marks already present are not removed.
std::string applyStress(std::string_view phonemes, StressLevel level) {
    if (level == StressLevel::none) return std::string(phonemes);
    std::u32string scalars = uni::scalars(phonemes);
    const auto index = stressedVowelIndex(scalars);
    if (!index) return std::string(phonemes);
    scalars.insert(scalars.begin() + static_cast<std::ptrdiff_t>(*index),
                   level == StressLevel::primary ? primaryStress : secondaryStress);
    return uni::utf8(scalars);
}

// An empty entry is dropped, but its wish for a space passes to the next entry. Two words are
// always separated by a space, and punctuation gets one only when the text had one. For [word "a",
// "," without space, word "b" with space], the result is "a, b". The result never starts with a
// space.
std::string joinEntries(const std::vector<OutputEntry>& entries) {
    std::string result;
    bool previousIsWord = false;
    bool skippedSpace = false;
    for (const auto& entry : entries) {
        const bool wantsSpace = entry.spaceBefore || skippedSpace;
        if (entry.phonemes.empty()) {
            skippedSpace = wantsSpace;
            continue;
        }
        skippedSpace = false;
        if (!result.empty() && ((previousIsWord && entry.isWord) || wantsSpace)) result += ' ';
        result += entry.phonemes;
        previousIsWord = entry.isWord;
    }
    return result;
}

// Only a single ASCII lower-case byte has a name; accented letters have none.
std::optional<std::string_view> frenchLetterName(std::string_view character) noexcept {
    if (character.size() != 1 || character[0] < 'a' || character[0] > 'z') return std::nullopt;
    return letterNames[static_cast<std::size_t>(character[0] - 'a')];
}

// The token must be unchanged by upper-casing yet changed by lower-casing, so it has at least one
// capital and no lower-case letters. "PQR" is spelled out, while "OSE" is read as a word because
// of its "O".
bool isAcronym(std::string_view token) {
    if (uni::uppercased(token) != token) return false;
    if (uni::lowercased(token) == token) return false;
    const auto characters = uni::characters(token);
    if (characters.size() == 1) {
        if (token == "A" || token == "Y") return false;
        return frenchLetterName(uni::lowercased(characters[0])).has_value();
    }
    if (characters.size() < 2 || characters.size() > 5) return false;
    for (const auto character : characters) {
        // NFC makes a decomposed "É" one scalar, so it is caught as a capital vowel.
        const std::u32string scalars = uni::scalars(uni::nfc(character));
        if (scalars.size() == 1 && capitalVowels.find(scalars[0]) != std::u32string_view::npos) return false;
    }
    return true;
}

// For "pq" the names "pe" and "ky" give "pˌekˈy"; a word with no named characters yields an empty
// string.
std::string spellAcronym(std::string_view word) {
    std::vector<std::string_view> names;
    for (const auto character : uni::characters(word))
        if (const auto name = frenchLetterName(character)) names.push_back(*name);
    std::string result;
    if (names.empty()) return result;
    for (std::size_t k = 0; k + 1 < names.size(); ++k) result += applyStress(names[k], StressLevel::secondary);
    result += applyStress(names.back(), StressLevel::primary);
    return result;
}

}  // namespace sonaric::FrenchPhonology
