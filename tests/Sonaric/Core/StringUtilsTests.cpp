/*
 * Checks three text helpers through their results: edit distance over strings and over token
 * lists, bracketed rendering of integer lists, and literal replace-all. The string cases show that
 * distance counts user-perceived characters and treats canonically equivalent text as equal. Each
 * string pair is run in both orders, so the distance must also be symmetric.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/Core/StringUtils.hpp"

using sonaric::StringUtils::levenshteinDistance;

TEST(LevenshteinDistance, Strings) {
    // One row per pair; distance is the expected number of single insertions, deletions and
    // substitutions.
    struct Case {
        const char* a;
        const char* b;
        std::int64_t distance;
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "abc", 3},
        {"abc", "", 3},
        {"book", "back", 2},
        {"ab", "ba", 2},  // no transposition
        {"kitten", "sitting", 3},
        {"same", "same", 0},
        {"flaw", "lawn", 2},
        // Characters, not bytes or scalars: one substitution each.
        {"caf\u00e9", "cafe", 1},
        {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", 1},  // two flags
        {"e\u0301x", "ex", 1},
        // Canonically equal characters are equal.
        {"caf\u00e9", "cafe\u0301", 0},
        {"\u212B", "\u00C5", 0},
        // Only compatibility-equivalent: different.
        {"\uFB01", "fi", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levenshteinDistance(std::string(c.a), std::string(c.b)), c.distance) << c.a << " / " << c.b;
        // Swapping the arguments must give the same count; for example "" against "abc" and "abc"
        // against "" are both 3.
        EXPECT_EQ(levenshteinDistance(std::string(c.b), std::string(c.a)), c.distance);
    }
}

TEST(LevenshteinDistance, Lists) {
    using Tokens = std::vector<int>;
    EXPECT_EQ(levenshteinDistance(Tokens{}, Tokens{1, 2}), 2);
    EXPECT_EQ(levenshteinDistance(Tokens{1, 2, 3}, Tokens{1, 3}), 1);
    // Swapping two tokens costs two substitutions, as with "ab" and "ba", because a transposition
    // is not one edit.
    EXPECT_EQ(levenshteinDistance(Tokens{1, 2}, Tokens{2, 1}), 2);
    // Only positions 0 and 3 differ (1→0 and 4→5), so the distance is two substitutions.
    EXPECT_EQ(levenshteinDistance(Tokens{1, 2, 3, 4}, Tokens{0, 2, 3, 5}), 2);
    using Words = std::vector<std::string>;
    // Whole words are the tokens: "york"→"work" is one substitution and "city" one insertion, 2 in
    // all, however many letters differ.
    EXPECT_EQ(levenshteinDistance(Words{"new", "york"}, Words{"new", "work", "city"}), 2);
}

TEST(IntegerListText, BracketsAndSeparatesEveryValue) {
    using sonaric::StringUtils::integerListText;
    EXPECT_EQ(integerListText(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(integerListText(std::vector<std::int64_t>{7}), "[7]");
    // The largest int64 value is printed in full, and a negative value keeps its sign.
    EXPECT_EQ(integerListText(std::vector<std::int64_t>{1, -2, 9223372036854775807}), "[1, -2, 9223372036854775807]");
}

TEST(ReplacingAll, LiteralLeftToRightWithoutRescanning) {
    using sonaric::StringUtils::replacingAll;
    // Matches are taken left to right without overlap: the first "aa" becomes "b" and the leftover
    // "a" stays, giving "ba".
    EXPECT_EQ(replacingAll("aaa", "aa", "b"), "ba");
    // A replacement that contains the pattern is not searched again.
    EXPECT_EQ(replacingAll("a.b.c", ".", ".."), "a..b..c");
    // A multi-byte UTF-8 pattern is matched as a whole, so the left quote is untouched.
    EXPECT_EQ(replacingAll("\u2018hi\u2019", "\u2019", "'"), "\u2018hi'");
    // An empty pattern leaves the input as it is instead of inserting between characters.
    EXPECT_EQ(replacingAll("abc", "", "x"), "abc");
    EXPECT_EQ(replacingAll("abc", "d", "x"), "abc");
    EXPECT_EQ(replacingAll("", "a", "x"), "");
    EXPECT_EQ(replacingAll("abab", "ab", ""), "");
}
