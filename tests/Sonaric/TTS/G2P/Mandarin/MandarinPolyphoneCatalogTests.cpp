// The polyphone catalogue (POLYPHONIC_CHARS.txt) and the BERT tokenizer (vocab.txt) of the g2pW
// model: parsing, label order, lookups under canonical equivalence, tone-digit form, encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "tests/Sonaric/TTS/G2P/Mandarin/MandarinTestAssets.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace mandarin_catalog_tests {

using sonaric::MandarinBertTokenizer;
using sonaric::MandarinPolyphoneCatalog;
using sonaric::testing::TemporaryDirectory;

// Constructs a catalogue from text that should be malformed and returns the LoadError message,
// also checking that errorDescription is that message behind the fixed file prefix. If nothing
// throws it returns "(no error)", so the caller's comparison fails with a readable value.
std::string malformedMessage(const std::string& text) {
    try {
        MandarinPolyphoneCatalog catalog(text);
    } catch (const MandarinPolyphoneCatalog::LoadError& error) {
        EXPECT_EQ(error.errorDescription(), "POLYPHONIC_CHARS.txt parse error: " + error.message());
        return error.message();
    }
    return "(no error)";
}

// Labels come out sorted by code point with each label once. A character's candidates are indices
// into that sorted list, kept in the order the character's lines appear in the file.
TEST(MandarinPolyphoneCatalog, LabelsSortByCodePointAndCandidatesKeepFileOrder) {
    const MandarinPolyphoneCatalog catalog(mandarintest::tinyCatalogText());
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"\u884c", "\u957f", "\u4e86"}));
    // ㄌ (U+310C) < ㄏ (U+310F) < ㄒ (U+3112) < ㄓ < ㄔ: byte order of UTF-8 is code-point order.
    EXPECT_EQ(catalog.labels(),
              (std::vector<std::string>{"\u310c\u311c\u02d9", "\u310c\u3127\u3120\u02c7", "\u310f\u3124\u02ca",
                                        "\u3112\u3127\u3125\u02ca", "\u3113\u3124\u02c7", "\u3114\u3124\u02ca"}));
    // 行 ㄒㄧㄥˊ came first in the file although its label sorts after ㄏㄤˊ.
    ASSERT_NE(catalog.candidates("\u884c"), nullptr);
    // 2 and 3 are positions in the sorted labels above, not line numbers.
    EXPECT_EQ(*catalog.candidates("\u884c"), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(*catalog.candidates("\u957f"), (std::vector<std::int64_t>{4, 5}));
    // charIndex gives a character's position in chars. A character absent from the catalogue gets
    // a null candidates pointer, not an empty list.
    EXPECT_EQ(catalog.charIndex().at("\u4e86"), 2);
    EXPECT_EQ(catalog.candidates("\u4e2d"), nullptr);
    EXPECT_EQ(catalog.bopomofo(3), "\u3112\u3127\u3125\u02ca");
    // The digit form drops the final tone mark and appends its number, here the rising mark giving
    // 2.
    EXPECT_EQ(catalog.bopomofoDigitForm(3),
              "\u3112\u3127\u3125"
              "2");
    // Indices below 0 or equal to the label count of 6 give nullopt rather than throwing.
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(6), std::nullopt);
    EXPECT_EQ(catalog.bopomofoDigitForm(6), std::nullopt);
}

// Tabs and runs of spaces both separate columns, and LF, CRLF, a stray CR and blank lines all end
// lines alike. Ideographic spaces around a line are trimmed. Every text here must give the same
// two labels and candidates.
TEST(MandarinPolyphoneCatalog, SeparatorsLineEndsAndRepeatsParseAlike) {
    const std::vector<std::string> texts{
        "\u884c\t\u310f\u3124\u02ca\n\u884c\t\u3112\u3127\u3125\u02ca\n",
        "\u884c\t\u310f\u3124\u02ca\r\n\u884c\t\u3112\u3127\u3125\u02ca\r\n",
        "\u884c   \u310f\u3124\u02ca\r\r\n\n\u884c \t \u3112\u3127\u3125\u02ca  \n",
        "  \u884c\t\u310f\u3124\u02ca\n\u3000\u884c\t\u3112\u3127\u3125\u02ca\u3000\n\u884c\t\u310f\u3124\u02ca\n",
    };
    for (const auto& text : texts) {
        const MandarinPolyphoneCatalog catalog(text);
        EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"\u310f\u3124\u02ca", "\u3112\u3127\u3125\u02ca"}));
        ASSERT_NE(catalog.candidates("\u884c"), nullptr);
        // A repeated line adds nothing.
        EXPECT_EQ(*catalog.candidates("\u884c"), (std::vector<std::int64_t>{0, 1})) << text;
    }
    // Lines starting with # and lines holding only whitespace are skipped, so a file of nothing
    // else yields an empty catalogue rather than an error.
    const MandarinPolyphoneCatalog comments("# only comments\n\n   \n#\u884c\tx\n");
    EXPECT_TRUE(comments.chars().empty());
    EXPECT_TRUE(comments.labels().empty());
}

TEST(MandarinPolyphoneCatalog, CharactersAndLabelsCompareUnderCanonicalEquivalence) {
    // "e\u0301" is one character; its composed form finds it, and both spellings of a label are one label.
    const MandarinPolyphoneCatalog catalog("e\u0301\ta\u0301\n\u00e9\t\u00e1\n");
    // The decomposed and precomposed lines spell the same character and label, so they merge into
    // one character with one candidate, and the label is stored composed.
    EXPECT_EQ(catalog.chars().size(), 1u);
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"\u00e1"}));
    ASSERT_NE(catalog.candidates("\u00e9"), nullptr);
    EXPECT_EQ(catalog.candidates("e\u0301")->size(), 1u);
}

TEST(MandarinPolyphoneCatalog, MalformedLinesNameWhatIsWrong) {
    // Each message quotes what was wrong. Here column 1 holds two letters, while a line with no
    // separator is quoted whole.
    EXPECT_EQ(malformedMessage("\u884c\t\u310f\u3124\u02ca\nab \u311a\n"),
              "expected single hanzi in column 1, got 'ab'");
    EXPECT_EQ(malformedMessage("\u4e2d\n"), "expected '<hanzi><sep><bopomofo>', got '\u4e2d'");
    // An ideographic space does not separate columns.
    EXPECT_EQ(malformedMessage("\u4e2d\u3000\u3113\n"), "expected '<hanzi><sep><bopomofo>', got '\u4e2d\u3000\u3113'");
}

// Only the last character is checked for a tone mark. A known mark there is replaced by its digit,
// and a label without one gets 1. A mark elsewhere stays in place with 1 appended, and the empty
// label stays empty.
TEST(MandarinPolyphoneCatalog, ToneDigitFormLooksAtTheLastCharacterOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\u3113\u3128\u3125\u02cb",
         "\u3113\u3128\u3125"
         "4"},
        {"\u3107\u311a",
         "\u3107\u311a"
         "1"},
        {"\u3109\u311c\u02d9",
         "\u3109\u311c"
         "5"},
        {"\u3109\u311c\u02ca",
         "\u3109\u311c"
         "2"},
        {"\u3109\u311c\u02c7",
         "\u3109\u311c"
         "3"},
        {"\u02d9\u3109\u311c",
         "\u02d9\u3109\u311c"
         "1"},
        {"", ""},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(label), expected);
}

// load reads the file from disk. Bytes that are not valid UTF-8, and a missing file, both surface
// as platform::PlatformError rather than a LoadError.
TEST(MandarinPolyphoneCatalog, LoadReadsUtf8AndPassesReadErrorsOn) {
    TemporaryDirectory directory;
    mandarintest::writeBytes(directory.path() / "POLYPHONIC_CHARS.txt", mandarintest::tinyCatalogText());
    EXPECT_EQ(MandarinPolyphoneCatalog::load(directory.path() / "POLYPHONIC_CHARS.txt").labels().size(), 6u);
    mandarintest::writeBytes(directory.path() / "bad.txt", "\xff\xfe\n");
    EXPECT_THROW(MandarinPolyphoneCatalog::load(directory.path() / "bad.txt"), platform::PlatformError);
    EXPECT_THROW(MandarinPolyphoneCatalog::load(directory.path() / "missing.txt"), platform::PlatformError);
}

// ---- Tokenizer

MandarinBertTokenizer::LoadError tokenizerError(const std::string& vocabText) {
    // Writes the text as vocab.txt in a temporary folder and returns the LoadError that load
    // throws. If nothing throws, it records a test failure and throws runtime_error, so the caller
    // never receives a made-up error.
    TemporaryDirectory directory;
    mandarintest::writeBytes(directory.path() / "vocab.txt", vocabText);
    try {
        MandarinBertTokenizer::load(directory.path() / "vocab.txt");
    } catch (const MandarinBertTokenizer::LoadError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

// Each line's zero-based number is its id, and the LF and CRLF files load to the same map. The
// final line feed adds no empty token: "" takes id 5 from the blank line, not 8.
TEST(MandarinBertTokenizer, LoadsLineNumbersAsIdsWithCrLfAndAFinalLineFeed) {
    TemporaryDirectory directory;
    mandarintest::writeBytes(directory.path() / "lf.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n\u884c\n\n\u884c\nx\n");
    mandarintest::writeBytes(directory.path() / "crlf.txt",
                             "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n\u884c\r\n\r\n\u884c\r\nx\r\n");
    const auto lf = MandarinBertTokenizer::load(directory.path() / "lf.txt");
    const auto crlf = MandarinBertTokenizer::load(directory.path() / "crlf.txt");
    EXPECT_EQ(lf.vocab(), crlf.vocab());
    EXPECT_EQ(lf.padId(), 0);
    EXPECT_EQ(lf.unkId(), 1);
    EXPECT_EQ(lf.clsId(), 2);
    EXPECT_EQ(lf.sepId(), 3);
    // A token on two lines keeps its last; an empty line before the end is the empty token.
    EXPECT_EQ(lf.vocab().at("\u884c"), 6);
    EXPECT_EQ(lf.vocab().at(""), 5);
    EXPECT_EQ(lf.vocab().at("x"), 7);
    // Eight lines give seven entries, because the repeated token keeps only its later id.
    EXPECT_EQ(lf.vocab().size(), 7u);
    EXPECT_EQ(MandarinBertTokenizer::defaultMaxLength, 512);
}

// An empty file is reported with its path. A vocab missing special tokens names just one of them,
// [SEP] here, although [PAD] is absent too.
TEST(MandarinBertTokenizer, LoadFailuresNameTheFileOrTheFirstMissingToken) {
    const auto empty = tokenizerError("");
    EXPECT_EQ(empty.errorCase(), MandarinBertTokenizer::LoadError::Case::emptyVocab);
    EXPECT_TRUE(empty.errorDescription().starts_with("BERT vocab at "));
    EXPECT_TRUE(empty.errorDescription().ends_with("vocab.txt is empty"));
    const auto missing = tokenizerError("[CLS]\n[UNK]\n");
    EXPECT_EQ(missing.errorDescription(), "BERT vocab is missing required special token '[SEP]'");
    EXPECT_EQ(missing.describing(), "missingSpecialToken(\"[SEP]\")");
}

TEST(MandarinBertTokenizer, EncodesClsCharactersSepAndPadding) {
    // The tokenizer is built straight from a map, so ids need not be contiguous. A character not
    // in the map takes the [UNK] id 1.
    const MandarinBertTokenizer tokenizer(
        {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"a", 10}, {"b", 11}, {"e\u0301", 12}});
    // With length 8 and three characters: [CLS] 2, a 10, b 11, unknown c 1, [SEP] 3, then three
    // pads of 0. The mask is 1 over the five real slots. tokenPositionForChar is 1 to 3 because
    // [CLS] holds slot 0.
    const auto three = tokenizer.encode({"a", "b", "c"}, 8);
    EXPECT_EQ(three.inputIds, (std::vector<std::int32_t>{2, 10, 11, 1, 3, 0, 0, 0}));
    EXPECT_EQ(three.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(three.tokenTypeIds, std::vector<std::int32_t>(8, 0));
    EXPECT_EQ(three.tokenPositionForChar, (std::vector<std::int64_t>{1, 2, 3}));
    // Whole characters, exactly: no case folding, a cluster of two scalars is one token.
    const auto exact = tokenizer.encode({"A", "e\u0301"}, 4);
    EXPECT_EQ(exact.inputIds, (std::vector<std::int32_t>{2, 1, 12, 3}));

    // 600 characters: [CLS], the first 510, [SEP].
    const std::vector<std::string_view> long600(600, "a");
    const auto truncated = tokenizer.encode(long600, 512);
    ASSERT_EQ(truncated.inputIds.size(), 512u);
    EXPECT_EQ(truncated.inputIds.front(), 2);
    EXPECT_EQ(truncated.inputIds[510], 10);
    EXPECT_EQ(truncated.inputIds.back(), 3);
    EXPECT_EQ(truncated.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(truncated.attentionMask, std::vector<std::int32_t>(512, 1));
    // No characters with length 2 gives just [CLS] and [SEP]. Length 1 cannot hold both, so encode
    // throws invalid_argument.
    EXPECT_EQ(tokenizer.encode({}, 2).inputIds, (std::vector<std::int32_t>{2, 3}));
    EXPECT_THROW(tokenizer.encode({"a"}, 1), std::invalid_argument);
}

}  // namespace mandarin_catalog_tests
