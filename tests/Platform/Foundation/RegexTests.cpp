/*
 * Tests Regex, a compiled pattern over UTF-8 text: match enumeration with byte-offset ranges and
 * capture groups, replacement by template or callback, option flags, pattern and template
 * escaping, errors for invalid patterns, and one compiled pattern shared across threads. Most
 * tests build a Regex, run it on a subject and compare the matched or replaced strings. The texts
 * helper collects one group from each match in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Regex.hpp"

using namespace platform;

namespace {
// Collects the given group of every match in order, with an unmatched group giving an empty
// string, so a test compares one vector instead of walking the matches.
std::vector<std::string> texts(const Regex& regex, std::string_view subject, std::size_t group = 0) {
    std::vector<std::string> out;
    for (const auto& match : regex.matches(subject)) out.emplace_back(match.groupOrEmpty(group));
    return out;
}
using Strings = std::vector<std::string>;
}  // namespace

TEST(Regex, CapturesAndRemovesTags) {
    const Regex tags("<\\|([^|]*)\\|>");
    const std::string raw = "<|en|><|transcribe|> hello <|notimestamps|>";
    EXPECT_EQ(texts(tags, raw, 1), (Strings{"en", "transcribe", "notimestamps"}));
    EXPECT_EQ(tags.replacingMatches(raw, ""), " hello ");
    EXPECT_EQ(Regex(" {2,}").replacingMatches("a  b     c d", " "), "a b c d");
    // \s matches Unicode spaces, so the ideographic space U+3000 collapses just like newline and
    // tab.
    EXPECT_EQ(Regex("\\s+").replacingMatches("a\u3000\u3000b\n\t c", " "), "a b c");
}

TEST(Regex, RangesAreByteOffsetsIntoUtf8) {
    const Regex word("\\p{L}+");
    const auto matches = word.matches("h\u00E9llo, w\u00F6rld");
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].range()->location, 0u);
    EXPECT_EQ(matches[0].range()->length, 6u);
    EXPECT_EQ(matches[0].text(), "h\u00E9llo");
    EXPECT_EQ(matches[1].range()->location, 8u);
    EXPECT_EQ(matches[1].text(), "w\u00F6rld");
}

TEST(Regex, PreTokenizerSplit) {
    const Regex split("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
    // The split keeps a leading space with the word that follows it. The two spaces before ok
    // become ' ' from \s+(?!\S), since the lookahead fails before the letter, followed by ' ok'.
    EXPECT_EQ(texts(split, "Hello world's 42!  ok"), (Strings{"Hello", " world", "'s", " 42", "!", " ", " ok"}));
    const Regex words("[\\w]+|[^\\w\\s]+");
    EXPECT_EQ(texts(words, "Hi, th\u00E9re!!"), (Strings{"Hi", ",", "th\u00E9re", "!!"}));
}

TEST(Regex, LookaroundAndUnicodeClasses) {
    const Regex numeral("(?<!\\p{L})\\(([ivx]{1,7}|[IVX]{1,7})\\)(?![\\p{L}0-9])");
    // Only ii and v qualify: a(iv) has a letter before the bracket, (x)y has a letter after it,
    // and é is outside both numeral classes.
    EXPECT_EQ(texts(numeral, "see (ii) and a(iv) (x)y (v). (\u00E9)", 1), (Strings{"ii", "v"}));
    const Regex finalNasal("\u0272(?!$)");
    // (?!$) spares only the final ɲ, so the first one becomes nj and the last stays.
    EXPECT_EQ(finalNasal.replacingMatches("a\u0272a\u0272", "nj"), "anja\u0272");
    const Regex afterVowel("(?<=[ae\u025B])\u0272$");
    EXPECT_EQ(afterVowel.replacingMatches("\u025B\u0272", "nj"), "\u025Bnj");
}

TEST(Regex, Options) {
    // Without anchorsMatchLines, ^ matches only at the start of the subject, so only one of the
    // three lines counts.
    EXPECT_EQ(Regex("^x").numberOfMatches("x\nx\nx"), 1u);
    EXPECT_EQ(Regex("^x", Regex::anchorsMatchLines).numberOfMatches("x\nx\nx"), 3u);
    EXPECT_FALSE(Regex("hello").containsMatch("HeLLo"));
    EXPECT_TRUE(Regex("hello", Regex::caseInsensitive).containsMatch("HeLLo"));
    EXPECT_FALSE(Regex("a.b").containsMatch("a\nb"));
    EXPECT_TRUE(Regex("a.b", Regex::dotMatchesLineSeparators).containsMatch("a\nb"));
    EXPECT_TRUE(Regex("a.b", Regex::ignoreMetacharacters).containsMatch("xa.by"));
    EXPECT_FALSE(Regex("a.b", Regex::ignoreMetacharacters).containsMatch("axb"));
    EXPECT_TRUE(Regex("a b # comment", Regex::allowCommentsAndWhitespace).containsMatch("ab"));
}

// An empty match moves ahead by a whole scalar, never into a UTF-8 sequence, so the two-byte é
// still gives exactly two insertion points. An empty subject gives one match.
TEST(Regex, EmptyMatchesAdvanceByOneScalar) {
    const Regex none("x*");
    EXPECT_EQ(none.numberOfMatches("abc"), 4u);
    EXPECT_EQ(none.replacingMatches("abc", "-"), "-a-b-c-");
    EXPECT_EQ(none.replacingMatches("\u00E9", "-"), "-\u00E9-");
    EXPECT_EQ(none.replacingMatches("", "-"), "-");
}

TEST(Regex, ReplacementTemplates) {
    const Regex address("(\\w+)@(\\w+)");
    EXPECT_EQ(address.replacingMatches("me@host, you@there", "$2 at $1"), "host at me, there at you");
    EXPECT_EQ(address.replacingMatches("me@host", "\\$1 costs \\\\"), "$1 costs \\");
    EXPECT_EQ(address.replacingMatches("me@host", "$12"), "me2");  // only group 1 exists before "2"
    // A $ with no digit or name after it is copied as is.
    EXPECT_EQ(address.replacingMatches("me@host", "$"), "$");
    // A group that took no part in the match inserts nothing.
    EXPECT_EQ(Regex("(a)|(b)").replacingMatches("ab", "[$1$2]"), "[a][b]");
    const Regex named("(?<user>\\w+)@(?<host>\\w+)");
    EXPECT_EQ(named.groupNumber("host"), 2u);
    EXPECT_FALSE(named.groupNumber("port").has_value());
    EXPECT_EQ(named.replacingMatches("me@host", "${host}/${user}"), "host/me");
    // escapedTemplate makes $0 and the backslash literal, so each run of digits becomes the text
    // $0\.
    EXPECT_EQ(Regex("\\d+").replacingMatches("a1b22", Regex::escapedTemplate("$0\\")), "a$0\\b$0\\");
}

TEST(Regex, ReplacementCallbackAndGroups) {
    // Group 1 keeps the line start or separator, group 2 the numeral, and group 3 the closing
    // bracket or the dot before whitespace. The callback puts each one back around angle brackets.
    const Regex marker("(^[ \\t]*|[;:,.]\\s)([ivx]{1,7})(\\)|\\.(?=\\s))", Regex::anchorsMatchLines);
    const std::string out = marker.replacingMatches("ii) first; iv. second", [](const Regex::Match& m) {
        return std::string(m.groupOrEmpty(1)) + "<" + std::string(m.groupOrEmpty(2)) + ">" +
               std::string(m.groupOrEmpty(3));
    });
    EXPECT_EQ(out, "<ii>) first; <iv>. second");
    const auto match = Regex("(a)(x)?").firstMatch("zza");
    ASSERT_TRUE(match.has_value());
    // Two groups give three ranges, counting the whole match as range 0. The optional group 2 that
    // did not match and the nonexistent group 7 both give no value.
    EXPECT_EQ(match->numberOfRanges(), 3u);
    EXPECT_EQ(match->group(1), "a");
    EXPECT_FALSE(match->group(2).has_value());
    EXPECT_FALSE(match->group(7).has_value());
    EXPECT_FALSE(Regex("q").firstMatch("zza").has_value());
    EXPECT_EQ(Regex("(a)(x)?").numberOfCaptureGroups(), 2u);
}

TEST(Regex, EntireMatchAndEscaping) {
    EXPECT_TRUE(Regex("\\d+").matchesEntirely("123"));
    EXPECT_FALSE(Regex("\\d+").matchesEntirely("123a"));
    // The literal holds every metacharacter, and escaping must make each one match only itself.
    const std::string literal = "a.b*c(d)[e]{2}|$^\\ +?";
    const Regex escaped(Regex::escapedPattern(literal));
    EXPECT_TRUE(escaped.matchesEntirely(literal));
    EXPECT_FALSE(escaped.containsMatch("axbbc(d)"));
    EXPECT_TRUE(Regex(Regex::escapedPattern("tab\there")).matchesEntirely("tab\there"));
}

TEST(Regex, InvalidPatternIsAFormattingError) {
    try {
        Regex bad("(unclosed");
        FAIL() << "compiled";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::formatting));
        // The message quotes the pattern text between curly quotes.
        EXPECT_EQ(e.errorDescription(), "The value \u201C(unclosed\u201D is invalid.");
    }
    EXPECT_THROW(Regex("[z-a]"), PlatformError);
    EXPECT_THROW(Regex("\\p{NoSuchProperty}"), PlatformError);
}

// Four threads count matches on one const Regex at once, and each must find all 200 words in every
// one of its 20 rounds. Each thread writes only its own slot of counts.
TEST(Regex, OneCompiledPatternServesManyThreads) {
    const Regex word("\\p{L}+");
    std::string text;
    for (int i = 0; i < 200; ++i) text += "w\u00F6rd" + std::to_string(i) + " ";
    std::vector<std::size_t> counts(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) counts[t] += word.numberOfMatches(text);
        });
    for (auto& thread : threads) thread.join();
    for (std::size_t count : counts) EXPECT_EQ(count, 200u * 20u);
    // A copy keeps the pattern's source text.
    const Regex copy = word;
    EXPECT_EQ(copy.pattern(), "\\p{L}+");
}
