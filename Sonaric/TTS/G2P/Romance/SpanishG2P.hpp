#pragma once
// The Spanish text front end of Kokoro: Spanish text (numbers already written out) to one phoneme
// string in Kokoro's alphabet. Rule-based and pure: the word level turns one word and a stress level
// into IPA with syllables, stress marks and Kokoro's one-letter diphthong symbols; the sentence
// level tokenises, picks each word's stress (function words), spells acronyms, takes lexicon
// exceptions, applies the allophones that depend on the previous phone (also across words) and
// joins the words with their punctuation. The constant tables are built once, on first use.
//
// Text is handled as characters (grapheme clusters) except where a step says scalars: the phone
// walk of the allophone rules and the phone context work on scalars.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonaric/TTS/G2P/Romance/KokoroAneLexicon.hpp"

namespace sonaric::SpanishG2P {

enum class Stress { primary, secondary, none };
enum class SegmentKind { consonant, vowel, glide };

// One phone of a word; a silent medial "h" is a consonant with the empty phone.
struct Segment {
    std::string phone;
    SegmentKind kind = SegmentKind::consonant;
    bool accented = false;  // the letter carried a written accent
};

// Indices into the word's segments, ascending.
struct Syllable {
    std::vector<std::size_t> onset;
    std::vector<std::size_t> nucleus;
    std::vector<std::size_t> coda;
};

struct Token {
    std::string text;
    bool isWord = false;
};

enum class ItemKind { word, acronym, punctuation };

struct Item {
    ItemKind kind = ItemKind::word;
    std::string text;  // lower-cased for words and acronyms, as written for punctuation
    Stress stress = Stress::primary;
};

// ----- Sentence level -----

// The phoneme string of the text: words separated by single spaces, closing punctuation attached
// to the word before, opening punctuation to the word after. Never fails; a text without letters
// gives a string without phones (possibly empty).
std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon = KokoroAneLexicon::empty());

// Letters (Alphabetic) gather into words; whitespace, numbers and "_" only end a word; any other
// character is a token of its own.
std::vector<Token> tokenize(std::string_view text);
// Upper-case tokens of one consonant letter, or of 2 to 5 letters without a vowel or "y", all with
// Spanish letter names: read out letter by letter.
bool isAcronym(std::string_view token);
// The phones with the allophones of b, d, g, n and p that depend on the phone before (the context,
// absent at the start or after a pause) and the phone after. From the lexicon, only the first phone
// is rewritten. Works on scalars.
std::string applyAllophones(std::string_view phones, std::optional<char32_t> context, bool fromLexicon);
// Output pieces (is word, text) joined with their spacing.
std::string joinPieces(const std::vector<std::pair<bool, std::string>>& pieces);

// ----- Word level -----

// One word's phonemes at the given stress; a word without usable letters gives "".
std::string phonemizeWord(std::string_view word, Stress stress);
// The token's letters read by their Spanish names, every stress but the last made secondary.
std::string spellAcronym(std::string_view token);

// The word's characters that are Spanish letters, others folded to them by dropping their
// diacritics when that gives Spanish letters, and dropped otherwise.
std::string normalizeWord(std::string_view word);
// Every scalar with the Diacritic property removed.
std::string stripDiacritics(std::string_view text);
// "á" "é" "í" "ó" "ú" "ü" to their plain vowels; any other letter unchanged.
char32_t baseVowel(char32_t letter) noexcept;
// Letters (single scalars of the Spanish alphabet) to segments by the letter rules.
std::vector<Segment> letterSegments(std::u32string_view letters);
// Resolves glides in place and divides the segments into syllables; nothing without a nucleus.
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
// The index of the stressed syllable: the written accent, else the penultimate for words ending in
// a vowel, "n" or "s", else the last.
std::size_t stressedSyllableIndex(std::string_view word, const std::vector<Segment>& segments,
                                  const std::vector<Syllable>& syllables);
// The nucleus as the part before the stress mark (on-glides) and the part after it.
std::pair<std::string, std::string> nucleusParts(const std::vector<std::size_t>& nucleus,
                                                 const std::vector<Segment>& segments);

}  // namespace sonaric::SpanishG2P
