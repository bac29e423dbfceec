/*
 * Loads JapaneseG2P from a temporary folder holding a copy of the tiny test dictionary and a
 * ja_words.txt word list. Each test then checks phonemes, word-list parsing or how loading fails.
 * SetUp writes "日本語です" as the word list, and tests that need another list overwrite it before
 * calling load.
 */
#include <gtest/gtest.h>

#include "JapaneseTestDictionary.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace sonaric::japanese_g2p_tests {
namespace {

using testing::TemporaryDirectory;

class JapaneseG2PTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::copyTinyDictionary(dir.path());
        testing::writeText(dir / "ja_words.txt", "日本語です\n");
    }

    // Returns the first text of the inputProcessingFailed error that phonemize throws, or "(no
    // error)" when it throws none. A missing error therefore shows up as a mismatched string.
    std::string inputFailure(JapaneseG2P& g2p, std::string_view text) {
        try {
            g2p.phonemize(text);
        } catch (const KokoroAneError& e) {
            EXPECT_EQ(e.errorCase(), KokoroAneError::Case::inputProcessingFailed);
            return e.texts().at(0);
        }
        return "(no error)";
    }

    TemporaryDirectory dir;
};

// With 本語 as the only listed word, 日本 on its own reads ɲiʔpoɴ but reads ɲihoŋɡo within 日本語. 個
// yields nothing, and round brackets become « ».
TEST_F(JapaneseG2PTest, PhonemizesOverTheTinyDictionary) {
    testing::writeText(dir / "ja_words.txt", "本語\n");
    auto g2p = JapaneseG2P::load(dir.path());
    struct Case {
        const char* text;
        const char* phonemes;
    };
    const Case cases[] = {
        {"日本語です", "ɲihoŋɡo desɨ"},
        {"  日本語です\n", "ɲihoŋɡo desɨ"},
        {"学校。", "ɡaʔkoɯ."},
        {"日本「本」", "ɲiʔpoɴ “hoɴ”"},
        {"3個", "saɴ"},
        {"タカ", "taka"},
        {"あっ日本", "aʔɲiʔpoɴ"},
        {"本語", "hoŋɡo"},
        {"OK", "OK"},
        {"(本)", "«hoɴ»"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p->phonemize(c.text), c.phonemes) << c.text;
}

// The default entry 日本語です merges the whole phrase into one token, so no space separates ɡo from
// desɨ as it does in the test above.
TEST_F(JapaneseG2PTest, DictionaryWordsMergeTokenizerWords) {
    auto g2p = JapaneseG2P::load(dir.path());
    EXPECT_EQ(g2p->phonemize("日本語です"), "ɲihoŋɡodesɨ");
}

// Input that is only whitespace, including U+3000 and CR LF, is reported as empty. Input with
// content but no phonemes gets a message quoting it.
TEST_F(JapaneseG2PTest, InputErrors) {
    auto g2p = JapaneseG2P::load(dir.path());
    for (const char* blank : {"", "   ", "\r\n\n", "\u3000\t"})
        EXPECT_EQ(inputFailure(*g2p, blank), "Japanese G2P received empty text.");
    EXPECT_EQ(inputFailure(*g2p, " 個 "), "Japanese G2P produced no phonemes for ' 個 '.");
    try {
        g2p->phonemize("個");
    } catch (const KokoroAneError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "KokoroAne input processing failed: Japanese G2P produced no phonemes for '個'.");
    }
}

TEST_F(JapaneseG2PTest, WordList) {
    using Set = std::unordered_set<std::string>;
    EXPECT_EQ(JapaneseG2P::parseWordList("a\r\nb\r\n"), JapaneseG2P::parseWordList("a\nb\n"));
    EXPECT_EQ(JapaneseG2P::parseWordList("a\r\nb\r\n"), (Set{"a", "b"}));
    // Lines split at LF, CR, U+2028, U+2029, U+0085, VT and FF, with tabs and U+3000 trimmed.
    // Because the result is a set, repeated words collapse.
    EXPECT_EQ(JapaneseG2P::parseWordList("\u3000本\t\n\n\r\rc\u2028d\u2029e\u0085f\vg\fh"),
              (Set{"本", "c", "d", "e", "f", "g", "h"}));
    EXPECT_EQ(JapaneseG2P::parseWordList("x\ny\nx"), (Set{"x", "y"}));
    EXPECT_TRUE(JapaneseG2P::parseWordList("").empty());
    testing::writeText(dir / "ja_words.txt", "\u3000日本語です\r\n");
    EXPECT_EQ(JapaneseG2P::load(dir.path())->dictionaryWords(), (Set{"日本語です"}));
}

TEST_F(JapaneseG2PTest, LoadFailures) {
    std::filesystem::remove(dir / "ja_words.txt");
    try {
        JapaneseG2P::load(dir.path());
        ADD_FAILURE() << "loaded without ja_words.txt";
    } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.code(), 260);
    }
    testing::writeText(dir / "ja_words.txt", "\xFF\xFE");
    EXPECT_THROW(JapaneseG2P::load(dir.path()), platform::PlatformError);
    // ja_words.txt still holds FF FE here, so this also requires the broken matrix.bin to be
    // reported before the word list's bytes are rejected.
    testing::writeText(dir / "matrix.bin", "xx");
    EXPECT_THROW(JapaneseG2P::load(dir.path()), KokoroAneError);
}

// Each file of the front end comes from a model folder: what stands in its place is refused at once
// with the platform's file error, never waited on, followed without end, or mapped whatever its size.
TEST_F(JapaneseG2PTest, FilesThatAreNotBoundedRegularFilesAreRefused) {
    struct Case {
        const char* file;
        std::uintmax_t limit;
    };
    for (const Case c : {Case{"ja_words.txt", JapaneseG2P::maximumWordListBytes},
                         Case{"sys.dic", JapaneseMecabDictionary::maximumFileBytes},
                         Case{"unk.dic", JapaneseMecabDictionary::maximumFileBytes},
                         Case{"char.bin", JapaneseMecabDictionary::maximumFileBytes},
                         Case{"matrix.bin", JapaneseMecabDictionary::maximumFileBytes}}) {
        for (const auto kind : test_support::allHostileFiles) {
            SCOPED_TRACE(std::string(c.file) + ": " + test_support::name(kind));
            const auto file = dir / c.file;
            // Saves the file's bytes so they can be put back afterwards, letting the next hostile
            // kind start from a loadable folder.
            const std::string kept =
                std::filesystem::exists(file) ? platform::FileIO::readRegularFile(file, c.limit) : "";
            test_support::plantHostileFile(kind, file, c.limit);
            try {
                JapaneseG2P::load(dir.path());
                ADD_FAILURE() << "loaded it";
            } catch (const platform::PlatformError& e) {
                EXPECT_TRUE(platform::FileIO::isRefusedRead(e)) << e.describing();
                EXPECT_EQ(e.filePath(), file.string());
            }
            if (c.file != std::string("ja_words.txt")) {
                EXPECT_THROW(JapaneseMecabDictionary::validateAsset(c.file, file), platform::PlatformError);
            }
            std::filesystem::remove_all(file);
            platform::FileIO::writeFile(file, kept);
        }
    }
    EXPECT_NO_THROW(JapaneseG2P::load(dir.path()));
}

}  // namespace
}  // namespace sonaric::japanese_g2p_tests
