/*
 * Pins the output of the JapaneseCutlet helpers string by string: width normalisation, text
 * preparation, number reading, kana to phonemes, grouping words into tokens and tidying spaces
 * around ʔ. Table tests stream each input into the failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "Sonaric/TTS/G2P/Japanese/JapaneseCutlet.hpp"

namespace sonaric::japanese_cutlet_tests {
namespace {

using Word = JapaneseCutlet::Word;
using Token = JapaneseCutlet::Token;

struct Pair {
    const char* input;
    const char* expected;
};

// Half-width katakana become full-width, with ﾞ or ﾟ folded into one voiced kana. The full-width
// tilde becomes 〜 only when a digit, ASCII or full-width, follows it.
TEST(JapaneseCutletTest, WidthNormalisation) {
    const Pair cases[] = {
        {"ｶﾞｯｺｳ", "ガッコウ"}, {"3～5", "3〜5"},   {"～a", "～a"},   {"～", "～"},
        {"ｱ漢ｲ", "ア漢イ"},    {"ﾊﾟﾝ｡", "パン。"}, {"～５", "〜５"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeJapaneseWidth(c.input), c.expected) << c.input;
}

// Each digit run is read in kana after a space, and 〜 before a number becomes から. "1.5" is read as
// two separate numbers.
TEST(JapaneseCutletTest, PrepareText) {
    const Pair cases[] = {
        {"3〜5個", " さんから ご個"},
        {"１２円", " じゅうに円"},
        {"〜5", "から ご"},
        {"5〜", " ご〜"},
        {"ㇰㇷ", "クフ"},
        {"a1b22", "a いちb にじゅうに"},
        {"1.5", " いち. ご"},
        {"12\r\n3", " じゅうに\r\n さん"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JapaneseCutlet::prepareText(c.input), c.expected) << c.input;
}

// Leading zeros and commas are skipped. A ten-digit run is read digit by digit, while nine digits
// still read as one number.
TEST(JapaneseCutletTest, ReadNumber) {
    const Pair cases[] = {
        {"0", "ゼロ"},
        {"007", "なな"},
        {"10", "じゅう"},
        {"11", "じゅういち"},
        {"20", "にじゅう"},
        {"300", "さんびゃく"},
        {"305", "さんびゃくご"},
        {"610", "ろっぴゃくじゅう"},
        {"1000", "せん"},
        {"3000", "さんぜん"},
        {"8001", "はっせんいち"},
        {"2020", "にせんにじゅう"},
        {"11000", "いちまんいっせん"},
        {"12345", "いちまんにせんさんびゃくよんじゅうご"},
        {"10000000", "いっせんまん"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        {"1,000", "せん"},
        {",", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JapaneseCutlet::readNumber(c.input), c.expected) << c.input;
}

TEST(JapaneseCutletTest, TablesAndHiragana) {
    EXPECT_EQ(JapaneseCutlet::kanaPhonemeTable().size(), 189u);
    // ー, ヽ and ヷ pass through unchanged, while ヴ, ヵ and ヶ are mapped to hiragana.
    EXPECT_EQ(JapaneseCutlet::toHiragana("コーヒーヴァヵヶヽヷ"), "こーひーゔぁゕゖヽヷ");
    EXPECT_EQ(JapaneseCutlet::toHiragana("ァ"), "ぁ");
}

std::string kana(const char* hira) {
    return JapaneseCutlet::wordPhonemes(Word{"語", hira, 6});
}

// ん becomes m before p, ŋ before k, ɲ before ɲ, n before t, and ɴ at the end. ゝ repeats the
// previous kana, so こゝろ is kokoɾo, and it yields nothing at the start.
TEST(JapaneseCutletTest, KanaInContext) {
    const Pair cases[] = {
        {"きゃく", "kʲakɯ"},
        {"さんぽ", "sampo"},
        {"ほんや", "hoɴja"},
        {"がっこう", "ɡaʔkoɯ"},
        {"こーひー", "koːçiː"},
        {"いすゞ", "isɨzɨ"},
        {"こゝろ", "kokoɾo"},
        {"ゝあ", "a"},
        {"ゞ", ""},
        {"てぁ", "ta"},
        {"かんき", "kaŋkʲi"},
        {"ほんにゃ", "hoɲɲa"},
        {"しんぶん", "ɕimbɯɴ"},
        {"ぁ", ""},
        {"っ", "ʔ"},
        {"ん", "ɴ"},
        {"あゞ", "a"},
        {"々", ""},
        {"ほんと", "honto"},
        {"ふぁん", "ɸaɴ"},
    };
    for (const auto& c : cases) EXPECT_EQ(kana(c.input), c.expected) << c.input;
}

TEST(JapaneseCutletTest, WordPhonemesByCategory) {
    EXPECT_EQ(JapaneseCutlet::wordPhonemes({"OK", "", 2}), "OK");
    EXPECT_EQ(JapaneseCutlet::wordPhonemes({",", "", 3}), ",");
    EXPECT_EQ(JapaneseCutlet::wordPhonemes({"", "", 2}), "");
    EXPECT_EQ(JapaneseCutlet::wordPhonemes({"「※」", "", 3}), "“※”");
    EXPECT_EQ(JapaneseCutlet::wordPhonemes({"漢", "かん", 2}), "");
}

// Words whose joined surfaces are in the given set become one token, so 日本 reads ɲihoɴ only when
// it is listed. 「」 become curly quotes and ・ becomes a space token.
TEST(JapaneseCutletTest, GroupingMergesDictionaryWordsAndSpacesBrackets) {
    const std::vector<Word> words{
        {"日", "に", 6}, {"本", "ほん", 6}, {"「", "「", 3}, {"語", "ご", 6}, {"」", "」", 3}, {"・", "・", 3},
    };
    EXPECT_EQ(JapaneseCutlet::groupWords(words, {"日本"}),
              (std::vector<Token>{{"ɲihoɴ", true}, {"“", false}, {"ɡo", false}, {"”", true}, {" ", false}}));
    EXPECT_EQ(JapaneseCutlet::groupWords(words, {}).front(), (Token{"ɲi", true}));
    // A merged word is read as one: ん before ご.
    EXPECT_EQ(JapaneseCutlet::groupWords({{"本", "ほん", 6}, {"語", "ご", 6}}, {"本語"}),
              (std::vector<Token>{{"hoŋɡo", true}}));
    // っ left in phonemes is removed after grouping.
    EXPECT_EQ(JapaneseCutlet::groupWords({{"っ", "", 3}}, {}), (std::vector<Token>{{"", true}}));
    EXPECT_TRUE(JapaneseCutlet::groupWords({}, {}).empty());
}

// A space next to ʔ is dropped when it falls between letters or at the end. It is kept after
// punctuation, before an opening quote, or at the very start.
TEST(JapaneseCutletTest, GlottalSpaces) {
    const Pair cases[] = {
        {"a ʔka", "aʔka"},    {". ʔka", ". ʔka"},     {"aʔ ka", "aʔka"}, {"aʔ “ka", "aʔ “ka"},
        {"aʔ «ka", "aʔ «ka"}, {"aʔ \"ka", "aʔ \"ka"}, {" ʔa", " ʔa"},    {"aʔ ", "aʔ"},
        {"a b", "a b"},       {"” ʔ", "” ʔ"},         {"» ʔa", "» ʔa"},
    };
    for (const auto& c : cases) EXPECT_EQ(JapaneseCutlet::tidyGlottalSpaces(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace sonaric::japanese_cutlet_tests
