#pragma once
// String semantics of the platform the system was designed on, for UTF-8 std::string, on ICU.
//
// Text there is a sequence of Characters (extended grapheme clusters) compared by canonical
// equivalence; some operations work on Unicode scalars (code points) instead. Each function says
// which. Input that is not valid UTF-8 is read with each ill-formed sequence as U+FFFD, as the
// platform repairs bytes it decodes; views returned into the input keep the original bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::Unicode {

// ----- Scalars -----

// The scalars of `text` (ill-formed sequences become U+FFFD).
std::u32string scalars(std::string_view text);
// Appends the UTF-8 encoding of `scalar` (a surrogate or a value above U+10FFFF appends U+FFFD).
void appendUTF8(std::string& out, char32_t scalar);
std::string utf8(std::u32string_view scalars);
bool isValidUTF8(std::string_view text) noexcept;
// `text` with every ill-formed sequence replaced by U+FFFD (the text itself when it is valid).
std::string repairingUTF8(std::string_view text);
// The length in UTF-16 code units, the unit of the platform's NSString lengths and ranges.
std::size_t utf16Count(std::string_view text) noexcept;

// ----- Scalar properties (Unicode Character Database of the ICU in use) -----

// The Numeric_Type property: `decimal` for the digits of a positional system (Nd: "7", "\u0667"),
// `digit` for digits outside one ("\u00B2", "\u2460"), `numeric` for other numbers ("\u00BD",
// "\u2167", "\u4E94"), `none` for everything else.
enum class NumericType { none, decimal, digit, numeric };

NumericType numericType(char32_t scalar) noexcept;
// The value of a decimal digit (Numeric_Type decimal: "7" gives 7, "\u0667" gives 7), nullopt for
// every other scalar, digits outside a positional system ("\u00B2") included.
std::optional<int> decimalDigitValue(char32_t scalar) noexcept;
// Numeric_Type other than none.
bool isNumeric(char32_t scalar) noexcept;
bool isAlphabetic(char32_t scalar) noexcept;
// The White_Space property: Zs, Zl, Zp, U+0009...U+000D and U+0085.
bool isWhiteSpace(char32_t scalar) noexcept;
// The Diacritic property: marks that change a base letter's sound or meaning, spacing ("^", "`",
// "\u00A8", "\u02C8") or combining ("\u0301", "\u0303", "\u0327").
bool isDiacritic(char32_t scalar) noexcept;
// Emoji also holds for the ASCII digits, "#" and "*", which can start keycap sequences.
bool isEmoji(char32_t scalar) noexcept;
bool isEmojiPresentation(char32_t scalar) noexcept;

// The first scalar of `text`, nullopt for the empty text (an ill-formed first byte gives U+FFFD).
std::optional<char32_t> firstScalar(std::string_view text) noexcept;

// Character tests on one character (a grapheme cluster), which look at its first scalar only, as
// the platform's Character properties do: "e\u0301" is a letter, "1\u20E3" (keycap one) a number.
// The empty text is none of them.
bool isLetter(std::string_view character) noexcept;      // Alphabetic
bool isNumber(std::string_view character) noexcept;      // Numeric_Type other than none
bool isWhitespace(std::string_view character) noexcept;  // White_Space

// True when some character of `text` is a number (isNumber), which is when some character starts
// with a numeric scalar.
bool containsNumber(std::string_view text);

// ----- Characters (extended grapheme clusters) -----

// The characters of `text`, in order, as views into it. "e\u0301", a flag, a ZWJ emoji sequence and
// "\r\n" are one character each.
std::vector<std::string_view> characters(std::string_view text);
// The byte offsets at which characters start, followed by text.size(): characters() without views.
std::vector<std::size_t> characterBoundaries(std::string_view text);
// The number of characters (String.count).
std::size_t characterCount(std::string_view text);
// The first `count` characters, as a view into `text` (String.prefix(_:)): the whole text when it
// has no more. Reads no further into the text than it must.
std::string_view prefix(std::string_view text, std::size_t count);

// String and Character equality: canonical equivalence ("\u00E9" == "e\u0301", "\u212B" == "\u00C5";
// "\uFB01" != "fi", which are only compatibility-equivalent).
bool canonicallyEqual(std::string_view a, std::string_view b);

// ----- Case (by scalar) -----

// Full case mapping of each scalar in the root locale, independently of its neighbours, as the
// platform's String.lowercased() / uppercased() do: "\u00DF" uppercases to "SS", "\u0130" lowercases
// to "i\u0307", and a capital sigma always lowercases to "\u03C3" (no final-sigma rule).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// ----- Normalisation (by scalar) -----

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
bool isNFC(std::string_view text);
bool isNFD(std::string_view text);

// Diacritic-insensitive folding (no locale): canonical decomposition, nonspacing and enclosing
// marks removed, recomposition. "Zo\u00EB" folds to "Zoe", "\u00C5ngstr\u00F6m" to "Angstrom".
std::string foldingDiacritics(std::string_view text);

// ----- Splitting -----

// String.split(separator: Character): splits at every character canonically equal to `separator`
// (one character), dropping empty pieces unless asked to keep them. Works on characters, so a
// separator followed by a combining mark is no separator. maxSplits < 0 means no limit.
std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                    bool omittingEmptySubsequences = true, int maxSplits = -1);

// components(separatedBy: String): splits at every literal occurrence of `separator` (byte for byte,
// as the platform's literal search compares code units), keeping empty pieces. An empty separator
// gives the whole text.
std::vector<std::string_view> components(std::string_view text, std::string_view separator);

}  // namespace platform::Unicode
