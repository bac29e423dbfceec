/*
 * Tests SayAsInterpreter::interpret, which reads a say-as content by a key that is trimmed of
 * blanks and lower-cased. The keys cover cardinal or number, ordinal, year, characters or
 * spell-out, digits, telephone, date with an optional format, time and fraction. An unknown key,
 * or content the chosen reading cannot parse, comes back as given, though some readings trim it
 * first. ordinalWords and yearWords are also checked directly on integers. The last test runs
 * interpret and EnglishTextNormalizer::normalize from several threads and compares them against
 * single-threaded results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sonaric/TTS/FrontEnd/EnglishTextNormalizer.hpp"
#include "Sonaric/TTS/FrontEnd/SayAsInterpreter.hpp"

using sonaric::SayAsInterpreter;

namespace {

struct SayAsCase {
    std::string content;
    std::string interpretAs;
    // Optional so a case can mean "no format" as distinct from an empty format string.
    std::optional<std::string> format;
    std::string expected;
};

void expectAll(const std::vector<SayAsCase>& cases) {
    for (const auto& c : cases) {
        // The view points into c.format and stays valid for the call because c outlives it.
        const std::optional<std::string_view> format =
            c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, format), c.expected)
            << "content «" << c.content << "» as " << c.interpretAs << (c.format ? " format " + *c.format : "");
    }
}

}  // namespace

TEST(SayAsInterpreter, KeyIsLowerCasedAndTrimmedAndUnknownKeysPassThrough) {
    // The cardinal reading trims unparsable content, while the year reading returns it untouched;
    // an unknown key keeps surrounding blanks.
    expectAll({
        {"42", " Cardinal ", {}, "forty-two"},
        {"42", "\tNUMBER", {}, "forty-two"},
        {" 42 ", "cardinal", {}, "forty-two"},
        {" abc ", "cardinal", {}, "abc"},
        {" abc ", "year", {}, " abc "},
        {"x", "whisper", {}, "x"},
        {" x ", "whisper", {}, " x "},
        {"42", "", {}, "42"},
        // A line break is not a blank: the key does not match.
        {"42", "cardinal\n", {}, "42"},
    });
}

TEST(SayAsInterpreter, Cardinals) {
    // Only numeric characters and "-" are kept, so "12.5" reads as 125. "5-6" and a lone "-" do
    // not parse and come back as given. A value past the 64-bit range comes back unchanged, while
    // the 64-bit maximum comes back as digits with thousands separators instead of words.
    expectAll({
        {"0", "cardinal", {}, "zero"},
        {"105", "cardinal", {}, "one hundred five"},
        {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
        {"12.5", "cardinal", {}, "one hundred twenty-five"},
        {"-17", "cardinal", {}, "minus seventeen"},
        {"+5", "cardinal", {}, "five"},  // only numeric characters and "-" are kept
        {"5-6", "cardinal", {}, "5-6"},
        {"-", "cardinal", {}, "-"},
        {"abc", "cardinal", {}, "abc"},
        {"\u0663", "cardinal", {}, "\u0663"},  // an Arabic-Indic digit is numeric but never reads
        {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
        {"9223372036854775807", "cardinal", {}, "9,223,372,036,854,775,807"},
    });
}

TEST(SayAsInterpreter, OrdinalsFromTableAndFromSpelledWords) {
    struct OrdinalCase {
        std::int64_t n;
        const char* words;
    };
    const OrdinalCase cases[] = {
        {0, "zeroth"},
        {1, "first"},
        {2, "second"},
        {3, "third"},
        {12, "twelfth"},
        {19, "nineteenth"},
        {20, "twentieth"},
        {21, "twenty-first"},
        {22, "twenty-second"},
        {23, "twenty-third"},
        {25, "twenty-fifth"},
        {28, "twenty-eighth"},
        {29, "twenty-ninth"},
        {44, "forty-fourth"},
        {46, "forty-sixth"},
        {47, "forty-seventh"},
        {90, "ninetieth"},
        {100, "one hundredth"},
        {101, "one hundred first"},
        {111, "one hundred eleventh"},
        {112, "one hundred twelfth"},
        {113, "one hundred thirteenth"},
        {1000, "one thousandth"},
        {1012, "one thousand twelfth"},
        {2024, "two thousand twenty-fourth"},
        {1000000, "one millionth"},
    };
    for (const auto& c : cases) EXPECT_EQ(SayAsInterpreter::ordinalWords(c.n), c.words) << c.n;
    // Suffixes and separators are stripped before reading, and non-numeric content comes back
    // trimmed.
    expectAll({
        {"22nd", "ordinal", {}, "twenty-second"},
        {"12", "ordinal", {}, "twelfth"},
        {" 3rd ", "ordinal", {}, "third"},
        {"1,000th", "ordinal", {}, "one thousandth"},
        {"-3", "ordinal", {}, "third"},  // "-" is no numeric character
        {"n/a", "ordinal", {}, "n/a"},
        {" first ", "ordinal", {}, "first"},
    });
}

TEST(SayAsInterpreter, Years) {
    struct YearCase {
        std::int64_t n;
        const char* words;
    };
    // 2000 to 2009 read as "two thousand", from 2010 as pairs. Hundreds read as "hundred", and
    // single-digit tails read with "oh". Values below 1000, at 10000 and 0 read as plain
    // cardinals.
    const YearCase cases[] = {
        {1984, "nineteen eighty-four"},
        {2024, "twenty twenty-four"},
        {2005, "two thousand five"},
        {2009, "two thousand nine"},
        {2010, "twenty ten"},
        {1905, "nineteen oh five"},
        {1900, "nineteen hundred"},
        {1000, "ten hundred"},
        {2000, "two thousand"},
        {999, "nine hundred ninety-nine"},
        {9999, "ninety-nine ninety-nine"},
        {10000, "ten thousand"},
        {2100, "twenty-one hundred"},
        {1001, "ten oh one"},
        {0, "zero"},
    };
    for (const auto& c : cases) EXPECT_EQ(SayAsInterpreter::yearWords(c.n), c.words) << c.n;
    // Letters around the number are ignored and the comma grouping is removed.
    expectAll({
        {"1984", "year", {}, "nineteen eighty-four"},
        {"in 1984", "year", {}, "nineteen eighty-four"},
        {" 1,984 ", "year", {}, "nineteen eighty-four"},
    });
}

TEST(SayAsInterpreter, CharactersDigitsAndTelephone) {
    // Each character is spoken with a space between, so the space in "A B" becomes a word of its
    // own. digits and telephone read only ASCII digits one by one and drop everything else,
    // returning an empty string when none remain.
    expectAll({
        {"A B", "characters", {}, "A   B"},  // three words, the middle one a space
        {"abc", "spell-out", {}, "a b c"},
        {"e\u0301t\u00E9", "characters", {}, "e\u0301 t \u00E9"},
        {"", "characters", {}, ""},
        {"a1b2", "digits", {}, "one two"},
        {"abc", "digits", {}, ""},
        {"0099", "digits", {}, "zero zero nine nine"},
        {"\u0661\u0662", "digits", {}, ""},
        {"555-0123", "telephone", {}, "five five five zero one two three"},
        {"(555) 01", "telephone", {}, "five five five zero one"},
        {"none", "telephone", {}, ""},
    });
}

TEST(SayAsInterpreter, DatesPerFormat) {
    // The default order is month, day, year. Month 13 or 0 fails and returns the content as given,
    // but a day is not checked against its month. Fields past the format are ignored. An unknown
    // format falls back to the default order, and the format is not trimmed, so " md" counts as
    // unknown.
    expectAll({
        {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
        {"12/25/2024", "date", "mdy", "December twenty-fifth twenty twenty-four"},
        {"13/01/2020", "date", {}, "13/01/2020"},
        {"13/01/2020", "date", "DMY", "thirteenth January twenty twenty"},
        {"2020-07-04", "date", "ymd", "twenty twenty July fourth"},
        {"7/4", "date", "md", "July fourth"},
        {"4.7.", "date", "dm", "fourth July"},
        {"1999", "date", "y", "nineteen ninety-nine"},
        {"3", "date", "m", "March"},
        {"31", "date", "d", "thirty-first"},
        {"2020", "date", "mdy", "2020"},
        {"2020", "date", {}, "2020"},
        {"0/1/2000", "date", {}, "0/1/2000"},
        {"12/25/2024/7", "date", {}, "December twenty-fifth twenty twenty-four"},
        {"2/31/2024", "date", {}, "February thirty-first twenty twenty-four"},
        {"12/25/2024", "date", "dd-mm", "December twenty-fifth twenty twenty-four"},
        {" 12/25/2024 ", "date", " md", "December twenty-fifth twenty twenty-four"},  // " md" is no format
        {"soon", "date", {}, "soon"},
    });
}

TEST(SayAsInterpreter, ClockTimesAndDurations) {
    // Seconds after a second colon are ignored. Zero minutes read "o'clock" and single-digit
    // minutes read with "oh". Minute and second marks read as a duration, but an all-zero duration
    // or a lone mark stays as written.
    expectAll({
        {"10:30", "time", {}, "ten thirty"},
        {"10:05", "time", {}, "ten oh five"},
        {"7:00", "time", {}, "seven o'clock"},
        {"12:00:30", "time", {}, "twelve o'clock"},
        {" 9 : 15 ", "time", {}, "nine fifteen"},
        {"10:", "time", {}, "10:"},
        {"ab:cd", "time", {}, "ab:cd"},
        {"10:-5", "time", {}, "ten minus five"},
        {"noon", "time", {}, "noon"},
        {"3'20\"", "time", {}, "three minutes twenty seconds"},
        {"1'", "time", {}, "one minute"},
        {"1\"", "time", {}, "one second"},
        {"0'0\"", "time", {}, "0'0\""},
        {"'", "time", {}, "'"},
    });
}

TEST(SayAsInterpreter, Fractions) {
    // Denominators 2 and 4 read as halves and quarters. A whole part separated by a space or "+"
    // is joined with "and". A zero or negative denominator, a third part or a non-numeric whole
    // part returns the content as given.
    expectAll({
        {"3/4", "fraction", {}, "three quarters"},
        {"1/4", "fraction", {}, "one quarter"},
        {"1/2", "fraction", {}, "one half"},
        {"3/2", "fraction", {}, "three halves"},
        {"2/3", "fraction", {}, "two thirds"},
        {"1/3", "fraction", {}, "one third"},
        {"5/100", "fraction", {}, "five one hundredths"},
        {"1 1/2", "fraction", {}, "one and one half"},
        {"5+3/8", "fraction", {}, "five and three eighths"},
        {"0/4", "fraction", {}, "zero quarters"},
        {"1/0", "fraction", {}, "1/0"},
        {"1/-2", "fraction", {}, "1/-2"},
        {"1/2/3", "fraction", {}, "1/2/3"},
        {"a 1/2", "fraction", {}, "a 1/2"},
        {" 1 / 2 ", "fraction", {}, "one half"},
    });
}

// The formatter and the patterns are shared by every thread; results must not depend on company.
TEST(SayAsInterpreter, ConcurrentCallsGiveTheSameWords) {
    const std::vector<std::pair<std::string, std::string>> inputs{{"1234", "cardinal"}, {"21", "ordinal"},
                                                                  {"1984", "year"},     {"12/25/2024", "date"},
                                                                  {"10:05", "time"},    {"3/4", "fraction"}};
    const std::string prose = "In 1984, 3 of the 21st-century (iv) items cost 4.50 at 10:30 pm.";
    std::vector<std::string> expected;
    // The expected strings are computed on one thread before any concurrent call.
    for (const auto& [content, kind] : inputs) expected.push_back(SayAsInterpreter::interpret(content, kind));
    const std::string expectedProse = sonaric::EnglishTextNormalizer::normalize(prose);

    // Each thread counts into its own slot, so no two threads write the same counter.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Six threads each run 50 rounds over all six inputs plus the prose, so shared state
            // is exercised many times over.
            for (int round = 0; round < 50; ++round) {
                for (std::size_t k = 0; k < inputs.size(); ++k)
                    if (SayAsInterpreter::interpret(inputs[k].first, inputs[k].second) != expected[k]) ++mismatches[t];
                if (sonaric::EnglishTextNormalizer::normalize(prose) != expectedProse) ++mismatches[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
