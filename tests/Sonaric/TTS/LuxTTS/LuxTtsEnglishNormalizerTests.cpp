/*
 * Checks the English text normaliser through its static entry points: the number passes on their
 * own, the full normalize pass with abbreviations and punctuation, and the word helpers behind
 * them. One test sends thousands of generated numeric inputs through normalize and requires that
 * every lower-case word it writes is listed by writtenWords.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Sonaric/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

namespace sonaric {
namespace {

using N = LuxTtsEnglishNormalizer;

// One row of a table test. The expected text is compared byte for byte, so the leading, trailing
// and doubled spaces the passes leave are part of each expectation.
struct TextCase {
    const char* input;
    const char* expected;
};

TEST(LuxTtsEnglishNormalizerTests, NumberPasses) {
    const TextCase cases[] = {
        {"\u00A31,000", " one thousand  pounds"},
        {"$3.50", "  three  dollars,  fifty  cents "},
        {"$1", "  one  dollar "},
        {"$0.01", "  one  cent "},
        {"$0", " zero dollars "},
        {"$1.2.3", "  one  point  two . three  dollars "},
        {"3.14", " three  point  fourteen "},
        {"50%", " fifty  percent"},
        {"21st", " twenty-first "},
        {"100th", " one hundredth "},
        {"12th", " twelfth "},
        {"1/2", " one half "},
        {"3/4", " three quarters "},
        {"2/3", " two third "},
        {"5/2", " five halves "},
        {"12/25", " twelve twenty-fifth "},
        {"2000", " two thousand "},
        {"2005", " two thousand five "},
        {"2010", " twenty ten "},
        {"1900", " nineteen hundred "},
        {"1905", " nineteen oh five "},
        {"1984", " nineteen eighty-four "},
        {"1234", " twelve thirty-four "},
        {"1000", " one thousand "},
        {"3000", " three thousand "},
        {"999", " nine hundred ninety-nine "},
        {"1,234,567", " one million, two hundred thirty-four thousand, five hundred sixty-seven "},
        {"99999999999999999999", " zero "},
        {"no digits here", "no digits here"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(N::normalizeNumbers(c.input), c.expected);
    }
}

// "stop coat" is left as it is while "co-op" becomes "company-op", so abbreviations match only as
// whole words, and a hyphen ends a word. "MR" becoming "mister" shows that the match ignores case.
TEST(LuxTtsEnglishNormalizerTests, PunctuationAndAbbreviations) {
    const TextCase cases[] = {
        {"Dr. St. James, etc.", "doctor. saint. James, et cetera."},
        {"A co-op", "A company-op"},
        {"Mrs Smith and MR Jones", "misess Smith and mister Jones"},
        {"1st street", " first  street"},
        {"btw Capt Ltd", "by the way captain limited"},
        {"stop coat", "stop coat"},
        {"\u201CHi\u201D \u2018x\u2019", "\"Hi\" 'x'"},
        {"wait...", "wait\u2026"},
        {"a\u22EFb\u00B7\u00B7\u00B7c\u30FB\u30FB\u30FBd", "a\u2026b\u2026c\u2026d"},
        {"\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A\u3001", ",.!?;:,"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(N::normalize(c.input), c.expected);
    }
}

// The words of a normalised text that contains no letters of its own.
std::set<std::string> lettersRuns(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    // The added space flushes the last word. Only a to z count as letters, so capitals, digits,
    // hyphens and non-ASCII bytes all end a word: "twenty-first" gives "twenty" and "first".
    for (const char c : text + " ") {
        if (c >= 'a' && c <= 'z') {
            word += c;
        } else {
            if (!word.empty()) words.insert(word);
            word.clear();
        }
    }
    return words;
}

TEST(LuxTtsEnglishNormalizerTests, WrittenWordsCoverEveryWordTheNumberPassesWrite) {
    const auto listed = N::writtenWords();
    // A list that is sorted and has no two equal neighbours is strictly increasing, so it holds no
    // duplicates.
    ASSERT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    ASSERT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
    const std::set<std::string> known(listed.begin(), listed.end());
    for (const char* word : {"misess", "cetera", "way", "zeroth", "twelfth", "ninetieth", "trillionth", "oh",
                             "halves", "quarters", "cent", "pounds"})
        EXPECT_TRUE(known.contains(word)) << word;

    std::vector<std::string> inputs;
    // Each n gives five forms: plain, with a "th" suffix, as dollars and cents, as pounds, and as
    // a percent with one decimal. For example, n = 305 gives "305", "305th", "$3.5", "£305" and
    // "30.5%".
    for (int n = 0; n <= 3000; ++n) {
        inputs.push_back(std::to_string(n));
        inputs.push_back(std::to_string(n) + "th");
        inputs.push_back("$" + std::to_string(n / 100) + "." + std::to_string(n % 100));
        inputs.push_back("\u00A3" + std::to_string(n));
        inputs.push_back(std::to_string(n / 10) + "." + std::to_string(n % 10) + "%");
    }
    for (int numerator = 0; numerator <= 12; ++numerator)
        for (int denominator = 0; denominator <= 120; ++denominator)
            inputs.push_back(std::to_string(numerator) + "/" + std::to_string(denominator));
    std::int64_t scale = 1;
    // Each power of ten from 10 to 10^18 comes with two neighbours. At 10^18, 9 × scale + 12 is
    // 9000000000000000012, which is still below INT64_MAX, so no value here overflows.
    for (int exponent = 1; exponent <= 18; ++exponent) {
        scale *= 10;
        for (const std::int64_t n : {scale, scale + 1, scale * 9 + 12}) {
            inputs.push_back(std::to_string(n));
            inputs.push_back(std::to_string(n) + "st");
        }
    }
    inputs.push_back("$1.2.3");
    inputs.push_back("$0");
    inputs.push_back("$1");
    inputs.push_back("$0.01");
    for (const std::string& input : inputs) {
        for (const std::string& word : lettersRuns(N::normalize(input))) {
            if (input.find(word) != std::string::npos) continue;  // the ordinal suffixes read as they stand
            EXPECT_TRUE(known.contains(word)) << word << " from " << input;
        }
    }
}

TEST(LuxTtsEnglishNormalizerTests, WordHelpers) {
    EXPECT_EQ(N::cardinalWords(0), "zero");
    EXPECT_EQ(N::cardinalWords(42), "forty-two");
    EXPECT_EQ(N::cardinalWords(105), "one hundred five");
    EXPECT_EQ(N::cardinalWords(1001), "one thousand, one");
    // Scale words stop at trillion, so 10^18 reads as "one thousand trillion". INT64_MAX, which is
    // 9,223,372,036,854,775,807, reads as 9,223,372 trillion followed by the rest, and only its
    // first 91 characters are compared.
    EXPECT_EQ(N::cardinalWords(1'000'000'000'000'000), "one thousand trillion");
    EXPECT_EQ(N::cardinalWords(INT64_MAX).substr(0, 91),
              "nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty");
    // ordinalize changes only the last word: "twenty" becomes "twentieth", "one" becomes "first",
    // and "hundred" and "zero" take "th".
    EXPECT_EQ(N::ordinalize("twenty"), "twentieth");
    EXPECT_EQ(N::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(N::ordinalize("one hundred"), "one hundredth");
    EXPECT_EQ(N::ordinalize("zero"), "zeroth");
    EXPECT_EQ(N::ordinalNumber("99999999999999999999th"), "99999999999999999999th");
    // dollarAmount keeps the digits as they stand and leaves their words to the later pass. "2."
    // has no cents, so it gets no cents clause.
    EXPECT_EQ(N::dollarAmount("1.05"), " 1 dollar, 5 cents ");
    EXPECT_EQ(N::dollarAmount("2."), " 2 dollars ");
    EXPECT_EQ(N::fractionWords(1, 3), " one third ");
    // 2999 is read in two-digit pairs like a year, while 3001 gets the full cardinal reading.
    EXPECT_EQ(N::spokenNumber(2999), " twenty-nine ninety-nine ");
    EXPECT_EQ(N::spokenNumber(3001), " three thousand, one ");
}

}  // namespace
}  // namespace sonaric
