// The Cohere vocabulary reader, the repetition penalty, the no-repeat n-gram ban and the assembly of
// token ids into text.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/ASR/Cohere/CohereVocabulary.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// Binary mode writes the text's bytes unchanged, so the reader sees exactly the JSON given.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Only keys made of an optional sign and digits that fit in int64 are stored. "1x", keys with
// spaces, the empty key, "0x10" and the 20-digit key are skipped without an error. "+13" and "-2"
// parse to 13 and −2, INT64_MAX is kept exactly, and an empty value is stored as is.
TEST(CohereVocabularyTest, KeysWithASignAndDigitsOnlyAreStored) {
    sonaric::testing::TemporaryDirectory directory;
    writeText(directory / "vocab.json",
              R"({"12": "a", "+13": "b", "-2": "neg", "1x": "c", " 4": "d", "4 ": "e", "": "f", "0x10": "g",
                  "99999999999999999999": "h", "9223372036854775807": "max", "5": "", "6": "<0xC3>", "+6": "six"})");
    platform::logging::CaptureSink log;
    const TokenVocabulary vocabulary = cohere::loadVocabulary(directory.path());
    const TokenVocabulary expected = {{12, "a"},          {13, "b"}, {-2, "neg"},
                                      {INT64_MAX, "max"}, {5, ""},   {6, "six"}};  // the later of "6" and "+6" wins
    EXPECT_EQ(vocabulary, expected);
    // The logged count is of stored entries, 6, not the 13 keys in the file.
    bool logged = false;
    for (const auto& record : log.records())
        logged = logged || (record.category == "CoherePipeline" && record.message == "Loaded vocabulary with 6 tokens");
    EXPECT_TRUE(logged);
}

TEST(CohereVocabularyTest, AnythingButAnObjectOfStringsIsRefused) {
    sonaric::testing::TemporaryDirectory directory;
    // Each text parses as JSON but is not an object whose values are all strings: an array, a
    // number value, a null value, a bare string, a bare number and an array value.
    for (const std::string text :
         {R"(["a", "b"])", R"({"1": 2})", R"({"1": "a", "2": null})", R"("text")", "3", R"({"1": ["a"]})"}) {
        writeText(directory / "vocab.json", text);
        try {
            cohere::loadVocabulary(directory.path());
            ADD_FAILURE() << text;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.errorCase(), CohereAsrError::Case::modelNotFound) << text;
            // The description adds "Model not found: " in front of the message.
            EXPECT_EQ(e.errorDescription(), "Model not found: Invalid vocab.json format") << text;
        }
    }
    // JSON and file errors pass through as they are.
    writeText(directory / "vocab.json", R"({"1": "a")");
    EXPECT_THROW(cohere::loadVocabulary(directory.path()), std::exception);
    try {
        cohere::loadVocabulary(directory.path());
    } catch (const CohereAsrError&) {
        ADD_FAILURE() << "a parse error is not the format error";
    } catch (const std::exception&) {
    }
    fs::remove(directory / "vocab.json");
    EXPECT_THROW(cohere::loadVocabulary(directory.path()), std::exception);
    // A directory in place of the file also throws.
    fs::create_directory(directory / "vocab.json");  // not a regular file
    EXPECT_THROW(cohere::loadVocabulary(directory.path()), std::exception);
}

// Positive scores are divided by the penalty and negative ones multiplied: 2.4 / 1.2 = 2.0 and
// −1.2 × 1.2 = −1.44. Id 500 appears twice but is penalised once, since twice would give about
// 1.67. A zero stays zero, and ids −1, 600 and 1000 lie outside the 600 scores and are skipped.
TEST(CohereScoreRulesTest, RepetitionPenaltyOncePerDistinctId) {
    std::vector<float> scores(600, 0.0f);
    scores[500] = 2.4f;
    scores[7] = -1.2f;
    scores[8] = 0.0f;
    const std::vector<std::int64_t> history = {500, 7, 500, 8, -1, 600, 1000};
    cohere::applyRepetitionPenalty(scores, history, 1.2f);
    EXPECT_FLOAT_EQ(scores[500], 2.0f);
    EXPECT_FLOAT_EQ(scores[7], -1.44f);
    EXPECT_EQ(scores[8], 0.0f);
    EXPECT_EQ(scores[9], 0.0f);

    // A penalty of 1.0 and an empty history both leave the scores unchanged.
    std::vector<float> untouched = {1.0f, -1.0f, 3.0f};
    cohere::applyRepetitionPenalty(untouched, std::vector<std::int64_t>{0, 1, 2}, 1.0f);
    cohere::applyRepetitionPenalty(untouched, std::vector<std::int64_t>{}, 2.0f);
    EXPECT_EQ(untouched, (std::vector<float>{1.0f, -1.0f, 3.0f}));
}

// The last n − 1 ids are the key. Each earlier place where the key occurs bans the id that
// followed it. In {7, 8, 9, 4, 7, 8} with n = 3 the key is 7 8, earlier followed by 9. With n = 1
// the key is empty and every id in the history is banned, while n ≤ 0 bans nothing.
TEST(CohereScoreRulesTest, NoRepeatNgramBansWhatWouldCompleteAnEarlierNgram) {
    const struct {
        std::int64_t n;
        std::vector<std::int64_t> history;
        std::vector<std::int64_t> banned;
    } cases[] = {
        {3, {7, 8, 9, 4, 7, 8}, {9}},
        {3, {7, 8}, {}},
        {2, {500, 600, 500}, {600}},  // the key is 500; 500 itself would repeat "600 500" and stays
        {2, {5, 6, 5, 7, 5}, {6, 7}},
        {1, {3, 4, 4}, {3, 4}},
        {0, {3, 4}, {}},
        {-1, {3, 4}, {}},
        {4, {1, 2}, {}},  // shorter than n − 1
        {2, {9}, {}},
        {2, {1, 1}, {1}},
        {3, {1, 2, 20, 1, 2}, {}},  // 20 lies outside the scores
        {1, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> scores(10, 1.0f);
        cohere::applyNoRepeatNgram(scores, c.history, c.n);
        for (std::int64_t id = 0; id < 10; ++id) {
            const bool banned = std::find(c.banned.begin(), c.banned.end(), id) != c.banned.end();
            // A banned score becomes exactly −1e9; all the others keep their 1.0.
            EXPECT_EQ(scores[static_cast<std::size_t>(id)], banned ? -1e9f : 1.0f) << "n " << c.n << " id " << id;
        }
    }
}

// Byte pieces take two hex digits in either case and are decoded as UTF-8, with U+FFFD for invalid
// runs. Pieces such as <0xG1> and <0x414> stay literal text. Ids 0 to 4, 14 and 25 add nothing to
// the text, and the ends are trimmed of tabs and U+3000 but not of line breaks.
TEST(CohereDetokenizeTest, PiecesBytesControlTokensAndTrim) {
    const TokenVocabulary vocabulary = {
        {0, "<unk>"},    {1, "<nospeech>"}, {2, "<pad>"},        {3, "</s>"},    {4, "<s>"},     {10, "\u2581Hello"},
        {11, "<0xC3>"},  {12, "<0xA9>"},    {13, "\u2581world"}, {14, "<|en|>"}, {15, ""},       {16, "<0xe2>"},
        {17, "<0x82>"},  {18, "<0xAC>"},    {19, "\t"},          {20, "\n"},     {21, "<0xG1>"}, {22, "<0x41"},
        {23, "<0x414>"}, {24, "\u3000x"},   {25, "<|"},          {26, "<0xFF>"}, {27, "\u2581"},
    };
    const struct {
        std::vector<std::int64_t> ids;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{10, 11, 12, 13}, "Hello\u00e9 world"},
        {{10, 11}, "Hello\uFFFD"},  // a lone lead byte at the end
        {{0, 1, 2, 3, 4, 10, 14, 25, 15, 13}, "Hello world"},
        {{16, 17, 18}, "\u20AC"},        // lower-case hex digits
        {{16, 17, 10}, "\uFFFD Hello"},  // one U+FFFD for the maximal invalid subsequence
        {{26, 26}, "\uFFFD\uFFFD"},
        {{19, 10, 19}, "Hello"},               // tabs trimmed
        {{20, 10, 20}, "\n Hello\n"},          // line breaks are not
        {{21, 22, 23}, "<0xG1><0x41<0x414>"},  // not byte pieces
        {{24}, "x"},                           // U+3000 is a space separator
        {{99, 27, 10, 27}, "Hello"},
    };
    // Failures are labelled with the ids, since the cases carry no names.
    for (const auto& c : cases)
        EXPECT_EQ(cohere::detokenize(c.ids, vocabulary), c.text) << ::testing::PrintToString(c.ids);
}

}  // namespace
