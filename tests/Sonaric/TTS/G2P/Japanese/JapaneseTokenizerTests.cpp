#include <gtest/gtest.h>

#include "JapaneseTestDictionary.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseTokenizer.hpp"

namespace sonaric::japanese_tokenizer_tests {
namespace {

using Word = JapaneseTokenizer::Word;
using testing::TemporaryDirectory;

JapaneseTokenizer tinyTokenizer() {
    return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(testing::tinyDictionary()));
}

std::vector<std::string> surfaces(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.surface);
    return out;
}

TEST(JapaneseTokenizerTest, EmptyAndWhitespaceOnlyTextGiveNoWords) {
    const auto tokenizer = tinyTokenizer();
    EXPECT_TRUE(tokenizer.tokenize("").empty());
    EXPECT_TRUE(tokenizer.tokenize("   ").empty());
    EXPECT_TRUE(tokenizer.tokenize("\u3000\n").empty());
}

TEST(JapaneseTokenizerTest, DictionaryWordsOnTheLeastCostPath) {
    const auto tokenizer = tinyTokenizer();
    const auto words = tokenizer.tokenize("日本語です");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (Word{"日本語", "ニホンゴ", "にほんご", 2, false}));
    EXPECT_EQ(words[1], (Word{"です", "デス", "です", 6, false}));
    // A "*" field reads as empty.
    EXPECT_EQ(tokenizer.tokenize("語"), (std::vector<Word>{{"語", "", "ご", 2, false}}));
}

TEST(JapaneseTokenizerTest, WhitespaceIsTransparent) {
    const auto tokenizer = tinyTokenizer();
    EXPECT_EQ(tokenizer.tokenize(" 日本語 です "), tokenizer.tokenize("日本語です"));
    EXPECT_EQ(surfaces(tokenizer.tokenize("日本 語")), (std::vector<std::string>{"日本", "語"}));
}

TEST(JapaneseTokenizerTest, TiesKeepTheFirstAppended) {
    const JapaneseMecabDictionary dict(testing::tinyDictionary());
    const auto tokenizer = tinyTokenizer();
    const auto entries = dict.system().exactLookup("本当");
    ASSERT_EQ(entries.size(), 2u);
    const auto words = tokenizer.tokenize("本当");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].pron, dict.system().features(entries[0].featureOffset)[1]);
}

// Words ending at the text's end, in the order they are appended: 日本語 (right context 1, path
// cost 100), 本語 (context 2, cost 10), 語 (context 1, cost 10). 本語 and 語 tie; 本語 came first and
// wins, even though 語, cheaper than 日本語 of its own context, makes that one useless.
TEST(JapaneseTokenizerTest, TiesKeepTheFirstAppendedAcrossRightContexts) {
    TemporaryDirectory dir;
    const auto path =
        testing::compileDictionary(dir.path(),
                                   "日,0,0,0,名詞,*,*\n日本,0,0,0,名詞,*,*\n語,0,1,10,名詞,*,*\n"
                                   "本語,0,2,10,名詞,*,*\n日本語,0,1,100,名詞,*,*\n",
                                   "3 3\n0 0 0\n0 1 0\n0 2 0\n1 0 0\n1 1 0\n1 2 0\n2 0 0\n2 1 0\n2 2 0\n");
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(path));
    EXPECT_EQ(surfaces(tokenizer.tokenize("日本語")), (std::vector<std::string>{"日", "本語"}));
}

TEST(JapaneseTokenizerTest, UnknownWordsByCategory) {
    const auto tokenizer = tinyTokenizer();
    // Katakana groups (length 0) but does not invoke: where the dictionary has カ no unknown word
    // starts, so the run after it becomes one unknown word.
    EXPECT_EQ(tokenizer.tokenize("カタカナ"),
              (std::vector<Word>{{"カ", "カ", "か", 7, false}, {"タカナ", "", "", 7, true}}));
    EXPECT_EQ(tokenizer.tokenize("タカ"), (std::vector<Word>{{"タカ", "", "", 7, true}}));
    // Alphabet invokes: the grouped unknown run beats the costly dictionary word.
    EXPECT_EQ(tokenizer.tokenize("abc"), (std::vector<Word>{{"abc", "", "", 5, true}}));
    EXPECT_EQ(tokenizer.tokenize("ab"), (std::vector<Word>{{"ab", "", "", 5, true}}));
    // Hiragana groups with length 2: the whole run is one candidate.
    EXPECT_EQ(tokenizer.tokenize("あいう"), (std::vector<Word>{{"あいう", "", "", 6, true}}));
    // Kanji outside the dictionary: no group, length 2. 山+川林 and 山川+林 cost the same; the end
    // node appended first (川林, from the earlier position) wins the tie.
    EXPECT_EQ(surfaces(tokenizer.tokenize("山川林")), (std::vector<std::string>{"山", "川林"}));
    // A character without a range of its own is DEFAULT.
    EXPECT_EQ(tokenizer.tokenize("é"), (std::vector<Word>{{"é", "", "", 0, true}}));
}

void patchCharEntry(const std::filesystem::path& charBin, std::uint32_t codePoint, std::uint32_t word) {
    auto bytes = testing::readFile(charBin);
    std::uint32_t n = bytes[0] | bytes[1] << 8;
    const std::size_t at = 4 + 32 * n + 4 * codePoint;
    for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(word >> (8 * i));
    testing::writeFile(charBin, bytes);
}

TEST(JapaneseTokenizerTest, CategoryWithoutNameUsesDefault) {
    TemporaryDirectory dir;
    testing::copyTinyDictionary(dir.path());
    // é: default category 20 (no such name), invoke set.
    patchCharEntry(dir / "char.bin", 0xE9, (20u << 18) | (1u << 31));
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(dir.path()));
    EXPECT_EQ(tokenizer.tokenize("éé"), (std::vector<Word>{{"é", "", "", 20, true}, {"é", "", "", 20, true}}));
}

TEST(JapaneseTokenizerTest, UnreachableEndGivesNoWords) {
    TemporaryDirectory dir;
    testing::copyTinyDictionary(dir.path());
    // Rename category SYMBOL so that the unknown dictionary has no entries for it.
    auto bytes = testing::readFile(dir / "char.bin");
    bytes[4 + 32 * 3 + 5] = 'Z';
    testing::writeFile(dir / "char.bin", bytes);
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(dir.path()));
    EXPECT_TRUE(tokenizer.tokenize("日本。").empty());
    EXPECT_TRUE(tokenizer.tokenize("。日本").empty());
    EXPECT_EQ(tokenizer.tokenize("日本").size(), 1u);
}

TEST(JapaneseTokenizerTest, InvalidUtf8IsRepairedInSurfaces) {
    const auto tokenizer = tinyTokenizer();
    const auto words = tokenizer.tokenize(std::string("日本\xFF"));
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front().surface, "日本");
    EXPECT_EQ(words.back().surface, "\uFFFD");
}

}  // namespace
}  // namespace sonaric::japanese_tokenizer_tests
