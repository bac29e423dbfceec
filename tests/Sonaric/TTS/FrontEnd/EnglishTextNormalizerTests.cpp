/*
 * Table-driven checks that EnglishTextNormalizer::normalize spells numbers as words: clock times,
 * decades, decimals, ordinals, cardinals, years and Roman numerals. Forms it cannot read with
 * certainty are left as written. Each case compares the whole output string. The last tests call
 * the Roman-numeral passes and normalizeNumbers one at a time with their own patterns and flags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/TTS/FrontEnd/EnglishTextNormalizer.hpp"

using sonaric::EnglishTextNormalizer;

namespace {

struct Case {
    std::string input;
    std::string expected;
};

void expectNormalized(const std::vector<Case>& cases) {
    // Streaming the input names the failing case, since all cases of a test share one loop.
    for (const auto& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalize(c.input), c.expected) << c.input;
}

}  // namespace

// Only hours 1 to 12 with an am or pm marker are read; a minute of 05 becomes "oh five" and 00
// becomes "o'clock", and dotted or glued markers become "a m" and "p m".
TEST(EnglishTextNormalizer, ClockTimes) {
    expectNormalized({
        {"10:30 pm", "ten thirty p m"},
        {"at 9:05 a.m. sharp", "at nine oh five a m sharp"},
        {"9:05 a.m.", "nine oh five a m"},
        {"12:00 PM", "twelve o'clock p m"},
        {"7:15am", "seven fifteen a m"},
        {"7:15 P.M", "seven fifteen p m"},
        {"15:30", "15:30"},
        {"13:30 pm", "13:30 pm"},
        {"10:30 pmx", "10:30 pmx"},  // no am/pm marker, and digits next to a colon are never read
    });
}

// A decade needs a year ending in 0 followed by s and nothing glued after it; "1985s" and "00s"
// stay, and the apostrophe form drops its apostrophe.
TEST(EnglishTextNormalizer, Decades) {
    expectNormalized({
        {"The 1980s", "The nineteen eighties"},
        {"the '90s", "the nineties"},
        {"2000s", "two thousands"},
        {"the 1900s", "the nineteen hundreds"},
        {"1985s", "1985s"},
        {"00s", "00s"},
        {"the 20s", "the twenties"},
        {"1980sx", "1980sx"},
    });
}

// One point between digit runs reads each fraction digit alone, so 0.05 is "zero point zero five";
// a sentence-ending period stays, while dotted chains and numbers glued to letters are kept.
TEST(EnglishTextNormalizer, Decimals) {
    expectNormalized({
        {"3.14", "three point one four"},
        {"pi is 3.14.", "pi is three point one four."},
        {"Section 5.2.1", "Section 5.2.1"},
        {"0.05", "zero point zero five"},
        {"v2.0", "v2.0"},
    });
}

// The suffix must agree with the number's ending and be lowercase: teens take th and others take
// st, nd or rd by their last digit, so any mismatch such as 3th or 12nd is kept.
TEST(EnglishTextNormalizer, Ordinals) {
    expectNormalized({
        {"21st", "twenty first"},
        {"11th", "eleventh"},
        {"the 2nd and 3rd", "the second and third"},
        {"112th", "one hundred twelfth"},
        // The teens take "th" whatever their last digit, also past the first hundred.
        {"12th", "twelfth"},
        {"13th", "thirteenth"},
        {"111th", "one hundred eleventh"},
        {"113th", "one hundred thirteenth"},
        {"2013th", "two thousand thirteenth"},
        {"11st", "11st"},
        {"13rd", "13rd"},
        {"113rd", "113rd"},
        {"23rd", "twenty third"},
        {"3th", "3th"},
        {"1th", "1th"},
        {"12nd", "12nd"},
        {"21ST", "21ST"},
    });
}

// Leading zeros are read digit by digit; years from 2000 to 2009 use "two thousand", and other
// four-digit years read in pairs except 2100. Commas, letters glued on, very long digit runs and
// non-ASCII digits keep a number as written.
TEST(EnglishTextNormalizer, LeadingZerosYearsAndCardinals) {
    expectNormalized({
        {"007", "zero zero seven"},
        {"0", "zero"},
        {"1999", "nineteen ninety nine"},
        {"2000", "two thousand"},
        {"2005", "two thousand five"},
        {"2099", "twenty ninety nine"},
        {"2100", "two thousand one hundred"},
        {"999", "nine hundred ninety nine"},
        {"1,000", "1,000"},
        {"costs -5 points", "costs -five points"},
        {"room 42b", "room 42b"},
        {"99999999999999999999 grains", "99999999999999999999 grains"},
        {"1000000000000000000", "1000000000000000000"},  // spelled as grouped digits: kept
        {"\u0663 apples", "\u0663 apples"},
        {"no numbers at all", "no numbers at all"},
        {"", ""},
    });
}

// With one candidate in the text, uppercase ones and some lowercase ones such as x, v and xx stay
// as letters, while i, iv and xix are read; list markers count only at a line start or after a
// semicolon.
TEST(EnglishTextNormalizer, RomanNumeralsAloneAreRewrittenOnlyWhenUnlikelyToBeLetters) {
    expectNormalized({
        {"See (iv) below", "See (four) below"},
        {"See (IV) below", "See (IV) below"},
        {"See (x) below", "See (x) below"},
        {"See (v) below", "See (v) below"},
        {"See (i) below", "See (one) below"},
        {"See (xx) below", "See (xx) below"},
        {"See (xix) below", "See (nineteen) below"},
        {"See (iiii) below", "See (iiii) below"},  // not a valid numeral
        {"word(iv)", "word(iv)"},                  // glued to a letter
        {"(iv)b", "(iv)b"},
        {"i. Apples", "one. Apples"},
        {"Fruit:\n  ii. Pears\n", "Fruit:\n  two. Pears\n"},
        {"I. Apples", "I. Apples"},
        {"; ii) Pears", "; two) Pears"},
        {"xxxix) last", "thirty nine) last"},
    });
}

// With several candidates, case and letter-likeness no longer matter, so (I), (x) and (v) are
// read; a single uppercase (IV) stays while its year is still read.
TEST(EnglishTextNormalizer, SeveralRomanNumeralsAreAllRewritten) {
    expectNormalized({
        {"(I) and (II)", "(one) and (two)"},
        {"(x) and (v)", "(ten) and (five)"},
        {"I. Intro\nII. Body\nIII. End", "one. Intro\ntwo. Body\nthree. End"},
        {"(iv) twice (iv)", "(four) twice (four)"},
        {"(IV) in 1999", "(IV) in nineteen ninety nine"},
    });
}

TEST(EnglishTextNormalizer, CandidatesAndPassesOnTheirOwn) {
    // Parenthesized candidates come first, then list markers, each in text order; "(iiii)" is no
    // valid numeral and is left out.
    EXPECT_EQ(EnglishTextNormalizer::romanNumeralCandidates("i. a (IV) b; xx) c (iiii) (v)"),
              (std::vector<std::string>{"IV", "v", "i", "xx"}));
    EXPECT_TRUE(EnglishTextNormalizer::romanNumeralCandidates("nothing here").empty());

    const auto& parens = EnglishTextNormalizer::parenthesizedRomanNumeralRegex();
    const auto& markers = EnglishTextNormalizer::romanListMarkerRegex();
    // The flag decides the letter-like and uppercase forms: false keeps (IV) and (x) in the
    // parenthesized pass, yet the list-marker pass still reads a lowercase iv) with false, and
    // true also reads IV).
    EXPECT_EQ(EnglishTextNormalizer::expandParenthesizedRomanNumerals("(IV) (x)", parens, true), "(four) (ten)");
    EXPECT_EQ(EnglishTextNormalizer::expandParenthesizedRomanNumerals("(IV) (x)", parens, false), "(IV) (x)");
    EXPECT_EQ(EnglishTextNormalizer::expandRomanListMarkers("a, iv) b", markers, false), "a, four) b");
    EXPECT_EQ(EnglishTextNormalizer::expandRomanListMarkers("a, IV) b", markers, true), "a, four) b");
    // A caller's pattern with fewer groups than the pass reads is handled, not overrun.
    EXPECT_EQ(EnglishTextNormalizer::expandRomanListMarkers("iv.", platform::Regex("iv"), true), "iv.");
    EXPECT_EQ(EnglishTextNormalizer::expandParenthesizedRomanNumerals("iv", platform::Regex("iv"), true), "iv");

    // normalizeNumbers handles ordinals but not Roman numerals.
    EXPECT_EQ(EnglishTextNormalizer::normalizeNumbers("(iv) 2nd"), "(iv) second");
}

// "21st-century" reads the ordinal and keeps the hyphenated word, and accented letters and the
// degree-like sign pass through.
TEST(EnglishTextNormalizer, MixedProse) {
    expectNormalized({
        {"On 3 May 1999, 12 of the 21st-century ships left at 10:30 pm carrying 4.5 tonnes.",
         "On three May nineteen ninety nine, twelve of the twenty first-century ships left at ten thirty p m carrying "
         "four point five tonnes."},
        {"caf\u00E9 n\u00B0 7 (ii)", "caf\u00E9 n\u00B0 seven (two)"},
        {"The 1980s, (iv) and 3.14", "The nineteen eighties, (four) and three point one four"},
    });
}

// Bytes that are not valid UTF-8 are copied through at their places while the numbers beside them
// are read.
TEST(EnglishTextNormalizer, IllFormedBytesAroundNumbersStayInPlace) {
    EXPECT_EQ(EnglishTextNormalizer::normalize("\xFF 12 \xC3"), "\xFF twelve \xC3");
    EXPECT_EQ(EnglishTextNormalizer::normalize("(iv)\xE2\x82 1999"), "(four)\xE2\x82 nineteen ninety nine");
}
