/*
 * Checks the MeCab dictionary reader against the tiny compiled dictionary and against byte-patched
 * copies of its files. putU32 patches lexicon headers at offsets 4 (version), 12 (token count), 16
 * and 20 (context counts) and 24, 28 and 32 (section sizes). char.bin and matrix.bin are built by
 * hand. loadFailure turns each expected modelNotLoaded error into its message so the exact wording
 * can be compared.
 */
#include <gtest/gtest.h>

#include "JapaneseTestDictionary.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseMecabDictionary.hpp"

namespace sonaric::japanese_dictionary_tests {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

using Bytes = std::vector<std::uint8_t>;

// Writes v little-endian into the four bytes at `at`; b must already be long enough to hold them.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// The message of the modelNotLoaded error `body` throws.
template <typename F>
std::string loadFailure(F&& body) {
    try {
        body();
    } catch (const KokoroAneError& e) {
        EXPECT_EQ(e.errorCase(), KokoroAneError::Case::modelNotLoaded);
        return e.texts().at(0);
    }
    // Returned when body throws nothing, so a missed failure fails the message comparison instead
    // of passing.
    return "(no error)";
}

// lookup(text, end, start) returns each stored word that begins at byte start and ends by byte
// end, shortest first. Every kanji and kana here is three UTF-8 bytes, so 日本 is 6 bytes and 日本語 is
// 9.
TEST(JapaneseMecabDictionaryTest, PrefixSearchFindsStoredWordsShortestFirst) {
    const JapaneseMecabDictionary dict(testing::tinyDictionary());
    // Both context counts come from the "3 3" first line of the matrix definition.
    EXPECT_EQ(dict.leftSize(), 3);
    EXPECT_EQ(dict.rightSize(), 3);
    const std::string text = "日本語です";
    const auto entries = dict.system().lookup(text, text.size(), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].byteLength, 6);
    EXPECT_EQ(entries[0].cost, 100);
    EXPECT_EQ(entries[1].byteLength, 9);
    EXPECT_EQ(entries[1].cost, 150);
    EXPECT_EQ(entries[1].leftID, 1);
    EXPECT_EQ(dict.system().features(entries[0].featureOffset),
              (std::array<std::string, 3>{"名詞", "ニッポン", "にほん"}));
    // The end bound cuts the search; a start inside the text searches from there.
    EXPECT_EQ(dict.system().lookup(text, 6, 0).size(), 1u);
    const auto desu = dict.system().lookup(text, text.size(), 9);
    ASSERT_EQ(desu.size(), 1u);
    EXPECT_EQ(dict.system().features(desu[0].featureOffset)[1], "デス");
    ASSERT_EQ(dict.system().lookup(text, text.size(), 3).size(), 1u);  // 本
    EXPECT_EQ(dict.system().lookup(text, text.size(), 3)[0].byteLength, 3);
    // Byte 12 is す, where no stored word begins.
    EXPECT_TRUE(dict.system().lookup(text, text.size(), 12).empty());
    EXPECT_TRUE(dict.system().lookup(text, text.size(), text.size()).empty());
}

// exactLookup matches whole keys only and returns every homograph, so 本当 gives two entries. The
// unknown lexicon is keyed by category name, and KANJI's cost and left id come from unk.def.
TEST(JapaneseMecabDictionaryTest, ExactLookupAndFeatureFields) {
    const JapaneseMecabDictionary dict(testing::tinyDictionary());
    EXPECT_EQ(dict.system().exactLookup("日本").size(), 1u);
    EXPECT_TRUE(dict.system().exactLookup("日").empty());
    EXPECT_EQ(dict.system().exactLookup("本当").size(), 2u);
    const auto kanji = dict.unknown().exactLookup("KANJI");
    ASSERT_EQ(kanji.size(), 1u);
    EXPECT_EQ(kanji[0].cost, 3000);
    EXPECT_EQ(kanji[0].leftID, 1);
    EXPECT_TRUE(dict.unknown().exactLookup("KANJ").empty());
    using Fields = std::array<std::string, 3>;
    // features gives the first three columns after the cost, turning "*" and missing columns into
    // empty strings and dropping a fourth column. An offset at or past the features section, or a
    // negative one, gives three empty fields.
    EXPECT_EQ(dict.system().features(dict.system().exactLookup("甲")[0].featureOffset), (Fields{"A", "", "B"}));
    EXPECT_EQ(dict.system().features(dict.system().exactLookup("乙")[0].featureOffset), (Fields{"A", "", ""}));
    EXPECT_EQ(dict.system().features(dict.system().exactLookup("語")[0].featureOffset), (Fields{"名詞", "", "ご"}));
    EXPECT_EQ(dict.system().features(dict.system().featuresLength()), (Fields{"", "", ""}));
    EXPECT_EQ(dict.system().features(-1), (Fields{"", "", ""}));
}

TEST(JapaneseMecabDictionaryTest, CharacterRecords) {
    const JapaneseMecabDictionary dict(testing::tinyDictionary());
    EXPECT_EQ(dict.categoryNames(), (std::vector<std::string>{"DEFAULT", "SPACE", "KANJI", "SYMBOL", "NUMERIC", "ALPHA",
                                                              "HIRAGANA", "KATAKANA"}));
    // A four-byte category count comes first, then a 32-byte name for each of the 8 categories: 4
    // + 256 = 260.
    EXPECT_EQ(dict.charMapOffset(), 4 + 32 * 8);
    // The record for 日 comes from "KANJI 0 0 2": no invoke, no group, length 2, and only bit 2 of
    // the mask set.
    const auto kanji = dict.characterInfo(U'日');
    EXPECT_EQ(kanji.defaultCategory, 2u);
    EXPECT_EQ(kanji.categoryMask, 1u << 2);
    EXPECT_EQ(kanji.length, 2u);
    EXPECT_FALSE(kanji.group);
    EXPECT_FALSE(kanji.invoke);
    const auto alpha = dict.characterInfo(U'a');
    EXPECT_EQ(alpha.defaultCategory, 5u);
    EXPECT_TRUE(alpha.group);
    EXPECT_TRUE(alpha.invoke);
    // Code points above the table, such as U+1F600 and U+FFFF, fall back to the record of code
    // point 0.
    EXPECT_EQ(dict.characterInfo(0x1F600), dict.characterInfo(0));
    EXPECT_EQ(dict.characterInfo(0xFFFF), dict.characterInfo(0));
    // U+FFFE is the table's last entry: read from the last four bytes of char.bin.
    const Bytes charBin = readFile(testing::tinyDictionary() / "char.bin");
    const std::uint32_t last =
        std::uint32_t(charBin[charBin.size() - 4]) | std::uint32_t(charBin[charBin.size() - 3]) << 8 |
        std::uint32_t(charBin[charBin.size() - 2]) << 16 | std::uint32_t(charBin[charBin.size() - 1]) << 24;
    // Each record keeps the category mask in its low 18 bits and the default category in the 8
    // bits above them.
    EXPECT_EQ(dict.characterInfo(0xFFFE).categoryMask, last & 0x3FFFF);
    EXPECT_EQ(dict.characterInfo(0xFFFE).defaultCategory, (last >> 18) & 0xFF);
}

// Each broken copy must fail with the same message through the constructor and through
// validateAsset, and that message names the file it was given.
TEST(JapaneseMecabDictionaryTest, BrokenLexiconsAreReportedByName) {
    TemporaryDirectory dir;
    const Bytes good = readFile(testing::tinyDictionary() / "sys.dic");
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    std::vector<Case> cases;
    // One byte short of the 72 bytes that come before the first trie unit in
    // TrieWalkStaysInsideTheArray.
    cases.push_back({"71 bytes", Bytes(good.begin(), good.begin() + 71), "MeCab dictionary sys.dic is truncated"});
    Bytes version = good;
    putU32(version, 4, 101);
    cases.push_back({"version", version, "MeCab dictionary sys.dic has version 101, expected 102"});
    Bytes dsize = good;
    putU32(dsize, 24, 12);
    cases.push_back({"dsize 12", dsize, "MeCab dictionary sys.dic has an empty section"});
    Bytes tokens = good;
    putU32(tokens, 12, 0);
    cases.push_back({"token count 0", tokens, "MeCab dictionary sys.dic has an empty section"});
    Bytes longer = good;
    longer.push_back(0);
    // A lexicon must be exactly the size its header adds up to, so one extra byte is refused and
    // both sizes appear in the message.
    cases.push_back({"one byte too long", longer,
                     "MeCab dictionary sys.dic is " + std::to_string(good.size() + 1) + " bytes, header implies " +
                         std::to_string(good.size())});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::copyTinyDictionary(dir.path());
        writeFile(dir / "sys.dic", c.bytes);
        EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary{dir.path()}; }), c.message);
        EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("sys.dic", dir / "sys.dic"); }), c.message);
        // The message names the file's own last path component.
        writeFile(dir / "other.dic", c.bytes);
        std::string renamed = c.message;
        // 7 is the length of "sys.dic", the part the other name replaces.
        renamed.replace(renamed.find("sys.dic"), 7, "other.dic");
        EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::Lexicon{dir / "other.dic"}; }), renamed);
    }
    testing::copyTinyDictionary(dir.path());
    writeFile(dir / "unk.dic", Bytes(10));
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary{dir.path()}; }), "MeCab dictionary unk.dic is truncated");
}

// char.bin must be 4 + 32 × categories + 65535 × 4 bytes, one record for each code point up to
// U+FFFE. Ten categories give 4 + 320 + 262140 = 262464, so one byte more or less is refused. 4 +
// 262144 bytes with 0 categories is four bytes too many.
TEST(JapaneseMecabDictionaryTest, BrokenCharBinAndMatrix) {
    TemporaryDirectory dir;
    Bytes charBin(262464);
    putU32(charBin, 0, 10);
    writeFile(dir / "c", charBin);
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset("char.bin", dir / "c"));
    charBin.push_back(0);
    writeFile(dir / "c", charBin);
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("char.bin", dir / "c"); }),
              "MeCab char.bin is 262465 bytes with 10 categories");
    charBin.resize(262463);
    writeFile(dir / "c", charBin);
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("char.bin", dir / "c"); }),
              "MeCab char.bin is 262463 bytes with 10 categories");
    writeFile(dir / "c", Bytes(3));
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("char.bin", dir / "c"); }),
              "MeCab char.bin is truncated");
    writeFile(dir / "c", Bytes(262144 + 4));
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("char.bin", dir / "c"); }),
              "MeCab char.bin is 262148 bytes with 0 categories");

    // matrix.bin holds a two-byte left count and a two-byte right count, then left × right
    // two-byte costs: 2 × 3 gives 4 + 12 = 16 bytes.
    Bytes matrix(16);
    matrix[0] = 2;
    matrix[2] = 3;
    writeFile(dir / "m", matrix);
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset("matrix.bin", dir / "m"));
    matrix.push_back(0);
    writeFile(dir / "m", matrix);
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("matrix.bin", dir / "m"); }),
              "MeCab matrix.bin is 17 bytes for 2\u00D73 contexts");
    writeFile(dir / "m", Bytes(3));
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("matrix.bin", dir / "m"); }),
              "MeCab matrix.bin is truncated");

    // A valid matrix whose context counts differ from the lexicons'.
    testing::copyTinyDictionary(dir / "d");
    // Back to the valid 2 × 3 matrix, which passes on its own but not beside lexicons that declare
    // 3 × 3.
    matrix.resize(16);
    writeFile(dir / "d" / "matrix.bin", matrix);
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary{dir / "d"}; }),
              "MeCab dictionary contexts 3\u00D73 do not match matrix.bin 2\u00D73");
}

// Costs are stored as -100 × k, so each expected value shows which index was read.
TEST(JapaneseMecabDictionaryTest, ConnectionCostsFollowTheMatrixLayout) {
    // Lexicons and matrix of 2 left × 3 right contexts; cost k at index k, signed.
    TemporaryDirectory dir;
    testing::copyTinyDictionary(dir.path());
    for (const char* name : {"sys.dic", "unk.dic"}) {
        Bytes lexicon = readFile(dir / name);
        // Offsets 16 and 20 hold the lexicon's two context counts, set to match the matrix header
        // {2, 0, 3, 0}.
        putU32(lexicon, 16, 2);
        putU32(lexicon, 20, 3);
        writeFile(dir / name, lexicon);
    }
    Bytes matrix{2, 0, 3, 0};
    for (std::int16_t k = 0; k < 6; ++k) {
        // Negative costs go through uint16, so the bytes carry the two's-complement pattern that
        // must read back as signed.
        const auto v = std::uint16_t(std::int16_t(-100 * k));
        matrix.push_back(std::uint8_t(v));
        matrix.push_back(std::uint8_t(v >> 8));
    }
    writeFile(dir / "matrix.bin", matrix);
    const JapaneseMecabDictionary dict(dir.path());
    // Right context 1 before left context 2: index 1 + 2 × 2 = 5, byte offset 14.
    EXPECT_EQ(dict.connectionCost(1, 2), -500);
    EXPECT_EQ(dict.connectionCost(0, 0), 0);
    // Index 1 + 0 × 2 = 1 gives -100, and (0, 1) gives index 2 and -200.
    EXPECT_EQ(dict.connectionCost(1, 0), -100);
    EXPECT_EQ(dict.connectionCost(0, 1), -200);
    // Ids outside the matrix add nothing.
    EXPECT_EQ(dict.connectionCost(2, 0), 0);
    EXPECT_EQ(dict.connectionCost(0, 3), 0);
    EXPECT_EQ(dict.connectionCost(-1, 0), 0);
}

TEST(JapaneseMecabDictionaryTest, ValidateAssetOtherNames) {
    TemporaryDirectory dir;
    // An empty ja_words.txt is refused, while the bytes FF 00 pass validateAsset.
    writeFile(dir / "ja_words.txt", {});
    EXPECT_EQ(loadFailure([&] { JapaneseMecabDictionary::validateAsset("ja_words.txt", dir / "ja_words.txt"); }),
              "Japanese G2P asset ja_words.txt is empty");
    writeFile(dir / "ja_words.txt", {0xFF, 0x00});
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset("ja_words.txt", dir / "ja_words.txt"));
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset(name, testing::tinyDictionary() / name));
    }
    // Names are compared exactly: "SYS.DIC" is some other file.
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset("SYS.DIC", dir / "ja_words.txt"));
    // For a known name, a missing file throws.
    EXPECT_ANY_THROW(JapaneseMecabDictionary::validateAsset("sys.dic", dir / "missing"));
    EXPECT_ANY_THROW(JapaneseMecabDictionary{dir / "missing"});
}

TEST(JapaneseMecabDictionaryTest, TrieWalkStaysInsideTheArray) {
    // One unit whose base is negative: the walk must not read before the array.
    TemporaryDirectory dir;
    // A version-102 lexicon with one token, 1 × 1 contexts and sections of 8, 16 and 1 bytes after
    // the 72-byte header, whose first trie unit at offset 72 is then set by hand.
    Bytes lexicon(72 + 8 + 16 + 1);
    putU32(lexicon, 4, 102);
    for (std::size_t at : {12u, 16u, 20u}) putU32(lexicon, at, 1);
    putU32(lexicon, 24, 8);
    putU32(lexicon, 28, 16);
    putU32(lexicon, 32, 1);
    putU32(lexicon, 72, std::uint32_t(-1000));
    writeFile(dir / "sys.dic", lexicon);
    const JapaneseMecabDictionary::Lexicon lex(dir / "sys.dic");
    // The lookups must come back empty instead of reading outside the file.
    EXPECT_TRUE(lex.lookup(std::string("abc"), 3, 0).empty());
    EXPECT_TRUE(lex.exactLookup("").empty());
    // A root pointing far past the end.
    putU32(lexicon, 72, 0x7FFFFFF0);
    writeFile(dir / "sys.dic", lexicon);
    // A fresh Lexicon opened on the rewritten file.
    const JapaneseMecabDictionary::Lexicon far(dir / "sys.dic");
    EXPECT_TRUE(far.lookup(std::string("\xFF\xFF"), 2, 0).empty());
}

}  // namespace
}  // namespace sonaric::japanese_dictionary_tests
