/*
 * Tests for Tokenizer: loading an id-to-piece JSON vocabulary from a file or a map, and decoding
 * id sequences into text, where markers become spaces, unknown ids are skipped and the ends are
 * trimmed. They also cover strict integer parsing of keys, which key wins when several spell one
 * id, and refusing inputs that are not a JSON object of strings. The TokenizerFile fixture gives
 * each test its own temporary directory, named from the run's random seed and the test name, and
 * deletes it in TearDown. write() always writes vocab.json in that directory, so each call
 * replaces the previous file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/Core/Error.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

class TokenizerFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name keeps the directories of different tests apart, and the seed keeps
        // different runs apart.
        dir = fs::temp_directory_path() /
              ("tokenizer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& text) {
        auto path = dir / "vocab.json";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path dir;
};

// Besides plain ids, the vocabulary has "x", which is not an integer, and "+7", which parses to 7.
// Piece 3 has no marker, piece 4 is a lone marker and piece 5 starts with two markers.
const std::string kVocab =
    R"({"1": "▁hello", "2": "▁world", "3": "ing", "4": "▁", "5": "▁▁a", "x": "letters", "+7": "seven"})";

struct DecodeCase {
    std::vector<std::int64_t> ids;
    std::string text;
};

TEST_F(TokenizerFile, DecodesIdSequences) {
    Tokenizer tokenizer(write(kVocab));
    // Traces: {2, 5} gives "world" then two markers as two spaces, then "a". {-1, 1026} are both
    // unknown, so nothing is left but the empty string.
    const std::vector<DecodeCase> cases = {
        {{1, 2}, "hello world"}, {{2, 99, 1}, "world hello"},  // unknown id skipped
        {{1, 3}, "helloing"},                                  // a piece without the marker joins the word
        {{1, 4}, "hello"},                                     // a lone marker at the end leaves no trailing space
        {{5, 2}, "a world"},                                   // leading markers trimmed, inner run kept
        {{2, 5}, "world  a"},    {{}, ""},
        {{-1, 1026}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
}

TEST_F(TokenizerFile, LooksUpPiecesByInteger) {
    Tokenizer tokenizer(write(kVocab));
    // piece(7) finds the "+7" entry because parseId accepts a leading plus. rawToken returns the
    // piece with its marker kept, while piece is used for the stripped forms.
    EXPECT_EQ(tokenizer.piece(7), "seven");
    EXPECT_EQ(tokenizer.rawToken(1), "▁hello");
    EXPECT_FALSE(tokenizer.piece(-1));
    EXPECT_FALSE(tokenizer.piece(99));
    EXPECT_EQ(tokenizer.vocab().count("x"), 1u);  // kept in the vocabulary, never reachable by id
    // Six of the seven keys parse as integers. "x" does not, so it stays in vocab() but is left
    // out of idToToken.
    EXPECT_EQ(tokenizer.idToToken().size(), 6u);
}

// The rows show the rules: an optional sign and leading zeros are accepted across the full int64
// range. One past INT64_MAX, an empty string, a lone sign, whitespace on either side, an exponent
// and a doubled sign are all rejected.
TEST(Tokenizer, ParsesIdsStrictly) {
    struct Case {
        std::string key;
        std::optional<std::int64_t> id;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokenizer::parseId(c.key), c.id) << c.key;
}

// When several keys name id 7, the plain decimal spelling "7" wins wherever it stands. Without it,
// the key first in byte order wins, and '+' comes before '0' in ASCII.
TEST(Tokenizer, CanonicalKeyWinsWhenTwoKeysNameOneId) {
    Tokenizer canonicalLast({{"07", "padded"}, {"7", "plain"}, {"+7", "signed"}});
    EXPECT_EQ(canonicalLast.piece(7), "plain");
    Tokenizer noCanonical({{"07", "padded"}, {"+7", "signed"}});
    EXPECT_EQ(noCanonical.piece(7), "signed");  // "+7" sorts before "07"
}

TEST_F(TokenizerFile, RefusesWhatIsNotAVocabulary) {
    // A missing file and truncated JSON fail with PlatformError. Well-formed JSON of the wrong
    // shape (an array, a non-string value, a bare string) and a directory fail with Error.
    EXPECT_THROW(Tokenizer(dir / "missing.json"), platform::PlatformError);
    EXPECT_THROW(Tokenizer(write("{\"1\": ")), platform::PlatformError);
    EXPECT_THROW(Tokenizer(write("[\"a\", \"b\"]")), Error);
    EXPECT_THROW(Tokenizer(write("{\"1\": 5}")), Error);
    EXPECT_THROW(Tokenizer(write("\"text\"")), Error);
    EXPECT_THROW(Tokenizer(fs::path(dir)), Error);  // a folder is not a vocabulary
    // Refused at once, whatever stands in the file's place: nothing waits on a FIFO, follows a device
    // or reads a sparse file whole.
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, dir / "vocab.json", Tokenizer::maximumFileBytes);
        EXPECT_THROW(Tokenizer(dir / "vocab.json"), Error);
    }
}

}  // namespace
}  // namespace sonaric
