/*
 * Checks how LuxTtsTokenizer parses tab-separated token lines, refuses bad files with exact
 * messages, reads files, and looks up ids from phoneme text or whole tokens. tokenizerFailure()
 * returns the message of an expected tokenizerFailed error. oovWarnings() gathers the tokenizer's
 * log lines from a capture sink, so tests can tell whether unknown tokens were reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace luxtts_tokenizer_tests {

// Returns "no error" when parsing succeeds, so a comparison with an expected message still fails.
std::string tokenizerFailure(std::string_view text) {
    try {
        LuxTtsTokenizer::parse(text);
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.errorCase(), LuxTtsError::Case::tokenizerFailed);
        return error.text();
    }
    return "no error";
}

std::vector<std::string> oovWarnings(const platform::logging::CaptureSink& sink) {
    std::vector<std::string> messages;
    for (const auto& record : sink.records())
        if (record.category == "LuxTtsTokenizer") messages.push_back(record.message);
    return messages;
}

TEST(LuxTtsTokenizerTests, ReadsTokenTabIdLines) {
    // The empty line is skipped, a negative id is accepted, and "_" sets the pad id, which leaves
    // four tokens.
    const auto tokenizer = LuxTtsTokenizer::parse("_\t0\n\na\t5\n\t7\nab\t-3\n");
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.tokenToId().at("a"), 5);
    EXPECT_EQ(tokenizer.tokenToId().at(""), 7);  // a line starting with its tab names the empty token
    EXPECT_EQ(tokenizer.tokenToId().at("ab"), -3);
    EXPECT_EQ(tokenizer.tokenToId().size(), 4u);
}

TEST(LuxTtsTokenizerTests, RefusesMalformedFiles) {
    // A line must be exactly token, tab, decimal id within int32. A space, an empty id, a second
    // tab, a CR, a trailing space and 2147483648 are refused, and so are a repeated token and a
    // file without "_", even an empty one. Messages quote the line without its newline.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"_\t0\na 5\n", "malformed tokens.txt line: a 5"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"_\t0\na\t5\t\n", "malformed tokens.txt line: a\t5\t"},
        {"_\t0\r\na\t5\r\n", "malformed tokens.txt line: _\t0\r"},
        {"_\t0\na\t5 \n", "malformed tokens.txt line: a\t5 "},
        {"_\t0\na\t2147483648\n", "malformed tokens.txt line: a\t2147483648"},
        {"_\t0\na\t5\na\t6\n", "duplicate token: a"},
        {"a\t5\nb\t6\n", "tokens.txt has no pad token '_'"},
        {"", "tokens.txt has no pad token '_'"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizerFailure(c.text), c.message) << c.text;
    // The widest ids that fit the encoder's 32-bit input are kept.
    EXPECT_EQ(LuxTtsTokenizer::parse("_\t2147483647\nb\t-2147483648").tokenToId().at("b"), -2147483648LL);
}

TEST(LuxTtsTokenizerTests, ReadsFilesAndReportsUnreadableOnes) {
    testing::TemporaryDirectory directory;
    const auto file = directory / "tokens.txt";
    // The last line has no trailing newline and is still read.
    testing::writeFile(file, std::vector<std::uint8_t>{'_', '\t', '3', '\n', 'x', '\t', '4'});
    EXPECT_EQ(LuxTtsTokenizer(file).tokenToId().at("x"), 4);
    EXPECT_EQ(LuxTtsTokenizer(file).padId(), 3);
    try {
        LuxTtsTokenizer tokenizer(directory / "missing.txt");
        FAIL() << "read a missing file";
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.errorCase(), LuxTtsError::Case::tokenizerFailed);
        // Only the "cannot read <path>: " start of the message is checked.
        EXPECT_EQ(error.text().rfind("cannot read " + (directory / "missing.txt").string() + ": ", 0), 0u)
            << error.text();
    }
    // A folder where the file should be is no tokens file.
    EXPECT_THROW(LuxTtsTokenizer tokenizer(directory.path()), LuxTtsError);
}

TEST(LuxTtsTokenizerTests, LooksUpPhonemesOneScalarAtATime) {
    const auto tokenizer = LuxTtsTokenizer::parse(
        "_\t0\nh\t1\n\u0259\t2\n\u02C8\t3\nl\t4\no\t5\n\u028A\t6\na\t7\nb\t8\ne\t9\n\u0301\t10\n");
    platform::logging::CaptureSink sink;
    // Each Unicode scalar is looked up on its own, so each multi-byte IPA letter maps to a single
    // id.
    EXPECT_EQ(tokenizer.tokenIds("h\u0259\u02C8lo\u028A"), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    // A base letter and its combining mark are two lookups.
    EXPECT_EQ(tokenizer.tokenIds("e\u0301"), (std::vector<std::int64_t>{9, 10}));
    EXPECT_TRUE(oovWarnings(sink).empty());

    // Unknown scalars are dropped and reported in one log line per call; for "zayz" each distinct
    // skipped scalar appears once, with y before z.
    EXPECT_EQ(tokenizer.tokenIds("a?b"), (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(oovWarnings(sink), std::vector<std::string>{"Skipped OOV phoneme tokens: ?"});
    sink.clear();
    EXPECT_EQ(tokenizer.tokenIds("zayz"), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(oovWarnings(sink), std::vector<std::string>{"Skipped OOV phoneme tokens: y z"});
    sink.clear();
    // Empty text gives no ids and no log line.
    EXPECT_TRUE(tokenizer.tokenIds("").empty());
    EXPECT_TRUE(oovWarnings(sink).empty());
}

TEST(LuxTtsTokenizerTests, LooksUpWholeTokensSilently) {
    const auto tokenizer = LuxTtsTokenizer::parse("_\t0\nab\t1\na\t2\n");
    platform::logging::CaptureSink sink;
    const std::vector<std::string> tokens{"ab", "zz", "a", "b"};
    // The token-vector overload matches whole strings only: "ab" and "a" are found, while "zz" and
    // "b" are dropped without a warning.
    EXPECT_EQ(tokenizer.tokenIds(tokens), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(oovWarnings(sink).empty());
}

}  // namespace luxtts_tokenizer_tests
}  // namespace sonaric
