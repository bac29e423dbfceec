/*
 * Tests the Kokoro vocabulary and voice packs. For the vocabulary, they check which JSON keys and
 * ids are kept, how text is encoded between the boundary ids, the scalar-count limit, and the load
 * failures. For voice packs, they check raw binary and JSON loading, size and row validation,
 * float overflow, and row slicing. The fixture writes JSON into a scratch folder before each load,
 * and two helpers build packs whose every value can be computed from its position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"

namespace sonaric {
namespace {

using foundation_test::ScratchFolder;

class KokoroAneVocabTest : public ::testing::Test {
protected:
    // Each call overwrites the same vocab.json, so one test can load several vocabularies in turn.
    KokoroAneVocab loadText(const std::string& json) {
        const auto path = folder / "vocab.json";
        platform::FileIO::writeFile(path, json);
        return KokoroAneVocab::load(path);
    }
    ScratchFolder folder;
};

// Entries are dropped, not rejected: a multi-character or empty key, or a string, fractional,
// boolean, null or out-of-int32 value. An object with only such entries gives an empty map.
// INT32_MAX is kept, and the key made of a base scalar plus a modifier counts as one character.
TEST_F(KokoroAneVocabTest, TakesOnlyOneCharacterKeysWithIntegerIds) {
    EXPECT_TRUE(loadText(R"({"ab": 5, "x": "7"})").map.empty());
    const KokoroAneVocab vocab =
        loadText(R"({"a": 43, "\u0259": 83, "": 1, "y": 1.5, "z": true, "big": 3, "w": 4294967296, "v": -2147483649,)"
                 R"( "u": 2147483647, "t": null, " ": 16, "\ud83d\udc4d\ud83c\udffd": 9})");
    const std::unordered_map<std::string, std::int32_t> expected{
        {"a", 43}, {"\xC9\x99", 83}, {"u", 2147483647}, {" ", 16}, {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 9}};
    EXPECT_EQ(vocab.map, expected);
}

// A missing file and a non-object top level get their own error cases. Malformed JSON surfaces as
// the parser's PlatformError, and a directory path throws some std::exception.
TEST_F(KokoroAneVocabTest, LoadFailures) {
    const auto missing = folder / "absent.json";
    const KokoroAneError error = kokorotest::caughtKokoroError([&] { KokoroAneVocab::load(missing); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::vocabMissing);
    EXPECT_EQ(std::string(error.what()), "KokoroAne vocab.json not found at " + missing.string() + ".");

    const KokoroAneError notObject = kokorotest::caughtKokoroError([&] { loadText("[1, 2]"); });
    EXPECT_EQ(notObject.errorCase(), KokoroAneError::Case::vocabParseFailed);
    EXPECT_EQ(notObject.texts().at(1), "expected top-level JSON object");

    EXPECT_THROW(loadText("{\"a\": "), platform::PlatformError);
    std::filesystem::create_directory(folder / "dir.json");
    EXPECT_THROW(KokoroAneVocab::load(folder / "dir.json"), std::exception);
}

// Unknown scalars such as '?' are dropped, and id 0 both opens and closes the sequence, so empty
// input gives {0, 0}. In decomposed "e" plus an accent, 'e' is unknown and only the accent's id 12
// remains.
TEST_F(KokoroAneVocabTest, EncodesScalarByScalarBetweenBosAndEos) {
    // "é" decomposed as a key is stored composed: it matches the precomposed scalar, while the
    // scalars of decomposed input are looked up alone.
    const KokoroAneVocab vocab = loadText(R"({"a": 43, "b": 44, "e\u0301": 70, "q\u0301": 71, "\u0301": 12})");
    EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("a?b"), (std::vector<std::int32_t>{0, 43, 44, 0}));
    EXPECT_EQ(vocab.encode("\xC3\xA9"), (std::vector<std::int32_t>{0, 70, 0}));
    EXPECT_EQ(vocab.encode("e\xCC\x81"), (std::vector<std::int32_t>{0, 12, 0}));
    EXPECT_EQ(vocab.encode("q\xCC\x81"), (std::vector<std::int32_t>{0, 12, 0}));
    EXPECT_EQ(KokoroAneVocab::phonemeLength("e\xCC\x81x"), 3u);
    EXPECT_EQ(KokoroAneVocab::phonemeLength(""), 0u);
}

// Up to 510 scalars are allowed, giving 512 ids with the boundary ids. 500 'a' plus 11 '?' is 511
// scalars and fails, even though the '?' would be dropped.
TEST_F(KokoroAneVocabTest, LimitIsCountedInScalarsWhetherKnownOrNot) {
    const KokoroAneVocab vocab = loadText(R"({"a": 43})");
    const std::vector<std::int32_t> ids = vocab.encode(std::string(510, 'a'));
    ASSERT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids[510], 43);
    EXPECT_EQ(ids.back(), 0);

    const std::string tooLong = std::string(500, 'a') + std::string(11, '?');
    const KokoroAneError error = kokorotest::caughtKokoroError([&] { vocab.encode(tooLong); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::phonemeSequenceTooLong);
    EXPECT_EQ(error.integers(), std::vector<std::int64_t>{511});
    // Multi-byte scalars count once each.
    std::string schwas;
    // 510 two-byte scalars (1020 bytes) stay within the limit. The schwa is not in this
    // vocabulary, so only the boundary ids remain.
    for (int i = 0; i < 510; ++i) schwas += "\xC9\x99";
    EXPECT_EQ(vocab.encode(schwas).size(), 2u);
}

// Element i is i·0.5 − 1000, so element 1, at bytes 4 to 7, is −999.5.
std::vector<float> patternStorage() {
    std::vector<float> values(KokoroAneVoicePack::elementCount);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f - 1000.0f;
    return values;
}

// Row n, column c holds (n−1)·256 + c + 0.25. skipRow omits a row, shortRow gives a row 255
// numbers, and extra appends raw members. The size check places commas correctly even when row 1
// is skipped.
std::string jsonPack(int skipRow = 0, int shortRow = 0, const std::string& extra = "") {
    std::string json = "{";
    for (int n = 1; n <= 510; ++n) {
        if (n == skipRow) continue;
        json += (json.size() > 1 ? ",\"" : "\"") + std::to_string(n) + "\":[";
        const int cols = n == shortRow ? 255 : 256;
        for (int c = 0; c < cols; ++c) json += (c ? "," : "") + std::to_string((n - 1) * 256 + c) + ".25";
        json += "]";
    }
    if (!extra.empty()) json += "," + extra;
    return json + "}";
}

// 510 rows × 256 floats × 4 bytes = 522240. One extra byte breaks the multiple of 4, and dropping
// 4 bytes leaves 130559 elements.
TEST_F(KokoroAneVocabTest, RawVoicePackSizesAndRoundTrip) {
    const KokoroAneVoicePack pack(patternStorage());
    const std::string bytes = pack.binaryData();
    ASSERT_EQ(bytes.size(), 522240u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 0x00);  // -999.5 little-endian: 00 e0 79 c4
    EXPECT_EQ(static_cast<unsigned char>(bytes[7]), 0xC4);
    const auto path = folder / "af_heart.bin";
    platform::FileIO::writeFile(path, bytes);
    EXPECT_EQ(KokoroAneVoicePack::load(path), pack);

    platform::FileIO::writeFile(path, bytes + "x");
    KokoroAneError error = kokorotest::caughtKokoroError([&] { KokoroAneVoicePack::load(path); });
    EXPECT_EQ(std::string(error.what()),
              "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4");

    platform::FileIO::writeFile(path, bytes.substr(0, 522236));
    error = kokorotest::caughtKokoroError([&] { KokoroAneVoicePack::load(path); });
    EXPECT_EQ(std::string(error.what()), "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559");

    platform::FileIO::writeFile(path, "");
    error = kokorotest::caughtKokoroError([&] { KokoroAneVoicePack::load(path); });
    EXPECT_EQ(error.texts().at(0), "expected 130560 fp32 elements, got 0");

    error = kokorotest::caughtKokoroError([&] { KokoroAneVoicePack::load(folder / "none.bin"); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::voicePackMissing);
}

TEST_F(KokoroAneVocabTest, JsonVoicePackRows) {
    // Keys "0" and "511" and non-row keys are ignored. Row 38, column 5 sits at index 37·256 + 5,
    // and the last value is 509·256 + 255 + 0.25 = 130559.25.
    const KokoroAneVoicePack pack = KokoroAneVoicePack::loadJSON(jsonPack(0, 0, R"("0": [1], "511": "x", "name": 3)"));
    EXPECT_EQ(pack.storage().front(), 0.25f);
    EXPECT_EQ(pack.storage()[37 * 256 + 5], float(37 * 256 + 5) + 0.25f);
    EXPECT_EQ(pack.storage().back(), 130559.25f);

    const std::pair<std::string, std::string> failures[] = {
        {jsonPack(0, 37), "JSON voice pack row 37 missing or not 256 numbers"},
        {jsonPack(510), "JSON voice pack row 510 missing or not 256 numbers"},
        {"[]", "JSON voice pack is not an object"},
        {R"({"1": "x"})", "JSON voice pack row 1 missing or not 256 numbers"},
    };
    for (const auto& [json, message] : failures) {
        const KokoroAneError error = kokorotest::caughtKokoroError([&] { KokoroAneVoicePack::loadJSON(json); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::invalidVoicePack);
        EXPECT_EQ(error.texts().at(0), message);
    }
    // An unterminated object fails in the parser, before any voice-pack check runs.
    EXPECT_THROW(KokoroAneVoicePack::loadJSON("{"), platform::PlatformError);
}

// Values beyond float range become infinities, while 3.4028235e38 rounds to float max.
TEST_F(KokoroAneVocabTest, JsonNumbersBeyondFloatBecomeInfinities) {
    std::string json = jsonPack();
    const std::string firstRow = "\"1\":[0.25,";
    const auto at = json.find(firstRow);
    ASSERT_NE(at, std::string::npos);
    json.replace(at, firstRow.size(), "\"1\":[1e300,-1e300,3.4028235e38,");
    // Row 1 now has 258 numbers: drop the last two of it.
    const auto rowEnd = json.find(']', at);
    // The comma before the last number and the comma before that give the start of the last two
    // numbers, so erasing up to the bracket leaves 256.
    const auto cut = json.rfind(',', json.rfind(',', rowEnd - 1) - 1);
    json.erase(cut, rowEnd - cut);
    const KokoroAneVoicePack pack = KokoroAneVoicePack::loadJSON(json);
    EXPECT_EQ(pack.storage()[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(pack.storage()[1], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(pack.storage()[2], std::numeric_limits<float>::max());
}

// The row used is count − 1 clamped to 0…509: 0, 1 and −5 map to row 0, 2 to row 1, and 510 and
// 600 to row 509. A row's first 128 values are the timbre style and its last 128 are styleS.
TEST_F(KokoroAneVocabTest, SliceClampsTheRow) {
    const KokoroAneVoicePack pack(patternStorage());
    const std::pair<std::int64_t, int> cases[] = {{0, 0}, {1, 0}, {-5, 0}, {2, 1}, {510, 509}, {600, 509}};
    for (const auto& [count, row] : cases) {
        const KokoroAneStyle style = pack.slice(count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        EXPECT_EQ(style.styleTimbre.front(), pack.storage()[row * 256]) << count;
        EXPECT_EQ(style.styleTimbre.back(), pack.storage()[row * 256 + 127]) << count;
        EXPECT_EQ(style.styleS.front(), pack.storage()[row * 256 + 128]) << count;
        EXPECT_EQ(style.styleS.back(), pack.storage()[row * 256 + 255]) << count;
    }
}

}  // namespace
}  // namespace sonaric
