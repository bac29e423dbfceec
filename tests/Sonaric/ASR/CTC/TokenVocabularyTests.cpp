// The vocabulary file of the CTC-style recognisers: both forms, the key rules, the order rule for two
// keys naming one id, and the files and documents that are refused.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder in the system temporary directory and writes vocab.json there;
// loadVocabulary reads that file from the folder it is given.
class TokenVocabularyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time from sharing
        // one folder.
        folder = fs::temp_directory_path() / ("sonaric-vocabulary-test-" + std::to_string(::getpid()));
        // Clears anything left by an earlier run with the same process id.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    // Each call truncates and rewrites vocab.json. The temporary stream is closed at the end of
    // the statement, before the next load reads the file.
    void write(const std::string& text) { std::ofstream(folder / "vocab.json", std::ios::binary) << text; }

    fs::path folder;
};

TEST_F(TokenVocabularyTest, ReadsBothForms) {
    const struct {
        std::string json;
        TokenVocabulary expected;
    } cases[] = {
        {R"(["<blank>", "<s>", "</s>", "\u2581ni"])", {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "\u2581ni"}}},
        {"[]", {}},
        {"{}", {}},
        {R"({"5": "a", "x": "b"})", {{5, "a"}}},
        {R"({"-1": "neg", "+2": "plus", "03": "zero-led"})", {{-1, "neg"}, {2, "plus"}, {3, "zero-led"}}},
        {R"({" 8": "a", "9 ": "b", "0x1": "c", "1e2": "d", "1.0": "e", "": "f", "-": "g", "٣": "h"})", {}},
        {R"({"9223372036854775807": "max", "9223372036854775808": "over", "-9223372036854775808": "min"})",
         {{INT64_MAX, "max"}, {INT64_MIN, "min"}}},
        // Two keys naming one id: the later one in the file wins, whatever the keys' own order.
        {R"({"7": "first", "+7": "second"})", {{7, "second"}}},
        {R"({"+7": "first", "07": "second", "7": "third"})", {{7, "third"}}},
        {R"({"07": "first", "7": "second", "+7": "third"})", {{7, "third"}}},
        {R"({"4": "first", "4": "second"})", {{4, "second"}}},
    };
    for (const auto& c : cases) {
        write(c.json);
        EXPECT_EQ(loadVocabulary(folder), c.expected) << c.json;
    }
}

TEST_F(TokenVocabularyTest, RefusesOtherDocumentsWithTheParseMessage) {
    // Every one of these is refused with the same message: an array with a non-string element, an
    // object with a non-string or null value, a bare scalar, truncated or non-JSON text, and an
    // empty file.
    for (const std::string json : {"[1, 2]", R"(["a", 2])", R"({"1": "a", "2": 3})", R"({"1": null})", "\"text\"", "42",
                                   "[\"a\"", "not json", ""}) {
        write(json);
        try {
            loadVocabulary(folder);
            // Reached only when nothing is thrown. An exception of another type escapes the catch
            // and fails the test as well.
            FAIL() << json;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed) << json;
            EXPECT_STREQ(e.what(), "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
        }
    }
}

// Nothing has been written yet, so the first load meets a missing file.
TEST_F(TokenVocabularyTest, AMissingOrIrregularFileIsAFileError) {
    EXPECT_THROW(loadVocabulary(folder), platform::PlatformError);
    fs::create_directories(folder / "vocab.json");
    EXPECT_THROW(loadVocabulary(folder), platform::PlatformError);
    fs::remove(folder / "vocab.json");
    // No writer ever opens this pipe, so a plain blocking open for reading would hang the test.
    // ASSERT stops the test here if the pipe cannot be made.
    ASSERT_EQ(::mkfifo((folder / "vocab.json").c_str(), 0600), 0);
    EXPECT_THROW(loadVocabulary(folder), platform::PlatformError);  // refused without blocking on the pipe
}

}  // namespace
