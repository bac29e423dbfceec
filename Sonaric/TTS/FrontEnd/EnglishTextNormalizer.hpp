#pragma once
// Digits and small roman numerals of English text rewritten as words, so that a lexicon or a G2P
// model can read them. The synthesisers run normalize() on English input just before phonemising.
//
// Roman numerals in parentheses ("(iv)") and as list markers ("ii." at a line start, "; ii)") become
// cardinal words; then clock times with am/pm, decades, decimals, ordinals, digit strings with a
// leading zero, four-digit years and the remaining whole numbers, in that order. The words come
// from SayAsInterpreter. Where a reading would still hold a number (the interpreter handed the
// digits back, e.g. for a number too long for 64 bits), the text stays as written.
//
// The patterns are compiled once per process and then shared read-only: every operation may run on
// any number of threads at once. None of them fails.

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Regex.hpp"

namespace sonaric {

class EnglishTextNormalizer {
public:
    // The roman passes, then the number passes.
    static std::string normalize(std::string_view text);

    // The roman-numeral tokens the two roman patterns find (parenthesised ones first, then list
    // markers, each in text order), valid ones only (1...39), letter case kept, duplicates kept.
    static std::vector<std::string> romanNumeralCandidates(std::string_view text);

    // "(iv)" -> "(four)". With acceptAll false only lower-case tokens are rewritten, and of the
    // one-letter ones only "i" (so that "(x)" or "(v)" in prose stay letters).
    static std::string expandParenthesizedRomanNumerals(std::string_view text, const platform::Regex& regex,
                                                        bool acceptAll);
    // "ii. Pears" -> "two. Pears", "; iv) Figs" -> "; four) Figs"; acceptAll as above.
    static std::string expandRomanListMarkers(std::string_view text, const platform::Regex& regex, bool acceptAll);

    // The seven number passes.
    static std::string normalizeNumbers(std::string_view text);

    // (?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9])
    static const platform::Regex& parenthesizedRomanNumeralRegex();
    // (^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)), "^" at every line start
    static const platform::Regex& romanListMarkerRegex();
};

}  // namespace sonaric
