#include <gtest/gtest.h>

#include <cmath>

#include "Sonaric/TTS/PocketTTS/SentencePieceTokenizer.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace sonaric {
namespace {

using sonaric::testing::allBytePieces;
using sonaric::testing::appendBytesField;
using sonaric::testing::appendFloatField;
using sonaric::testing::appendKey;
using sonaric::testing::appendVarint;
using sonaric::testing::ModelPiece;
using sonaric::testing::sentencePieceModel;
using Ids = std::vector<std::int64_t>;
using ParseCase = SentencePieceProto::ParseError::Case;

SentencePieceTokenizer tokenizer(const std::vector<ModelPiece>& pieces) {
    return SentencePieceTokenizer(sentencePieceModel(pieces));
}

std::vector<ModelPiece> withBytes(std::vector<ModelPiece> pieces) {
    for (auto& piece : allBytePieces()) pieces.push_back(piece);
    return pieces;
}

TEST(SentencePieceTokenizerTest, BuildsTablesFromTheModel) {
    const auto tok =
        tokenizer({{"\u2581hello", -2.0f}, {"a", -1.0f}, {"a", -3.5f}, {"<0x41>", -4.0f}, {"<0x4a>", -1.0f}});
    ASSERT_EQ(tok.pieces().size(), 5u);
    EXPECT_EQ(tok.pieces()[0].piece, "\u2581hello");
    EXPECT_EQ(tok.maxPieceLength(), 6);  // scalars, not bytes
    EXPECT_EQ(tok.unknownScore(), -14.0f);
    EXPECT_EQ(tok.pieceId("a"), 2);  // the later duplicate wins
    EXPECT_EQ(tok.byteId(0x41), 3);
    EXPECT_EQ(tok.byteId(0x4A), -1);  // lowercase hex is not a byte piece
}

TEST(SentencePieceTokenizerTest, EmptyModelHasNoPiecesAndAFixedUnknownScore) {
    const SentencePieceTokenizer tok{std::string_view{}};
    EXPECT_TRUE(tok.pieces().empty());
    EXPECT_EQ(tok.maxPieceLength(), 0);
    EXPECT_EQ(tok.unknownScore(), -10.0f);
    // Every scalar takes the unknown step and, without byte pieces, is dropped.
    EXPECT_TRUE(tok.encode("abc").empty());
    EXPECT_EQ(tokenizer(allBytePieces()).encode("a"), (Ids{0xE2, 0x96, 0x81, 'a'}));
}

TEST(SentencePieceTokenizerTest, EncodesPiecesMetaSymbolsAndFallback) {
    const auto words = tokenizer({{"\u2581hello", -1.0f}, {"\u2581world", -1.0f}});
    EXPECT_EQ(words.encode("hello world"), (Ids{0, 1}));
    EXPECT_TRUE(words.encode("").empty());

    const auto meta = tokenizer({{"\u2581", -1.0f}, {"a", -1.0f}});
    EXPECT_EQ(meta.encode(" "), (Ids{0, 0}));
    EXPECT_EQ(meta.encode(" a"), (Ids{0, 0, 1}));

    // "é" is no piece: its two UTF-8 bytes come through the byte pieces, in order.
    const auto bytes = tokenizer(withBytes({{"\u2581", -1.0f}}));
    EXPECT_EQ(bytes.encode("\u00E9"), (Ids{0, 1 + 0xC3, 1 + 0xA9}));
    // Without byte pieces the same character vanishes; no unknown id takes its place.
    EXPECT_EQ(meta.encode("\u00E9a"), (Ids{0, 1}));
    // A tab and a newline are kept as they are, not turned into meta symbols.
    EXPECT_EQ(bytes.encode("\t\n"), (Ids{0, 1 + '\t', 1 + '\n'}));
}

TEST(SentencePieceTokenizerTest, TiesGoToTheLongestLastPieceAndControlTextsMatchLiterally) {
    const auto tok = tokenizer({{"\u2581a", -1.0f}, {"b", -1.0f}, {"\u2581ab", -2.0f}});
    EXPECT_EQ(tok.encode("ab"), (Ids{2}));
    const auto cheaper = tokenizer({{"\u2581a", -0.5f}, {"b", -1.0f}, {"\u2581ab", -2.0f}});
    EXPECT_EQ(cheaper.encode("ab"), (Ids{0, 1}));
    const auto control = tokenizer({{"</s>", -100.0f}, {"\u2581", -1.0f}});
    EXPECT_EQ(control.encode("</s>"), (Ids{1, 0}));
}

TEST(SentencePieceTokenizerTest, PieceLookupComparesByCanonicalEquivalence) {
    // A precomposed piece matches decomposed input and the other way round.
    const auto precomposed = tokenizer({{"\u2581caf\u00E9", -1.0f}});
    EXPECT_EQ(precomposed.encode("cafe\u0301"), (Ids{0}));
    const auto decomposed = tokenizer({{"\u2581cafe\u0301", -1.0f}});
    EXPECT_EQ(decomposed.encode("caf\u00E9"), (Ids{0}));
    EXPECT_EQ(decomposed.pieceId("\u2581caf\u00E9"), 0);
    // Two pieces that are canonically equal are one key: the later index wins.
    const auto both = tokenizer({{"\u00C5", -1.0f}, {"\u212B", -1.0f}, {"\u2581", -1.0f}});
    EXPECT_EQ(both.encode("A\u030A"), (Ids{2, 1}));
}

TEST(SentencePieceTokenizerTest, IllFormedTextIsRepairedNotReadPastItsEnd) {
    const auto bytes = tokenizer(withBytes({{"\u2581", -1.0f}}));
    // A lone continuation byte becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(bytes.encode(std::string("\x80", 1)), (Ids{0, 1 + 0xEF, 1 + 0xBF, 1 + 0xBD}));
    EXPECT_EQ(bytes.encode(std::string("\xE2\x96", 2)), (Ids{0, 1 + 0xEF, 1 + 0xBF, 1 + 0xBD}));
}

TEST(SentencePieceTokenizerTest, ReaderSkipsUnusedFieldsAndKeepsTheLaterOccurrence) {
    std::string piece;
    appendBytesField(piece, 1, "first");
    appendFloatField(piece, 2, -1.0f);
    appendKey(piece, 4, 1);  // a 64-bit field
    piece += std::string(8, '\0');
    appendBytesField(piece, 1, "x");
    appendFloatField(piece, 2, -2.5f);
    appendKey(piece, 7, 0);
    appendVarint(piece, ~0ull);  // a full ten-byte varint
    std::string model;
    appendKey(model, 1, 0);  // field 1 with another wire type is skipped
    appendVarint(model, 5);
    appendBytesField(model, 1, piece);
    appendBytesField(model, 1, "");  // a piece with no fields
    appendKey(model, 5, 5);
    model += std::string(4, '\0');
    const auto pieces =
        SentencePieceProto::parsePieces(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"x", -2.5f}));
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"", 0.0f}));
}

TEST(SentencePieceTokenizerTest, MalformedModelsAreRefusedWithTheirCase) {
    const std::string good = sentencePieceModel({{"ab", -1.0f}});
    std::string hugeLength;
    appendKey(hugeLength, 1, 2);
    appendVarint(hugeLength, ~0ull);  // offset + length would wrap
    std::string elevenByteVarint;
    appendKey(elevenByteVarint, 9, 0);
    elevenByteVarint += std::string(9, '\xFF') + "\x81";
    std::string invalidText;
    appendBytesField(invalidText, 1, sonaric::testing::pieceMessage("\xFF", -1.0f));
    std::string nestedGroup;
    appendBytesField(nestedGroup, 1, std::string("\x1B", 1));  // field 3, wire type 3, inside a piece
    struct Row {
        const char* name;
        std::string data;
        ParseCase expected;
    };
    const Row rows[] = {
        {"cut short", good.substr(0, good.size() - 1), ParseCase::unexpectedEnd},
        {"length past the end", hugeLength, ParseCase::unexpectedEnd},
        {"varint without end", std::string("\x08\x80", 2), ParseCase::unexpectedEnd},
        {"tenth byte continues", elevenByteVarint, ParseCase::invalidData},
        {"group at top level", std::string("\x13", 1), ParseCase::invalidData},
        {"end group", std::string("\x0C", 1), ParseCase::invalidData},
        {"wire type 6", std::string("\x0E", 1), ParseCase::invalidData},
        {"wire type 7", std::string("\x0F", 1), ParseCase::invalidData},
        {"group inside a piece", nestedGroup, ParseCase::invalidData},
        {"byte FF in a piece", invalidText, ParseCase::invalidUtf8},
        {"score cut short", std::string("\x0A\x03\x15\x00\x00", 5), ParseCase::unexpectedEnd},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            SentencePieceTokenizer{std::string_view(row.data)};
            ADD_FAILURE() << "accepted";
        } catch (const SentencePieceProto::ParseError& error) {
            EXPECT_EQ(error.errorCase(), row.expected);
        }
    }
}

}  // namespace
}  // namespace sonaric
