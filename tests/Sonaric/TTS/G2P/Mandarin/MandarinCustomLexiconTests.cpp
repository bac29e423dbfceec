/*
 * Checks the Mandarin custom lexicon in several ways. It parses text in which each line is a word
 * followed by pinyin tokens or @-prefixed bopomofo tokens, and it builds a lexicon from a map of
 * words to token texts. It also merges two lexicons, finds the longest entry at a character
 * position and loads a file. Failures are expected as inputProcessingFailed errors whose first
 * text is compared word for word, so any change to a message must be made here too. Words are
 * compared after canonical normalization, and key lengths count characters, not bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

using sonaric::KokoroAneError;
using sonaric::MandarinCustomLexicon;
using Token = MandarinCustomLexicon::Token;
using sonaric::MandarinPinyinNormalizer::Syllable;

// Builds a syllable token as the parser makes it from base+tone text, with both flags false.
Token pinyin(std::string base, std::int64_t tone) {
    return Token::syllable(Syllable{std::move(base), tone, false, false});
}

// The message of the inputProcessingFailed error that `action` throws.
template <class Action>
std::string failure(Action&& action) {
    // Any other exception type escapes and fails the test. When nothing throws, the returned
    // marker makes the comparison fail with a readable value.
    try {
        action();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        return error.texts().at(0);
    }
    return "(no error)";
}

TEST(MandarinCustomLexicon, ParsesWordsWithSyllableAndBopomofoTokens) {
    // Leading and trailing spaces and tabs are trimmed, including an ideographic space. Blank
    // lines, and lines starting with # once trimmed, are skipped. Tokens split on runs of
    // whitespace.
    const auto lexicon = MandarinCustomLexicon::parse(
        "# my words\n"
        "\n"
        "   重庆\t\tchong2   qing4  \n"
        "行 @ㄏㄤ2 @,\n"
        "C#语言 si1 @ㄕ十4\r\n"
        "\u3000 # indented comment\n"
        "x#y LÜ3");
    EXPECT_EQ(lexicon.count(), 4u);
    // Counted in characters: C#语言 is 4 characters but 8 bytes, and it is the longest key.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 4);
    EXPECT_EQ(lexicon.entries().at("重庆"), (std::vector<Token>{pinyin("chong", 2), pinyin("qing", 4)}));
    // The token "@," is a bopomofo token holding a single comma.
    EXPECT_EQ(lexicon.entries().at("行"), (std::vector<Token>{Token::bopomofo("ㄏㄤ2"), Token::bopomofo(",")}));
    // A "#" inside a line is an ordinary character, and CRLF reads like LF.
    EXPECT_EQ(lexicon.entries().at("C#语言"), (std::vector<Token>{pinyin("si", 1), Token::bopomofo("ㄕ十4")}));
    // Pinyin is lowercased and Ü becomes v, so LÜ3 gives base lv with tone 3.
    EXPECT_EQ(lexicon.entries().at("x#y"), (std::vector<Token>{pinyin("lv", 3)}));
}

TEST(MandarinCustomLexicon, BlankAndCommentFilesAreEmpty) {
    // None of these texts has a word line, including the CRLF-only file, and each compares equal
    // to empty().
    for (const char* text : {"", "\n\n", "# only\n   \n\t\n#x y z", "\r\n"}) {
        const auto lexicon = MandarinCustomLexicon::parse(text);
        EXPECT_TRUE(lexicon.isEmpty()) << text;
        EXPECT_EQ(lexicon.maxKeyCharCount(), 0);
        EXPECT_EQ(lexicon, MandarinCustomLexicon::empty());
    }
    EXPECT_TRUE(MandarinCustomLexicon::empty().isEmpty());
    EXPECT_EQ(MandarinCustomLexicon::empty().maxKeyCharCount(), 0);
}

TEST(MandarinCustomLexicon, ParseFailuresNameTheLine) {
    // Line numbers count every physical line, blank and comment lines included, and CRLF ends a
    // line just as LF does. For a duplicate, the message quotes the later spelling as written,
    // here the decomposed one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"# c\n\n  \n  重庆  \n", "MandarinCustomLexicon: line 4 has no tokens: '重庆'"},
        {"a b1\r\n\r\nc\r\n", "MandarinCustomLexicon: line 3 has no tokens: 'c'"},
        {"重庆 chong2\n# x\n重庆 qing4\n", "MandarinCustomLexicon: duplicate word '重庆' on line 3"},
        // Canonically equivalent spellings are one word.
        {"caf\u00E9 ka1\ncafe\u0301 fei1\n", "MandarinCustomLexicon: duplicate word 'cafe\u0301' on line 2"},
        {"行 @", "MandarinCustomLexicon: '行' has a bare '@' token"},
        {"行 @ㄏx", "MandarinCustomLexicon: '行' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {"行 @ㄏ6", "MandarinCustomLexicon: '行' bopomofo token contains char '6' that is not in the v1.1-zh vocab"},
        {"行 hang",
         "MandarinCustomLexicon: '行' has invalid pinyin token 'hang' (expected base+tone-digit, e.g. 'zi4')"},
        {"行 ha-ng2",
         "MandarinCustomLexicon: '行' has invalid pinyin token 'ha-ng2' (expected base+tone-digit, e.g. 'zi4')"},
        {"嗯 ng2", "MandarinCustomLexicon: '嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure([&] { MandarinCustomLexicon::parse(text); }), message);
    }
}

TEST(MandarinCustomLexicon, MapEntriesAreValidatedInSortedOrder) {
    using Texts = std::map<std::string, std::vector<std::string>>;
    // std::map passes the entries sorted by key, so when two words are faulty, 'a' is checked and
    // reported before 'b'.
    const std::vector<std::pair<Texts, std::string>> cases{
        {{{"", {"a1"}}}, "MandarinCustomLexicon: empty word"},
        {{{"好", {}}}, "MandarinCustomLexicon: '好' has no tokens"},
        {{{"好", {"hao3", ""}}}, "MandarinCustomLexicon: '好' has an empty token"},
        {{{"好", {"@ㄏㄠ\t3"}}},
         "MandarinCustomLexicon: '好' bopomofo token contains char '\t' that is not in the v1.1-zh vocab"},
        // Both faulty: the word that sorts first is reported, every time.
        {{{"b", {"x9"}}, {"a", {"@"}}}, "MandarinCustomLexicon: 'a' has a bare '@' token"},
    };
    for (const auto& [entries, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(failure([&] { MandarinCustomLexicon{entries}; }), message);
    }
    // A space is allowed punctuation inside a bopomofo token given through the map.
    const MandarinCustomLexicon spaced(Texts{{"好", {"@ㄏㄠ3 ,"}}});
    EXPECT_EQ(spaced.entries().at("好"), std::vector<Token>{Token::bopomofo("ㄏㄠ3 ,")});
}

TEST(MandarinCustomLexicon, MergedLetsTheOtherWin) {
    const auto mine = MandarinCustomLexicon::parse("重庆 chong2 qing4\n行 xing2\n");
    const auto theirs = MandarinCustomLexicon::parse("行 hang2\n一会儿 yi4 hui4 er5\n");
    // Entries of the argument replace this lexicon's entries for the same word. The result is a
    // new lexicon: mine keeps its maximum key length of 2, while the merged one takes 3 from 一会儿.
    const auto both = mine.merged(theirs);
    EXPECT_EQ(both.count(), 3u);
    EXPECT_EQ(both.entries().at("行"), std::vector<Token>{pinyin("hang", 2)});
    EXPECT_EQ(both.maxKeyCharCount(), 3);
    EXPECT_EQ(mine.maxKeyCharCount(), 2);
    // Merging into an empty lexicon gives one equal to the argument.
    EXPECT_EQ(MandarinCustomLexicon::empty().merged(mine), mine);
}

TEST(MandarinCustomLexicon, LongestMatch) {
    const auto lexicon = MandarinCustomLexicon::parse("长 chang2\n长江大 chang2 jiang1 da4\n江 jiang1\n");
    const std::string text = "长江大桥长江";
    const auto characters = platform::Unicode::characters(text);
    struct Case {
        std::size_t position;
        std::size_t length;
    };
    // Positions and lengths count the characters of 长江大桥长江. At 0 the three-character entry wins
    // over 长. At 4 only 长 matches, since 长江 is no entry. Positions 1 and 5 match 江.
    for (const auto& c : std::vector<Case>{{0, 3}, {4, 1}, {5, 1}, {1, 1}}) {
        const auto match = lexicon.longestMatch(characters, c.position);
        ASSERT_TRUE(match) << c.position;
        EXPECT_EQ(match->length, c.length) << c.position;
    }
    EXPECT_FALSE(lexicon.longestMatch(characters, 2));  // 大 alone is no entry
    // Position 6 is the end of the text and 100 lies beyond it; both give no match rather than an
    // error.
    EXPECT_FALSE(lexicon.longestMatch(characters, 6));
    EXPECT_FALSE(lexicon.longestMatch(characters, 100));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(characters, 0));
    // A decomposed spelling in the text finds the entry.
    const auto accented = MandarinCustomLexicon::parse("caf\u00E9 ka1 fei1\n");
    const std::string decomposed = "cafe\u0301!";
    const auto match = accented.longestMatch(platform::Unicode::characters(decomposed), 0);
    ASSERT_TRUE(match);
    // The decomposed é counts as one character, so café matches with length 4 and the ! is left
    // out.
    EXPECT_EQ(match->length, 4u);
}

TEST(MandarinCustomLexicon, LoadChecksTheFile) {
    sonaric::testing::TemporaryDirectory directory;
    platform::FileIO::writeFile(directory / "good.txt", "重庆 chong2 qing4\n");
    EXPECT_EQ(MandarinCustomLexicon::load(directory / "good.txt").count(), 1u);
    // A file with invalid UTF-8 fails as a whole, with the path in the message, even though its
    // first line is valid.
    platform::FileIO::writeFile(directory / "bad.txt", "重庆 chong2\n\xFF\xFE\n");
    const std::string path = (directory / "bad.txt").string();
    EXPECT_EQ(failure([&] { MandarinCustomLexicon::load(path); }),
              "MandarinCustomLexicon: file is not valid UTF-8 at " + path);
    // A missing file or a directory fails with the platform's own error rather than the lexicon
    // error.
    EXPECT_THROW(MandarinCustomLexicon::load(directory / "missing.txt"), platform::PlatformError);
    EXPECT_THROW(MandarinCustomLexicon::load(directory.path()), platform::PlatformError);
}

}  // namespace
