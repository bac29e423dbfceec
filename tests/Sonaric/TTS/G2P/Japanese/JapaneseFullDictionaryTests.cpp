#include <gtest/gtest.h>

#include "JapaneseTestDictionary.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"

namespace sonaric::japanese_full_dictionary_tests {
namespace {

// The full-size dictionary compiled from mecab-ipadic at build time, with an empty word list.
class JapaneseFullDictionaryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::filesystem::path source = JAPANESE_FULL_DICTIONARY;
        if (!std::filesystem::exists(source / "sys.dic")) return;
        directory = new testing::TemporaryDirectory;
        for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"})
            std::filesystem::create_symlink(source / name, *directory / name);
        testing::writeText(*directory / "ja_words.txt", "\n");
        g2p = JapaneseG2P::load(directory->path()).release();
    }
    static void TearDownTestSuite() {
        delete g2p;
        delete directory;
        g2p = nullptr;
        directory = nullptr;
    }
    void SetUp() override {
        if (g2p == nullptr) GTEST_SKIP() << "no full-size dictionary at " << JAPANESE_FULL_DICTIONARY;
    }

    static inline testing::TemporaryDirectory* directory = nullptr;
    static inline JapaneseG2P* g2p = nullptr;
};

// Numbers written out in kana (read word by word as the dictionary cuts the kana), kana-only words,
// geminates and long vowels from the dictionary's pronunciations.
TEST_F(JapaneseFullDictionaryTest, SentencesOfKnownReading) {
    struct Case {
        const char* text;
        const char* phonemes;
    };
    const Case cases[] = {
        {"りんごを3個ください。", "ɾʲiŋɡo o saɴ ko kɯdasai."},
        {"学校に行きます。", "ɡaʔkoː ɲi ikʲi masɨ."},
        {"コーヒーが好きです。", "koːçiː ɡa sɨkʲi desɨ."},
        {"12345円", "iʨi ma ɴ ɲi seɴ saɴ bʲakɯjoɲʥɨɯɡo eɴ"},
        {"ありがとう", "aɾʲiɡatoː"},
        {"ちょっと待って", "ʨoʔto maʔte"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p->phonemize(c.text), c.phonemes) << c.text;
}

}  // namespace
}  // namespace sonaric::japanese_full_dictionary_tests
