#pragma once
// The StyleTTS2 symbol table and the mapping of a phoneme string to the ids the models consume.
//
// A symbol is one character (extended grapheme cluster), not one scalar: the apostrophe followed by
// the combining vertical line below (U+0027 U+0329) is a single symbol, so the 109 scalars of
// `ipaLetters` give 108 symbols and the table has 1 + 16 + 52 + 108 = 177. Characters compare by
// canonical equivalence (the table and the looked-up characters are both in NFC).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaric::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// Ids 1-16: ; : , . ! ? ¡ ¿ em dash, ellipsis, quotation mark, « » “ ” and the space.
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Ids 69-176. Near the end: the apostrophe with U+0329 (one symbol, 174), the plain apostrophe (175)
// and ᵻ (176).
inline constexpr std::string_view ipaLetters =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A"
    "\u025B\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A"
    "\u029D\u026D\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8"
    "\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B"
    "\u2C71\u028C\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0\u01C1"
    "\u01C2\u01C3\u02C8\u02CC\u02D0\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE\u2193\u2191"
    "\u2192\u2197\u2198'\u0329'\u1D7B";

inline constexpr std::int32_t padId = 0;
inline constexpr int vocabularySize = 177;

// The pad symbol, then the characters of `punctuation`, `letters` and `ipaLetters`, in order; built
// once, safely under concurrent first use.
const std::vector<std::string>& symbols();
// Symbol -> its position in `symbols()` (a later duplicate would win; there is none).
const std::unordered_map<std::string, std::int32_t>& dictionary();

// The id of each character of a phoneme string, after the pad id when `prependPad` is set. A
// character that is not in the table is dropped whole, with any marks it carries. Never fails.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

}  // namespace sonaric::StyleTTS2TextCleaner
