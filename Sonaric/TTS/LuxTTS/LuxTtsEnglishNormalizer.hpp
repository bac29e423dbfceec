#pragma once
// Raw English text to the words the LuxTTS phonemizer reads: ASCII punctuation, expanded
// abbreviations, and numbers, money, fractions, decimals, percentages and ordinals written out.
// Text in, text out; the result carries extra spaces around numbers that the phonemizer collapses.
// Pure and safe on any thread; the expressions are compiled once per process.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

struct LuxTtsEnglishNormalizer {
    // Punctuation, then abbreviations, then numbers.
    static std::string normalize(std::string_view text);
    // The eight number passes alone.
    static std::string normalizeNumbers(std::string_view text);

    // 1234567 → "one million, two hundred thirty-four thousand, five hundred sixty-seven".
    static std::string cardinalWords(std::int64_t n);
    // Cardinal words with a space at each end; 1001–1999 and 2010–2999 read in pairs ("nineteen oh five").
    static std::string spokenNumber(std::int64_t n);
    // The last word of a cardinal text made ordinal: "twenty-one" → "twenty-first".
    static std::string ordinalize(std::string_view words);
    // "21st" → "twenty-first"; a digit run that does not fit 64 bits comes back unchanged.
    static std::string ordinalNumber(std::string_view match);
    // The amount after "$": "3.50" → " 3 dollars, 50 cents ".
    static std::string dollarAmount(std::string_view amount);
    // 1/2 → " one half ", 2/3 → " two third ".
    static std::string fractionWords(std::int64_t numerator, std::int64_t denominator);

    // Every word the normaliser can write that its input did not hold (the abbreviations' expansions,
    // cardinal and ordinal number words, the words of years, decimals, percentages, money and
    // fractions), sorted, each once. The bundled lexicon has a reading for each of them.
    static std::vector<std::string> writtenWords();
};

}  // namespace sonaric
