#pragma once
// The text-level primitives shared by the French front end of Kokoro: word and punctuation tokens,
// hyphen and apostrophe pieces, the phoneme inventories, stress placement, the stress-transparent
// probes on a phoneme string, the joining of per-token results, and the spelling of acronyms.
//
// Tokens and acronyms work on characters (grapheme clusters); phoneme strings are IPA read as
// scalars, with "ˈ" (U+02C8) and "ˌ" (U+02CC) as the stress marks and a nasal vowel as its base
// vowel followed by the combining tilde. Everything here is pure and reentrant; the constant tables
// are built once, on first use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric::FrenchPhonology {

struct Token {
    std::string text;  // exactly as written
    bool isWord = false;
    bool spaceBefore = false;  // whitespace stood between the previous token and this one
    bool operator==(const Token&) const = default;
};

enum class StressLevel { primary, secondary, none };

struct OutputEntry {
    bool isWord = false;
    std::string phonemes;
    bool spaceBefore = false;
};

inline constexpr char32_t primaryStress = U'\u02C8';
inline constexpr char32_t secondaryStress = U'\u02CC';

// a e i o u y ø œ ɛ ɔ ɑ ə ɜ.
bool isFrenchVowel(char32_t scalar) noexcept;
// b d f ɡ k l m n p s t v z ʃ ʒ ʁ j w ɲ ŋ (j and w count as consonants).
bool isFrenchConsonant(char32_t scalar) noexcept;
// ʁ l j.
bool isFrenchLiquidOrGlide(char32_t scalar) noexcept;

// Words (letter runs joined by inner "'" or "-", plus one trailing "'") and single punctuation
// characters; whitespace only sets the next token's spaceBefore; digits and "_" are dropped.
std::vector<Token> tokenize(std::string_view text);
// The non-empty pieces of `word` between "-" and "'", in order.
std::vector<std::string> splitOnHyphensAndApostrophes(std::string_view word);

std::string stripStressMarks(std::string_view phonemes);
// The first scalar that is not a stress mark.
std::optional<char32_t> firstPhoneme(std::string_view phonemes) noexcept;
// The byte offset of the last scalar that is not a stress mark; read it with phoneme(at:in:).
std::optional<std::size_t> lastPhonemePosition(std::string_view phonemes) noexcept;
char32_t phoneme(std::size_t at, std::string_view phonemes) noexcept;

// The index of the stressed vowel: the last vowel, or the one before it when the last is "ə".
std::optional<std::size_t> stressedVowelIndex(std::u32string_view scalars) noexcept;
// The mark of `level` inserted before the stressed vowel; unchanged for `none` or without a vowel.
std::string applyStress(std::string_view phonemes, StressLevel level);

// One string: words separated by one space, punctuation attached unless the text had a space.
std::string joinEntries(const std::vector<OutputEntry>& entries);

// True for an all-capitals token read letter by letter: one letter with a name other than A and
// Y, or two to five characters without a capital vowel.
bool isAcronym(std::string_view token);
// The French letter names of the lower-cased word's letters, each but the last with secondary
// stress, the last with primary; characters without a name are skipped.
std::string spellAcronym(std::string_view word);
// The phonemes of a lower-case letter's French name; nothing for other characters.
std::optional<std::string_view> frenchLetterName(std::string_view character) noexcept;

// Phonemes from outside the lexicon (overrides, the fallback, elided prefixes) brought to the
// lexicon's conventions: symbol forms, devoicing, restored and deleted schwas, open and mid vowels,
// the palatal nasal, glide simplification and long vowels. `word` is the lower-case word (may be
// empty). Never fails.
std::string normalizePhonemes(std::string_view phonemes, std::string_view word);
// The phonemes of `word` (lower case) with the consonant it sounds before a vowel or glide.
std::string applyLiaison(std::string_view word, std::string_view phonemes);
// Capture group 1 of every match of `pattern` in `text` that it took part in, in order; nothing when
// the pattern does not compile.
std::vector<std::string> captureGroups(std::string_view pattern, std::string_view text);

}  // namespace sonaric::FrenchPhonology
