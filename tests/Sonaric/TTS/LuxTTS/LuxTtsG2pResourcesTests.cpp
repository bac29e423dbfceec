// The bundled G2P resources: the generator that writes them from a Festival-format dictionary, and the
// files the build generated from the CMU dictionary.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Foundation/Resources.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tools/luxtts-g2p-resources/RawDeflate.hpp"

namespace sonaric {
namespace luxtts_resources_tests {

void writeFileText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs the resource generator on a small dictionary of its own.
class LuxTtsG2pGeneratorTests : public ::testing::Test {
protected:
    int generate(const std::string& dictionary) {
        writeFileText(folder_ / "dict.out", dictionary);
        writeFileText(folder_ / "copyright", "NOTICE OF THE SOURCE\n");
        writeFileText(folder_ / "hand.tsv", "# a comment\nto\ttə\ttˈuː\n");
        std::string letters;
        for (char c = 'a'; c <= 'z'; ++c)
            if (c != 'b') letters += std::string(letters.empty() ? "" : ",") + "\"" + c + "\":\"ɛ" + c + "\"";
        writeFileText(folder_ / "hand.json", R"({"phrases": {}, "homographs": {}, "flag_set": {"verbf": ["to"]},
                                                 "letters": {)" +
                                                 letters + "}}");
        return testing::runProgram({LUXTTS_G2P_RESOURCES_TOOL, (folder_ / "dict.out").string(),
                                    (folder_ / "copyright").string(), (folder_ / "hand.tsv").string(),
                                    (folder_ / "hand.json").string(), output().string()});
    }
    std::filesystem::path output() const { return folder_ / "out"; }
    LuxTtsG2p load() const {
        return LuxTtsG2p::load(output() / "luxtts_en_us_lexicon.tsv.zz", output() / "luxtts_en_us_g2p_aux.json");
    }

    testing::TemporaryDirectory folder_;
};

// Enough words to pass the generator's size check, each a plain one-syllable entry.
std::string fillerWords() {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
        std::string word = "zz";
        for (int n = i; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
        out += "(\"" + word + "\" nil (((z ih) 1)))\n";
    }
    return out;
}

TEST_F(LuxTtsG2pGeneratorTests, FestivalEntriesBecomeIpaReadings) {
    const std::string dictionary =
        "MNCL\n"
        "(\"hello\" nil (((hh ax) 0) ((l ow) 1)))\n"
        "(\"water\" nil (((w ao) 1) ((t er) 0)))\n"
        "(\"aardvark\" nil (((aa r d) 1) ((v aa r k) 1)))\n"
        "(\"understand\" nil (((ah n) 1) ((d er) 0) ((s t ae n d) 1)))\n"
        "(\"record\" n (((r eh) 1) ((k er d) 0)))\n"
        "(\"record\" v (((r ax) 0) ((k ao r d) 1)))\n"
        "(\"get\" nil (((g eh t) 1)))\n"
        "(\"AWOL\" n (((ey) 1) ((w ao l) 0)))\n"
        "(\"church\" nil (((ch er ch) 1)))\n"
        "(\"judge\" nil (((jh ah jh) 1)))\n"
        "(\"to\" nil (((t uw) 1)))\n"
        "(\"b\" nil (((b iy) 1)))\n" +
        fillerWords();
    ASSERT_EQ(generate(dictionary), 0);
    const LuxTtsG2p g2p = load();
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"hello", "həlˈoʊ"},                        // stress mark before the stressed vowel, not the syllable
        {"water", "wˈɔːɾɚ"},                        // flapped /t/, unstressed r-coloured vowel
        {"aardvark", "ˈɑːɹdvˌɑːɹk"},                // two stressed syllables at the end: a compound
        {"understand", "ˌʌndɚstˈænd"},              // otherwise the last stressed syllable is the primary
        {"record", "ɹˈɛkɚd"},                       // a homograph's row is its noun reading
        {"to record", "tə ɹəkˈɔːɹd"},               // the hand-written "to" row, and the verb reading after it
        {"to", "tˈuː"},                             // the hand-written final reading
        {"get AWOL", "ɡˈɛɾ ˈeɪwɔːl"},               // flap before a vowel; capitals kept as a word, not spelled
        {"awol", "ˈeɪwɔːl"},                        // found in lower case too
        {"church's judges", "tʃˈɜːtʃɪz dʒˈʌdʒɪz"},  // sibilant endings after tʃ and dʒ
        {"BB", "bˌiːbˈiː"},                         // the letters of the dictionary
        {"AB", "ˌɛabˈiː"},                          // and of the hand-written table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p.phonemize(c.text), c.expected);
    }
    const std::string notice = readFileText(output() / "luxtts_en_us_g2p.COPYING");
    EXPECT_NE(notice.find("festlex-cmu"), std::string::npos);
    EXPECT_NE(notice.find("NOTICE OF THE SOURCE"), std::string::npos);
}

TEST_F(LuxTtsG2pGeneratorTests, BadInputWritesNothing) {
    for (const std::string& dictionary :
         {std::string("(\"odd\" nil (((q q) 1)))\n") + fillerWords(),
          std::string("(\"open\" nil (((ow) 1)\n") + fillerWords(), std::string("(\"few\" nil (((f y uw) 1)))\n")}) {
        SCOPED_TRACE(dictionary.substr(0, 30));
        EXPECT_NE(generate(dictionary), 0);
        EXPECT_FALSE(std::filesystem::exists(output() / "luxtts_en_us_lexicon.tsv.zz"));
        EXPECT_FALSE(std::filesystem::exists(output() / "luxtts_en_us_g2p_aux.json"));
    }
}

// More entries than the index is first sized for: it grows, and every entry, the last line of a repeated
// word included, is still found.
TEST(LuxTtsG2pLargeLexicon, IndexGrowsPastItsInitialSize) {
    std::string lexicon;
    const int count = 200000;
    for (int i = 0; i < count; ++i) lexicon += "w" + std::to_string(i) + "\tr" + std::to_string(i) + "\n";
    lexicon += "w7\tlater\n";
    const LuxTtsG2p g2p = LuxTtsG2p::fromData(luxtts_resources::deflateRaw(lexicon),
                                              R"({"phrases": {}, "homographs": {}, "flag_set": {}, "letters": {}})");
    EXPECT_EQ(g2p.entryCount(), static_cast<std::size_t>(count));
    for (const int i : {0, 1, 99999, 140000, 183500, count - 1}) {
        SCOPED_TRACE(i);
        const auto row = g2p.lookup("w" + std::to_string(i));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->mid, "r" + std::to_string(i));
    }
    EXPECT_EQ(g2p.lookup("w7")->mid, "later");
    EXPECT_FALSE(g2p.lookup("w" + std::to_string(count)));
    // A copy shares the text its rows view.
    const LuxTtsG2p copy = g2p;
    EXPECT_EQ(copy.lookup("W12")->mid, "r12");
}

// The resources the build generated from festlex-cmu, found the way the framework finds them.
class LuxTtsG2pBundledResources : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("SONARIC_RESOURCES_DIR")) previous_ = value;
        ::unsetenv("SONARIC_RESOURCES_DIR");
        if (!platform::Resources::find(LuxTtsG2p::lexiconResource) ||
            !platform::Resources::find(LuxTtsG2p::auxResource))
            GTEST_SKIP() << "no generated G2P resources (festlex-cmu is not installed)";
    }
    void TearDown() override {
        if (previous_) ::setenv("SONARIC_RESOURCES_DIR", previous_->c_str(), 1);
    }

private:
    std::optional<std::string> previous_;
};

TEST_F(LuxTtsG2pBundledResources, EveryWordTheNormaliserWritesIsInTheLexicon) {
    const LuxTtsG2p g2p = LuxTtsG2p::init();
    for (const std::string& word : LuxTtsEnglishNormalizer::writtenWords()) {
        const auto row = g2p.lookup(word);
        if (!row) {
            ADD_FAILURE() << "no lexicon entry for " << word;
            continue;
        }
        EXPECT_FALSE(row->mid.empty()) << word;
    }
    // "Mrs." reads as the dictionary's "mrs", not as a suffixed "mises".
    EXPECT_EQ(g2p.lookup("misess")->mid, g2p.lookup("mrs")->mid);
    const std::string reading = g2p.phonemize("Mrs. Smith");
    EXPECT_EQ(reading.rfind(std::string(g2p.lookup("mrs")->mid), 0), 0u) << reading;
}

TEST_F(LuxTtsG2pBundledResources, PhonemizeCommonEnglishFromTheLexicon) {
    const LuxTtsG2p g2p = LuxTtsG2p::init();
    EXPECT_GT(g2p.entryCount(), 100000u);
    const std::string paragraph =
        "The quick brown fox jumps over the lazy dog. We went to the market on Monday morning, and I bought "
        "some fresh bread, apples and cheese for my family. It was a beautiful day, so we decided to walk home "
        "through the park. Children were playing near the water while their parents talked about work, school "
        "and the weather. Later that evening, everyone sat together around the table, shared stories and "
        "laughed until it was time to sleep. Don't you think it's wonderful when people take the time to enjoy "
        "simple things? They couldn't find the keys, but we'll look again tomorrow.";
    const std::string phonemes = g2p.phonemize(paragraph);
    // No Festival phone names or other letters outside the IPA readings.
    EXPECT_EQ(phonemes.find_first_of("cgqrxyABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << phonemes;

    // Every word of two letters or more is read from the lexicon, not spelled out.
    std::vector<std::string> words;
    std::string word;
    for (const char c : paragraph + " ") {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'') {
            word += c;
        } else {
            if (word.size() >= 2) words.push_back(word);
            word.clear();
        }
    }
    for (const std::string& w : words) {
        SCOPED_TRACE(w);
        EXPECT_NE(g2p.phonemize(w), g2p.spellLetters(w));
    }

    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        {"I want to record it.", "aɪ wˈɑːnt tə ɹəkˈɔːɹd ˈɪt."},
        {"The record is here.", "ðə ɹˈɛkɚd ɪz hˈɪɹ."},
        {"What are you looking at?", "wʌɾ ɚ ju lˈʊkɪŋ ˈæt?"},
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"NASA", "nˈæsə"},
        {"Get up.", "ɡˈɛɾ ˈʌp."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p.phonemize(c.text), c.expected);
    }
}

}  // namespace luxtts_resources_tests
}  // namespace sonaric
