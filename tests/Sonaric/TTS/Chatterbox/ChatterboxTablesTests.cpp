// Tensors viewed as tables, the multilingual tables file, voices, and the multilingual and Tindel
// dimension checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Sonaric/TTS/Chatterbox/SafetensorsFile.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"

namespace sonaric {
namespace {

using chatterboxtest::malformedMessage;
using chatterboxtest::tableEntry;
using chatterboxtest::voiceFile;
using chatterboxtest::writeText;

// A table with a shape but no values. validate looks only at rows and cols, so the checks below
// need no data.
ChatterboxTables::Table sized(std::int64_t rows, std::int64_t cols) {
    return {rows, cols, {}};
}

// A voice with 34 conditioning rows of the given width, frames × 80 prompt features, and the given
// numbers of prompt tokens and embedding values, all zero.
ChatterboxTables::Voice voiceOf(std::int64_t width, std::int64_t frames, std::int64_t tokens, std::size_t embedding) {
    ChatterboxTables::Voice voice;
    voice.condEmb = sized(34, width);
    voice.promptFeat = sized(frames, 80);
    voice.promptTokens.assign(static_cast<std::size_t>(tokens), 0);
    voice.embedding.assign(embedding, 0.0f);
    return voice;
}

// Multilingual tables at their least passing sizes, 2454, 256 and 1024 rows of 1024, with the
// speech row count chosen by the caller.
ChatterboxTables multilingualOf(std::int64_t speechRows) {
    ChatterboxTables tables;
    tables.textEmb = sized(2454, 1024);
    tables.speechEmb = sized(speechRows, 1024);
    tables.textPos = sized(256, 1024);
    tables.speechPos = sized(1024, 1024);
    return tables;
}

class ChatterboxTablesTest : public ::testing::Test {
protected:
    // Writes the bytes under the test's temporary folder and returns the path.
    std::filesystem::path write(const std::string& bytes, const std::string& name = "tables.safetensors") {
        const auto path = folder / name;
        writeText(path, bytes);
        return path;
    }
    testing::TemporaryDirectory folder;
};

TEST_F(ChatterboxTablesTest, ShapesBecomeTwoDimensions) {
    // Every dimension but the last multiplies into rows, and the last becomes cols: {2, 3, 4}
    // gives 6 × 4. A single dimension gives one row, a scalar gives 1 × 1, and zero-sized
    // dimensions give empty tables.
    const SafetensorsFile file(write(testing::safetensorsFile({
        tableEntry("lead", {1, 2, 3}, 6),
        tableEntry("flat", {1024}, 1024),
        tableEntry("ones", {1, 1}, 1),
        tableEntry("scalar", {}, 1, false),
        tableEntry("three", {2, 3, 4}, 24),
        tableEntry("empty", {0, 5}, 0),
        tableEntry("width zero", {1, 0}, 0),
        tableEntry("inner ones", {1, 4, 1}, 4),
    })));
    struct Case {
        std::string name;
        std::int64_t rows, cols;
    };
    for (const auto& c : std::vector<Case>{{"lead", 2, 3},
                                           {"flat", 1, 1024},
                                           {"ones", 1, 1},
                                           {"scalar", 1, 1},
                                           {"three", 6, 4},
                                           {"empty", 0, 5},
                                           {"width zero", 1, 0},
                                           {"inner ones", 4, 1}}) {
        const auto table = file.table(c.name);
        EXPECT_EQ(table.rows, c.rows) << c.name;
        EXPECT_EQ(table.cols, c.cols) << c.name;
        EXPECT_EQ(static_cast<std::int64_t>(table.values.size()), c.rows * c.cols) << c.name;
    }
    // tableEntry's values run i % 7 − 3, so row 1 of the 2 × 3 table (elements 3 to 5) holds 0, 1
    // and 2. Rows 2 and −1 lie outside the table and throw processingFailed.
    const auto lead = file.table("lead");
    EXPECT_EQ(std::vector<float>(lead.row(1).begin(), lead.row(1).end()), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { lead.row(2); }).errorCase(),
              ChatterboxError::Case::processingFailed);
    EXPECT_EQ(chatterboxtest::chatterboxErrorOf([&] { lead.row(-1); }).errorCase(),
              ChatterboxError::Case::processingFailed);
}

TEST_F(ChatterboxTablesTest, ShapeOverflowAndMismatch) {
    // "five" has five values for six elements. The 2^62 × 16 and 2^80 element counts overflow 64
    // bits and are reported as overflow, not as a mismatch with their empty data.
    const SafetensorsFile file(write(testing::safetensorsFile({
        tableEntry("five", {2, 3}, 5, false),
        {"huge", "F32", {std::int64_t{1} << 62, 4, 4}, ""},
        {"wide", "F32", {std::int64_t{1} << 40, std::int64_t{1} << 40}, ""},
    })));
    EXPECT_EQ(malformedMessage([&] { file.table("five"); }), "tensor 'five' shape/data mismatch");
    EXPECT_EQ(malformedMessage([&] { file.table("huge"); }), "tensor 'huge': shape overflow");
    EXPECT_EQ(malformedMessage([&] { file.table("wide"); }), "tensor 'wide': shape overflow");
    // A name that is not in the file is reported as missing.
    EXPECT_EQ(malformedMessage([&] { file.table("absent"); }), "missing tensor 'absent'");
}

TEST_F(ChatterboxTablesTest, TheFullSizeMultilingualFileLoadsAndPasses) {
    const ChatterboxTables tables(chatterboxtest::fullSizeMultilingualTables());
    EXPECT_EQ(tables.textEmb.rows, 2454);
    EXPECT_EQ(tables.speechEmb.rows, 8194);  // stored as [1, 8194, 1024]
    EXPECT_EQ(tables.textPos.rows, 256);
    EXPECT_EQ(tables.speechPos.rows, 1024);
    EXPECT_EQ(tables.speechEmb.cols, 1024);
    // Element 8193 × 1024 of the stored [1, 8194, 1024] tensor follows the same i % 7 − 3 pattern,
    // which checks that the last row is read from the right offset.
    EXPECT_EQ(tables.speechEmb.row(8193)[0], static_cast<float>(static_cast<int>((8193 * 1024) % 7) - 3));

    // voiceFile numbers its prompt tokens from 0, so the last of 300 is 299.
    const ChatterboxTables::Voice voice(write(voiceFile(1024, 600, 300), "voice.safetensors"));
    EXPECT_EQ(voice.condEmb.rows, 34);
    EXPECT_EQ(voice.promptFeat.rows, 600);
    EXPECT_EQ(voice.promptTokens.size(), 300u);
    EXPECT_EQ(voice.promptTokens[299], 299);
    EXPECT_EQ(voice.embedding.size(), 192u);
    EXPECT_NO_THROW(tables.validate(voice));
}

TEST_F(ChatterboxTablesTest, TheFirstFailingTableEndsTheLoad) {
    // "text_emb" is read first: its error wins over the missing position tables.
    const auto path = write(testing::safetensorsFile({tableEntry("text_emb", {2, 3}, 5)}));
    EXPECT_EQ(malformedMessage([&] { ChatterboxTables tables(path); }), "tensor 'text_emb' shape/data mismatch");
    const auto partial =
        write(testing::safetensorsFile({tableEntry("text_emb", {2, 3}, 6), tableEntry("speech_emb", {2, 3}, 6),
                                        tableEntry("speech_pos_emb", {2, 3}, 6)}),
              "partial.safetensors");
    // The other three tables are present and valid, so the missing text positions name the
    // failure.
    EXPECT_EQ(malformedMessage([&] { ChatterboxTables tables(partial); }), "missing tensor 'text_pos_emb'");
}

TEST_F(ChatterboxTablesTest, MultilingualChecks) {
    struct Case {
        std::string label;
        ChatterboxTables tables;
        ChatterboxTables::Voice voice;
        std::string message;  // empty: passes
    };
    // A voice that fits the least tables: width 1024, 600 frames for 300 tokens and 192 embedding
    // values.
    const auto goodVoice = voiceOf(1024, 600, 300, 192);
    auto narrow = multilingualOf(8194);
    narrow.textPos.cols = 1023;
    auto moreRows = multilingualOf(9000);
    moreRows.speechPos.rows = 2048;
    // Sizes above the least pass. In the 8193-row case both the tables and the voice are wrong,
    // and the tables message comes out. 601 frames against 300 tokens fail, while 600 with 300,
    // 1000 with 500 and an empty prompt pass. 1002 frames with 501 tokens fail, and so do width
    // 768 and 191 or 193 embedding values.
    const std::vector<Case> cases{
        {"least sizes", multilingualOf(8194), goodVoice, ""},
        {"more rows", moreRows, goodVoice, ""},
        {"8193 speech rows, voice also wrong", multilingualOf(8193), voiceOf(1024, 601, 300, 192),
         "tables dimensions mismatch"},
        {"a narrow table", narrow, goodVoice, "tables dimensions mismatch"},
        {"601 frames, 300 tokens", multilingualOf(8194), voiceOf(1024, 601, 300, 192), "voice dimensions mismatch"},
        {"1002 frames, 501 tokens", multilingualOf(8194), voiceOf(1024, 1002, 501, 192), "voice dimensions mismatch"},
        {"1000 frames, 500 tokens", multilingualOf(8194), voiceOf(1024, 1000, 500, 192), ""},
        {"no prompt", multilingualOf(8194), voiceOf(1024, 0, 0, 192), ""},
        {"Tindel-wide conditioning", multilingualOf(8194), voiceOf(768, 600, 300, 192), "voice dimensions mismatch"},
        {"191 embedding values", multilingualOf(8194), voiceOf(1024, 600, 300, 191), "voice dimensions mismatch"},
        {"193 embedding values", multilingualOf(8194), voiceOf(1024, 600, 300, 193), "voice dimensions mismatch"},
    };
    // An empty message means the pair must validate.
    for (const auto& c : cases) {
        if (c.message.empty())
            EXPECT_NO_THROW(c.tables.validate(c.voice)) << c.label;
        else
            EXPECT_EQ(malformedMessage([&] { c.tables.validate(c.voice); }), c.message) << c.label;
    }
}

TEST_F(ChatterboxTablesTest, TindelChecks) {
    ChatterboxTables::Tindel tables;
    // The least Tindel sizes are 50276 text rows and 6563 speech rows, both 768 wide, and the
    // voice must be 768 wide as well.
    tables.textEmb = sized(50276, 768);
    tables.speechEmb = sized(6563, 768);
    EXPECT_NO_THROW(tables.validate(voiceOf(768, 1000, 500, 192)));
    EXPECT_EQ(malformedMessage([&] { tables.validate(voiceOf(1024, 600, 300, 192)); }), "voice dimensions mismatch");
    // The frame limit stays 1000 whatever the capacity.
    EXPECT_EQ(malformedMessage([&] { tables.validate(voiceOf(768, 1002, 501, 192)); }), "voice dimensions mismatch");
    // One speech row short fails the tables check, and so does a text width of 1024.
    tables.speechEmb.rows = 6562;
    EXPECT_EQ(malformedMessage([&] { tables.validate(voiceOf(768, 1000, 500, 192)); }), "tables dimensions mismatch");
    tables.speechEmb.rows = 6563;
    tables.textEmb.cols = 1024;
    EXPECT_EQ(malformedMessage([&] { tables.validate(voiceOf(768, 1000, 500, 192)); }), "tables dimensions mismatch");

    // Read from a file: "text_emb" first, then "speech_emb".
    const SafetensorsFile file(write(testing::safetensorsFile(
        {tableEntry("speech_emb", {1, 3, 768}, 3 * 768), tableEntry("text_emb", {2, 768}, 2 * 768)})));
    // The file lists speech_emb first, yet reading by name still gives 2 text rows and 3 speech
    // rows, with the leading 1 of [1, 3, 768] dropped.
    const ChatterboxTables::Tindel read(file);
    EXPECT_EQ(read.textEmb.rows, 2);
    EXPECT_EQ(read.speechEmb.rows, 3);
}

TEST_F(ChatterboxTablesTest, VoiceReadingErrors) {
    // "prompt_token" stored as floats.
    const auto floatsFile = write(testing::safetensorsFile({
                                      tableEntry("t3_cond_emb", {34, 1024}, 34 * 1024),
                                      tableEntry("prompt_feat", {4, 80}, 320),
                                      tableEntry("prompt_token", {2}, 2, false),
                                      tableEntry("embedding", {192}, 192),
                                  }),
                                  "voice.safetensors");
    // The message reports the expected type and the type found.
    EXPECT_EQ(malformedMessage([&] { ChatterboxTables::Voice voice(floatsFile); }),
              "tensor 'prompt_token': expected I32, got F32");

    // Both embedding shapes pass.
    for (const auto& shape : std::vector<std::vector<std::int64_t>>{{1, 192}, {192}}) {
        const auto path = write(testing::safetensorsFile({
                                    tableEntry("t3_cond_emb", {34, 1024}, 34 * 1024),
                                    tableEntry("prompt_feat", {4, 80}, 320),
                                    {"prompt_token", "I32", {2}, testing::rawBytes(std::vector<std::int32_t>{5, 6})},
                                    tableEntry("embedding", shape, 192),
                                }),
                                "voice2.safetensors");
        // Prompt tokens stored as I32 come back unchanged, as 5 and 6.
        const ChatterboxTables::Voice voice(path);
        EXPECT_EQ(voice.embedding.size(), 192u);
        EXPECT_EQ(voice.promptTokens, (std::vector<std::int32_t>{5, 6}));
    }
}

}  // namespace
}  // namespace sonaric
