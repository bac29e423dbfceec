/*
 * Checks the grapheme-to-phoneme converter against a small made-up lexicon, raw-deflated before
 * loading, and a matching aux JSON. The cases cover row parsing and lookup, the choice of reading
 * by context, words outside the lexicon, multi-word phrases, whole-text phonemizing with
 * punctuation, and loading from the resource folder along with its failure messages. The loading
 * fixture points SONARIC_RESOURCES_DIR at a temporary folder and puts the previous value back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tools/luxtts-g2p-resources/RawDeflate.hpp"

namespace sonaric {
namespace {

// A small made-up lexicon: word, mid, final, unstr, vowel, pause, start, rvar.
const char* const testLexicon =
    "hello\thəlˈoʊ\n"
    "world\twˈɜːld\n"
    "cat\tkˈæt\n"
    "bus\tbˈʌs\n"
    "dog\tdˈɔɡ\n"
    "apple\tˈæpəl\n"
    "pears\tpˈɛɹz\t\t\t\tpˈɛɹzʔ\n"
    "and\tˈænd\n"
    "plums\tplˈʌmz\n"
    "to\ttˈuː\n"
    "record\tɹˈɛkɚd\n"
    "quickly\tkwˈɪkli\n"
    "for\tfɔːɹ\t\tfɚ\tfɔːɹɹ\n"
    "at\tæt\t\tət\tæɾ\n"
    "there\tðɛɹ\t\tðəɹ\tðɛɹɹ\n"
    "it\tɪt\n"
    "mc\tmək\n"
    "donald\tdˈɑːnəld\n"
    "parser\tpˈɑːɹsɚ\n"
    "phone\tfˈoʊn\n"
    "nasa\tnˈæsə\n"
    "well\twɛl\n"
    "known\tnˈoʊn\n"
    "example\tɪɡzˈæmpəl\n"
    "com\tkˈɑːm\n"
    "wow\twˈaʊ\n"
    "great\tɡɹˈeɪt\n"
    "we\twˈiː\n"
    "Polish\tpˈoʊlɪʃ\n"
    "polish\tpˈɑːlɪʃ\n"
    "go\tɡˈoʊ\tɡˈoʊF\n"
    "no tab line\n"
    "\n"
    "dog\tdˈɑːɡ\n";

// Phrase keys are space-joined words, so the longest key, "thank you very", makes maxPhraseLength
// 3. The flags drive later cases. Because of verbf, "to" selects the verb reading of the homograph
// after it. Because of verbextend, "quickly" lets that selection carry one word further. Because
// of allcaps, "NASA" is read as a word.
const char* const testAux = R"({
  "phrases": {
    "of course": {"start": "ɔfkˈɔːɹsB", "final": "ɔfkˈɔːɹsF", "flags": ["x", "$atend"]},
    "thank you": {"startcap": "θˈæŋkjuːA", "start": "θˈæŋkjuːB"},
    "a la": {"final": "ɑːlˈɑː"},
    "thank you very": {"mid": "θˈæŋkjuːvˈɛɹi", "r": 5}
  },
  "homographs": {"record": {"verb": "ɹɪkˈɔːɹd"}},
  "flag_set": {"verbf": ["to"], "verbextend": ["quickly"], "pause": ["and"], "allcaps": ["nasa"], "other": ["x"]},
  "letters": {"a": "eɪ", "b": "biː", "c": "siː", "f": "ɛf", "i": "aɪ", "h": "eɪtʃ", "t": "tiː", "m": "ɛm",
              "l": "ɛl"}
})";

class LuxTtsG2pTests : public ::testing::Test {
protected:
    static const LuxTtsG2p& g2p() {
        // The converter is built once, on first use, in a function-local static and shared by
        // every test of the fixture.
        static const LuxTtsG2p value = LuxTtsG2p::fromData(luxtts_resources::deflateRaw(testLexicon), testAux);
        return value;
    }
};

TEST_F(LuxTtsG2pTests, LexiconLinesAndLookup) {
    const std::optional<LuxTtsG2p::Row> pears = g2p().lookup("pears");
    ASSERT_TRUE(pears);
    EXPECT_EQ(pears->mid, "pˈɛɹz");
    // An empty column becomes an empty optional, and the later columns are still read by position.
    // "pears" has empty final, unstr and vowel columns but a pause reading in the sixth column.
    EXPECT_FALSE(pears->final);
    EXPECT_FALSE(pears->unstr);
    EXPECT_EQ(pears->pause, "pˈɛɹzʔ");
    const std::optional<LuxTtsG2p::Row> forRow = g2p().lookup("for");
    ASSERT_TRUE(forRow);
    EXPECT_FALSE(forRow->final);
    EXPECT_EQ(forRow->unstr, "fɚ");
    EXPECT_EQ(g2p().lookup("dog")->mid, "dˈɑːɡ");  // the later line wins
    EXPECT_FALSE(g2p().lookup("no tab line"));
    // Lookup tries the exact spelling first and then the lower-case one. "Polish" finds its own
    // row, while "POLISH" and "Hello" find the lower-case rows.
    EXPECT_EQ(g2p().lookup("Polish")->mid, "pˈoʊlɪʃ");
    EXPECT_EQ(g2p().lookup("POLISH")->mid, "pˈɑːlɪʃ");  // falls back to the lower-case form
    EXPECT_EQ(g2p().lookup("Hello")->mid, "həlˈoʊ");
    EXPECT_FALSE(g2p().lookup("nope"));
    EXPECT_EQ(g2p().maxPhraseLength(), 3u);
    EXPECT_TRUE(g2p().phrases().at("of course").atEndOnly);
    EXPECT_FALSE(g2p().phrases().at("a la").atEndOnly);
    EXPECT_FALSE(g2p().phrases().at("thank you very").rvar);  // a member of the wrong type counts as missing
}

LuxTtsG2p::UnitContext context(bool isLast, std::optional<char32_t> nextSound, bool breakAfter = false,
                               bool stressAhead = false) {
    LuxTtsG2p::UnitContext value;
    value.isLast = isLast;
    value.nextSound = nextSound;
    value.breakAfter = breakAfter;
    value.stressAhead = stressAhead;
    return value;
}

TEST_F(LuxTtsG2pTests, ReadingsByContext) {
    const LuxTtsG2p::Row go = *g2p().lookup("go");
    const LuxTtsG2p::Row forRow = *g2p().lookup("for");
    const LuxTtsG2p::Row at = *g2p().lookup("at");
    const LuxTtsG2p::Row there = *g2p().lookup("there");
    // Traced through the rows: "go" at the end takes its final column, and "hello" has no final
    // column so it keeps mid. Before ɪ, "for" takes unstr fɚ, "at" gives ət with the t flapped to
    // ɾ, and "there" gives ðəɹ plus a linking ɹ. With stress ahead, "for" takes its vowel column.
    // A break before d keeps mid. "pears" at a break takes its pause column.
    EXPECT_EQ(LuxTtsG2p::chooseReading(go, context(true, std::nullopt), true), "ɡˈoʊF");
    EXPECT_EQ(LuxTtsG2p::chooseReading(*g2p().lookup("hello"), context(true, std::nullopt), true), "həlˈoʊ");
    EXPECT_EQ(LuxTtsG2p::chooseReading(forRow, context(false, U'ɪ'), true), "fɚ");
    EXPECT_EQ(LuxTtsG2p::chooseReading(at, context(false, U'ɪ'), true), "əɾ");
    EXPECT_EQ(LuxTtsG2p::chooseReading(there, context(false, U'ɪ'), true), "ðəɹɹ");
    EXPECT_EQ(LuxTtsG2p::chooseReading(forRow, context(false, U'ɪ', false, true), true), "fɔːɹɹ");
    EXPECT_EQ(LuxTtsG2p::chooseReading(forRow, context(false, U'd', true), true), "fɔːɹ");
    EXPECT_EQ(LuxTtsG2p::chooseReading(*g2p().lookup("pears"), context(false, std::nullopt, true), true), "pˈɛɹzʔ");
}

// Capitals are spelled with a secondary stress on each letter and a primary stress on the last,
// unless allcaps lists the word. Endings follow the sound before them: cat's gives s after t,
// bus's gives ɪz after s, and dogs' gives z after dog's later row. Mixed-case words split into
// runs that are read apart, separated by spaces.
TEST_F(LuxTtsG2pTests, WordsOutsideTheLexicon) {
    const LuxTtsG2p::UnitContext none;
    struct Case {
        const char* word;
        const char* expected;
    };
    const Case cases[] = {
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"NASA", "nˈæsə"},
        {"A", "ˈeɪ"},
        {"cat's", "kˈæts"},
        {"cats", "kˈæts"},
        {"bus's", "bˈʌsɪz"},
        {"dogs'", "dˈɑːɡz"},
        {"McDonald", "mək dˈɑːnəld"},
        {"HTMLParser", "ˌeɪtʃtˌiːˌɛmˈɛl pˈɑːɹsɚ"},
        {"iPhone", "ˈaɪ fˈoʊn"},
        {"abc", "ˌeɪbˌiːsˈiː"},
        {"abc123", "ˌeɪbˌiːsˈiː   "},
        {"xq", "ˌˈ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(g2p().pronounceWord(c.word, none), c.expected);
    }
    // A run of capitals followed by lower case gives up its last capital to the next run, as
    // HTMLParser shows. Each digit forms a run of its own.
    EXPECT_EQ(LuxTtsG2p::splitCaseRuns("HTMLParser"), (std::vector<std::string>{"HTML", "Parser"}));
    EXPECT_EQ(LuxTtsG2p::splitCaseRuns("abc123"), (std::vector<std::string>{"abc", "1", "2", "3"}));
    EXPECT_EQ(LuxTtsG2p::splitCaseRuns("McDonald"), (std::vector<std::string>{"Mc", "Donald"}));
    // restress puts the mark before the first vowel, or returns the mark alone for an empty
    // reading. firstSound skips stress marks and is empty when nothing else is left.
    EXPECT_EQ(LuxTtsG2p::restress("", "ˈ"), "ˈ");
    EXPECT_EQ(LuxTtsG2p::restress("ˈbiː", "ˌ"), "bˌiː");
    EXPECT_EQ(LuxTtsG2p::sibilantSuffixed(""), "");
    EXPECT_EQ(LuxTtsG2p::firstSound("ˈˌ"), std::nullopt);
    // The parts of a compound are joined with no space, the same way the hyphenated "well-known"
    // is read in Phonemize.
    EXPECT_EQ(g2p().pronounceCompound({"well", "known"}, none), "wɛlnˈoʊn");
}

TEST_F(LuxTtsG2pTests, Phrases) {
    const LuxTtsG2p::PhraseEntry& finalOnly = g2p().phrases().at("a la");
    // A final-only phrase falls back to reading its words one by one unless the context marks the
    // unit as last.
    EXPECT_EQ(g2p().pronouncePhrase(finalOnly, {"hello", "world"}, {}), "həlˈoʊ wˈɜːld");
    EXPECT_EQ(g2p().pronouncePhrase(finalOnly, {"hello", "go"}, context(true, std::nullopt)), "ɑːlˈɑː");
    EXPECT_EQ(g2p().maxPhraseLength(), 3u);
    // The startcap reading is used when the phrase begins with a capital, and the start reading
    // otherwise.
    EXPECT_EQ(g2p().phonemize("Thank you we"), "θˈæŋkjuːA wˈiː");
    EXPECT_EQ(g2p().phonemize("thank you we"), "θˈæŋkjuːB wˈiː");
    // Only allowed at the end of a run: elsewhere its words are read one by one.
    EXPECT_EQ(g2p().phonemize("we of course"), "wˈiː ɔfkˈɔːɹsF");
    EXPECT_EQ(g2p().phonemize("of course, we"), "ɔfkˈɔːɹsB, wˈiː");  // the start reading comes first
    EXPECT_EQ(g2p().phonemize("hello of course we").find("ɔfkˈɔːɹs"), std::string::npos);
    // Quotes keep a phrase from spanning them.
    EXPECT_EQ(g2p().phonemize("we of \"course\"").find("ɔfkˈɔːɹs"), std::string::npos);
}

// Punctuation rules these cases pin down: a comma keeps the space after it, while a full stop or
// question mark joins the words. Both ellipsis forms vanish. An inner dot is read as "dot" and a
// "!" between words is read out. A spaced em dash becomes ";" and a spaced hyphen drops. Quotes
// and brackets drop but still trigger the pause reading.
TEST_F(LuxTtsG2pTests, Phonemize) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        {"Hello. World", "həlˈoʊ.wˈɜːld"},
        {"hello\u2026 world", "həlˈoʊwˈɜːld"},
        {"hello... world", "həlˈoʊwˈɜːld"},
        {"a,b", "ˈeɪ bˈiː"},
        {"a?b", "ˈeɪbˈiː"},
        {"example.com", "ɪɡzˈæmpəl dˈɑːt kˈɑːm"},
        {"wow!great", "wˈaʊ ˈɛkskləmˌeɪʃən ɡɹˈeɪt"},
        {"hello \u2014 world", "həlˈoʊ; wˈɜːld"},
        {"hello - world", "həlˈoʊ wˈɜːld"},
        {"well-known dog", "wɛlnˈoʊn dˈɑːɡ"},
        {"hello \"world\" (hello)", "həlˈoʊ wˈɜːld həlˈoʊ"},
        {"apple pears and plums", "ˈæpəl pˈɛɹzʔ ˈænd plˈʌmz"},
        {"pears and plums", "pˈɛɹz ˈænd plˈʌmz"},
        {"hello world and", "həlˈoʊ wˈɜːld ˈænd"},
        {"pears \"plums\"", "pˈɛɹzʔ plˈʌmz"},
        {"to record", "tˈuː ɹɪkˈɔːɹd"},
        {"to quickly record", "tˈuː kwˈɪkli ɹɪkˈɔːɹd"},
        {"record", "ɹˈɛkɚd"},
        {"at it", "əɾ ɪt"},
        {"there it", "ðəɹɹ ɪt"},
        {"caf\u00E9", "sˌiːˌeɪˈɛf ˈ"},
        {"\u0661\u0662", ""},
        {"", ""},
        {".", "."},
        {"&", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p().phonemize(c.text), c.expected);
    }
}

void writeText(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class LuxTtsG2pLoadingTests : public ::testing::Test {
protected:
    // The previous value is saved so that TearDown can restore it, or unset the variable when
    // there was none, keeping the temporary folder from reaching later tests.
    void SetUp() override {
        if (const char* value = std::getenv("SONARIC_RESOURCES_DIR")) previous_ = value;
        ::setenv("SONARIC_RESOURCES_DIR", folder_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_)
            ::setenv("SONARIC_RESOURCES_DIR", previous_->c_str(), 1);
        else
            ::unsetenv("SONARIC_RESOURCES_DIR");
    }
    void write(const std::string& lexicon, const std::string& aux) {
        writeText(folder_ / "luxtts_en_us_lexicon.tsv.zz", lexicon);
        writeText(folder_ / "luxtts_en_us_g2p_aux.json", aux);
    }
    // Passes only when init throws a LuxTtsError with case tokenizerFailed and a message starting
    // with the given prefix. An init that succeeds fails the test, and any other exception type
    // escapes and fails it as well.
    static void expectTokenizerFailure(const std::string& message) {
        try {
            (void)LuxTtsG2p::init();
            FAIL() << "no error";
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error.errorCase(), LuxTtsError::Case::tokenizerFailed);
            EXPECT_EQ(error.text().substr(0, message.size()), message);
        }
    }

    sonaric::testing::TemporaryDirectory folder_;
    std::optional<std::string> previous_;
};

TEST_F(LuxTtsG2pLoadingTests, LoadsFromTheResourceFolder) {
    write(luxtts_resources::deflateRaw(testLexicon), testAux);
    const LuxTtsG2p g2p = LuxTtsG2p::init();
    EXPECT_EQ(g2p.phonemize("hello world"), "həlˈoʊ wˈɜːld");
}

TEST_F(LuxTtsG2pLoadingTests, Failures) {
    // With neither file, and then with only the lexicon, the bundle counts as missing, so both
    // files are needed.
    expectTokenizerFailure("bundled G2P resources missing");
    writeText(folder_ / "luxtts_en_us_lexicon.tsv.zz", luxtts_resources::deflateRaw(testLexicon));
    expectTokenizerFailure("bundled G2P resources missing");

    write("not deflate at all \xff\xff", testAux);
    expectTokenizerFailure("cannot decompress lexicon: ");
    write(luxtts_resources::deflateRaw(testLexicon).substr(0, 20), testAux);
    expectTokenizerFailure("cannot decompress lexicon: ");
    write(luxtts_resources::deflateRaw("word\t\xff\xfe\n"), testAux);
    expectTokenizerFailure("lexicon is not UTF-8");

    const std::string lexicon = luxtts_resources::deflateRaw(testLexicon);
    // Each of these aux values is valid JSON with the wrong shape. One is not an object and one
    // has no letters member. One has a phrase that is not an object. The rest have a homograph
    // reading, flag list or letter of the wrong type.
    for (const char* aux : {"[]", R"({"phrases": {}, "homographs": {}, "flag_set": {}})",
                            R"({"phrases": {"a b": 1}, "homographs": {}, "flag_set": {}, "letters": {}})",
                            R"({"phrases": {}, "homographs": {"x": {"verb": 1}}, "flag_set": {}, "letters": {}})",
                            R"({"phrases": {}, "homographs": {}, "flag_set": {"verbf": "to"}, "letters": {}})",
                            R"({"phrases": {}, "homographs": {}, "flag_set": {}, "letters": {"a": 1}})"}) {
        SCOPED_TRACE(aux);
        write(lexicon, aux);
        expectTokenizerFailure("malformed G2P aux JSON");
    }
    write(lexicon, "{not json");
    // Text that does not parse as JSON throws platform::Error rather than LuxTtsError.
    EXPECT_THROW((void)LuxTtsG2p::init(), platform::Error);

    write(lexicon, R"({"phrases": {}, "homographs": {}, "flag_set": {}, "letters": {}})");
    // The four empty members are enough to load. Without phrases, the longest phrase is one word,
    // and without verbf, "to record" keeps the noun reading.
    const LuxTtsG2p empty = LuxTtsG2p::init();
    EXPECT_EQ(empty.maxPhraseLength(), 1u);
    EXPECT_EQ(empty.phonemize("to record"), "tˈuː ɹˈɛkɚd");
}

TEST_F(LuxTtsG2pLoadingTests, NoResourceFolderIsAMissingBundle) {
    ::setenv("SONARIC_RESOURCES_DIR", (folder_ / "absent").c_str(), 1);
    try {
        (void)LuxTtsG2p::init();
        FAIL() << "no error";
    } catch (const LuxTtsError&) {
        FAIL() << "expected the bundle error";
    } catch (const platform::Error& error) {
        EXPECT_STREQ(error.what(), "unable to find bundle named Sonaric_Sonaric");
    }
}

}  // namespace
}  // namespace sonaric
