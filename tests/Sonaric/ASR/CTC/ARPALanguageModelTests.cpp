// Loading ARPA files the tests write (line endings, separators, sections, "\end\", malformed and
// non-UTF-8 lines, chunk boundaries, files that cannot be opened) and scoring with back-off.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

using namespace sonaric;
using Entry = ARPALanguageModel::Entry;

namespace {

class ARPALanguageModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder =
            std::filesystem::temp_directory_path() / ("arpa-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    ARPALanguageModel loadText(const std::string& text) {
        const auto path = folder / "model.arpa";
        std::ofstream(path, std::ios::binary) << text;
        return ARPALanguageModel::load(path);
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> result;
        for (const auto& r : log.records())
            if (r.category == "ARPALanguageModel") result.push_back(r.message);
        return result;
    }

    std::filesystem::path folder;
    platform::logging::CaptureSink log;
};

TEST_F(ARPALanguageModelTest, EmptyOrHeaderOnlyFilesGiveAnEmptyModel) {
    for (const std::string text : {"", "\\data\\\nngram 1=0\n\n", "\\data\\\n\\end\\\n"}) {
        const auto lm = loadText(text);
        EXPECT_TRUE(lm.unigrams.empty());
        EXPECT_TRUE(lm.bigrams.empty());
        EXPECT_FLOAT_EQ(lm.score("anything", std::nullopt), -23.026f);
    }
    EXPECT_TRUE(warnings().empty());
    const ARPALanguageModel empty;
    EXPECT_EQ(empty.score("x", std::string("y")), ARPALanguageModel::unkLogProb);
}

// The declared counts only size the maps: absurd or malformed ones neither allocate for them nor
// change what is read.
TEST_F(ARPALanguageModelTest, DeclaredCountsDoNotBoundOrInflateTheModel) {
    for (const std::string header : {"ngram 1=18446744073709551615\nngram 2=99999999999999\n", "ngram 1=1\nngram 2=0\n",
                                     "ngram 1 = x\nngram =3\nngram 2=-4\n"}) {
        const auto lm = loadText("\\data\\\n" + header +
                                 "\n\\1-grams:\n-1\ta\t-0.5\n-2\tb\n-3\tc\n\\2-grams:\n-0.5\ta b\n-0.25\ta c\n"
                                 "-0.75\tb c\n\\end\\\n");
        EXPECT_EQ(lm.unigrams.size(), 3u) << header;
        ASSERT_EQ(lm.bigrams.size(), 2u) << header;
        EXPECT_EQ(lm.bigrams.at("a").size(), 2u) << header;
        EXPECT_FLOAT_EQ(lm.score("c", std::string("b")), -0.75f * ARPALanguageModel::log10ToNat) << header;
        EXPECT_TRUE(warnings().empty()) << header;
    }
}

TEST_F(ARPALanguageModelTest, ReadsUnigramsAndBigramsInNaturalLog) {
    const auto lm = loadText(
        "junk before data\r\n"
        "\\data\\\r\n"
        "ngram 1=3\r\n"
        "ngram 2=2\r\n"
        "\r\n"
        "\\1-grams:\r\n"
        "-1\thello\t-0.5\r\n"
        "-2 world\r\n"
        "-3 there notanumber\r\n"
        "-1.5 hello -0.25\r\n"  // the last line of a key wins
        "\\2-grams:\r\n"
        "-0.25\t\thello world\t-0.125\r\n"
        "-0.75 hello\r\n"  // too few fields: ignored quietly
        "\\3-grams:\n"
        "-0.1 hello world there\n"
        "\\end\\\n"
        "-9 after end\n"
        "not a number either\n");
    const float ln10 = ARPALanguageModel::log10ToNat;
    EXPECT_EQ(lm.unigrams.size(), 3u);
    EXPECT_EQ(lm.unigrams.at("hello"), (Entry{-1.5f * ln10, -0.25f * ln10}));
    EXPECT_EQ(lm.unigrams.at("world"), (Entry{-2.0f * ln10, 0.0f}));
    EXPECT_EQ(lm.unigrams.at("there"), (Entry{-3.0f * ln10, 0.0f}));
    ASSERT_EQ(lm.bigrams.size(), 1u);
    ASSERT_EQ(lm.bigrams.at("hello").size(), 1u);
    EXPECT_EQ(lm.bigrams.at("hello").at("world"), (Entry{-0.25f * ln10, -0.125f * ln10}));
    // Only the line before "\data\" is malformed; lines after "\end\" are not read.
    EXPECT_EQ(warnings(), std::vector<std::string>{"Skipping malformed ARPA line: junk before data"});
}

TEST_F(ARPALanguageModelTest, UnigramWithoutBackoffStoresTheConvertedLogProb) {
    const auto lm = loadText("\\1-grams:\n-1 a");  // no final line feed
    EXPECT_EQ(lm.unigrams.at("a"), (Entry{-2.3025851f, 0.0f}));
}

TEST_F(ARPALanguageModelTest, NumbersUseCLocaleNotation) {
    const auto lm = loadText(
        "\\1-grams:\n"
        "-1e-1 a +0.5\n"
        "+2 b\n"
        "-0,5 c\n"
        "0x10 d\n"
        "1.5x e\n");
    const float ln10 = ARPALanguageModel::log10ToNat;
    EXPECT_EQ(lm.unigrams.at("a"), (Entry{-0.1f * ln10, 0.5f * ln10}));
    EXPECT_EQ(lm.unigrams.at("b"), (Entry{2.0f * ln10, 0.0f}));
    EXPECT_EQ(lm.unigrams.count("c") + lm.unigrams.count("d") + lm.unigrams.count("e"), 0u);
    EXPECT_EQ(warnings().size(), 3u);
}

TEST_F(ARPALanguageModelTest, InvalidUTF8EndsTheLoadWithAWarningNamingTheLine) {
    const auto lm = loadText("\\1-grams:\n-1 before\n-1 bad\xff\xfe\n-1 after\n");
    EXPECT_EQ(lm.unigrams.size(), 1u);
    EXPECT_TRUE(lm.unigrams.contains("before"));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("line 3"), std::string::npos) << w[0];
}

TEST_F(ARPALanguageModelTest, LinesAcrossChunkBoundariesAreWhole) {
    // The second unigram line straddles the first 64 KiB boundary; the one after it starts a chunk.
    std::string text = "\\1-grams:\n";
    const std::string filler = "-1 " + std::string(ARPALanguageModel::chunkSize - text.size() - 3 - 1 - 10, 'f') + "\n";
    text += filler;
    text += "-2 straddling-the-chunk-boundary\n-3 last";
    const auto lm = loadText(text);
    EXPECT_EQ(lm.unigrams.size(), 3u);
    EXPECT_FLOAT_EQ(lm.unigrams.at("straddling-the-chunk-boundary").logProb, -2.0f * ARPALanguageModel::log10ToNat);
    EXPECT_FLOAT_EQ(lm.unigrams.at("last").logProb, -3.0f * ARPALanguageModel::log10ToNat);
}

// A line may span many chunks; up to the limit it loads whole, and the lines after it as well.
TEST_F(ARPALanguageModelTest, LinesUpToTheLimitLoadWholeAcrossManyChunks) {
    constexpr std::size_t limit = ARPALanguageModel::maximumLineLength;
    // The long line starts inside the first chunk and ends in the seventeenth, exactly at the limit.
    const std::string longWord(limit - 3, 'w');
    std::string text = "\\1-grams:\n-1 a\n";
    text += "-2 " + longWord + "\n-3 b\n\\2-grams:\n-4 a " + longWord.substr(0, 70000) + "\n";
    const auto lm = loadText(text);
    EXPECT_EQ(lm.unigrams.size(), 3u);
    ASSERT_TRUE(lm.unigrams.contains(longWord));
    EXPECT_FLOAT_EQ(lm.unigrams.at(longWord).logProb, -2.0f * ARPALanguageModel::log10ToNat);
    EXPECT_FLOAT_EQ(lm.unigrams.at("b").logProb, -3.0f * ARPALanguageModel::log10ToNat);
    EXPECT_FLOAT_EQ(lm.score(longWord.substr(0, 70000), std::string("a")), -4.0f * ARPALanguageModel::log10ToNat);
    // The last line, without a line feed, is held to the same limit.
    const auto last = loadText("\\1-grams:\n-1 " + std::string(limit - 3, 'z'));
    EXPECT_TRUE(last.unigrams.contains(std::string(limit - 3, 'z')));
}

// A line over the limit ends the load with the loader's error, whether it ends in a line feed, ends
// the file, or never ends: a file of gigabytes without a line feed fails after reading about one
// line's worth of it, in memory of one line and one chunk.
TEST_F(ARPALanguageModelTest, ALineOverTheLimitFailsTheLoad) {
    constexpr std::size_t limit = ARPALanguageModel::maximumLineLength;
    const auto path = folder / "model.arpa";
    for (const std::string& text :
         {"\\1-grams:\n-1 a\n-1 " + std::string(limit - 2, 'w') + "\n-1 b\n",
          "\\1-grams:\n-1 " + std::string(limit - 2, 'w'), std::string(limit + 1, '\r') + "\n"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        try {
            (void)ARPALanguageModel::load(path);
            ADD_FAILURE() << "loaded a line of " << text.size() << " bytes";
        } catch (const ARPAError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open ARPA file: " + path.string());
        }
    }
    test_support::plantHostileFile(test_support::HostileFile::oversizedSparse, path, std::uintmax_t{5} << 30);
    EXPECT_THROW((void)ARPALanguageModel::load(path), ARPAError);
}

TEST_F(ARPALanguageModelTest, FilesThatCannotBeOpenedThrowCannotOpen) {
    const auto missing = folder / "missing.arpa";
    const auto fifo = folder / "fifo.arpa";
    const auto device = folder / "zero.arpa";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", device);
    for (const auto& path : {missing, folder, fifo, device}) {
        try {
            (void)ARPALanguageModel::load(path);
            ADD_FAILURE() << path;
        } catch (const ARPAError& e) {
            EXPECT_EQ(e.errorCase(), ARPAError::Case::cannotOpen);
            EXPECT_EQ(e.path(), path.string());
            EXPECT_EQ(std::string(e.what()), "Cannot open ARPA file: " + path.string());
        }
    }
}

// A loaded model keeps its entries in storage that its maps share: copies, moves and assignments
// must leave every model whole after the one it came from is gone or changed.
TEST_F(ARPALanguageModelTest, LoadedModelsCopyMoveAndAssignIndependently) {
    const std::string text =
        "\\data\\\n\\1-grams:\n-1 the -0.5\n-2 a-rather-long-word-beyond-short-strings\n"
        "\\2-grams:\n-0.25 the a-rather-long-word-beyond-short-strings\n\\end\\\n";
    const float hit = -0.25f * ARPALanguageModel::log10ToNat;
    const std::string longWord = "a-rather-long-word-beyond-short-strings";
    auto expectWhole = [&](const ARPALanguageModel& lm) {
        EXPECT_EQ(lm.unigrams.size(), 2u);
        EXPECT_FLOAT_EQ(lm.score(longWord, std::string("the")), hit);
    };
    std::optional<ARPALanguageModel> original = loadText(text);
    const ARPALanguageModel copy = *original;
    ARPALanguageModel assigned = loadText("\\1-grams:\n-1 other\n");
    assigned = *original;
    ARPALanguageModel moved = std::move(*original);
    original.reset();
    expectWhole(copy);
    expectWhole(assigned);
    expectWhole(moved);

    // Growing a copy or a moved-to model after its source is gone.
    ARPALanguageModel grown = copy;
    for (int i = 0; i < 1000; ++i) grown.bigrams["the"]["w" + std::to_string(i)] = {-1.0f, 0};
    moved.unigrams["new"] = {-3.0f, 0};
    expectWhole(copy);
    EXPECT_EQ(grown.bigrams.at("the").size(), 1001u);
    EXPECT_EQ(moved.unigrams.size(), 3u);
    ARPALanguageModel reassigned;
    reassigned = std::move(moved);
    EXPECT_FLOAT_EQ(reassigned.score("new", std::nullopt), -3.0f);
}

TEST(ARPAScoreTest, BigramHitAloneElseBackoffPlusUnigram) {
    ARPALanguageModel lm;
    lm.unigrams = {{"the", {-1.0f, -0.5f}}, {"cat", {-2.0f, -0.25f}}};
    lm.bigrams = {{"the", {{"cat", {-0.75f, -9.0f}}}}};
    const struct {
        std::string word;
        std::optional<std::string> prev;
        float expected;
    } cases[] = {
        {"cat", "the", -0.75f},         // bigram hit: its log-prob alone
        {"the", "the", -0.5f + -1.0f},  // back-off of "the" + unigram
        {"dog", "the", -0.5f + ARPALanguageModel::unkLogProb},
        {"cat", std::nullopt, -2.0f},  // no previous word: no back-off
        {"cat", "unknown", -2.0f},     // previous word without a unigram adds nothing
        {"dog", std::nullopt, ARPALanguageModel::unkLogProb},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(lm.score(c.word, c.prev), c.expected) << c.word;
}

}  // namespace
