// The StyleTTS2 English front end on a small lexicon and a scripted G2P: tokenising, the order of
// the resolution stages, letter-name spelling, graphemes passed on, and the one failure it raises.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace phonemizer_tests {

using Tokens = std::vector<std::string>;

// Lexicon entries in Misaki notation: "O" and "A" are the diphthong letters.
StyleTTS2Phonemizer::Lexicon lowerLexicon() {
    // Keys are lower-case, and "wellknown" is stored without its hyphen. "silent" maps to an empty
    // token list, so a test can show that an empty entry counts as unresolved.
    return {
        {"hello", {"h", "\u0259", "l", "O"}},
        {"world", {"w", "\u025C", "\u0279", "l", "d"}},
        {"don't", {"d", "O", "n", "t"}},
        {"wellknown", {"w", "\u025B", "l", "n", "O", "n"}},
        {"us", {"\u028C", "s"}},
        {"three", {"\u03B8", "\u0279", "i"}},
        {"cats", {"k", "\u00E6", "t", "s"}},
        {"say", {"s", "A"}},
        {"silent", {}},
    };
}

// These are case-sensitive per-letter entries for letter-name spelling. Only these seven capitals
// have one, which is enough to spell "AI", "US" and "QZX".
StyleTTS2Phonemizer::Lexicon letterLexicon() {
    return {
        {"A", {"A"}},           {"I", {"I"}},      {"U", {"j", "u"}},           {"S", {"\u025B", "s"}},
        {"Q", {"k", "j", "u"}}, {"Z", {"z", "i"}}, {"X", {"\u025B", "k", "s"}},
    };
}

// A G2P that answers from a table, throws for "boom", and records every word it is asked.
struct ScriptedG2P {
    // Replies are looked up by exact, case-sensitive word. A word missing here makes the G2P
    // return nullopt, which the phonemizer logs and passes on as graphemes.
    std::map<std::string, Tokens> answers;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    StyleTTS2Phonemizer::G2P function() const {
        // answers is copied when function() runs, so entries must be added before make(). asked is
        // a pointer copy, so every G2P built from this object logs into the one vector the fixture
        // reads.
        return [answers = answers, asked = asked](const std::string& word) -> std::optional<Tokens> {
            asked->push_back(word);
            // The throw comes before the lookup, so "boom" fails even if the table held it, and it
            // is still recorded as asked.
            if (word == "boom") throw std::runtime_error("decoder exploded");
            const auto found = answers.find(word);
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
    }
};

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    // An empty case-sensitive lexicon is how a test turns off letter-name spelling; the lower-case
    // lexicon and the G2P are the same either way.
    StyleTTS2Phonemizer make(bool withLetters = true) const {
        auto caseSensitive = withLetters ? letterLexicon() : StyleTTS2Phonemizer::Lexicon{};
        return StyleTTS2Phonemizer(lowerLexicon(), std::move(caseSensitive), g2p.function());
    }

    ScriptedG2P g2p;
    testsupport::LogCapture log;
};

TEST_F(StyleTTS2PhonemizerTest, LoggerCategory) {
    EXPECT_EQ(make().logger().category(), "StyleTTS2Phonemizer");
}

// ASCII apostrophes and hyphens stay inside a word, but the typographic apostrophe becomes its own
// token. Every other mark is a separate token: three full stops give three tokens, the single
// ellipsis character gives one. Spaces, tabs and newlines only separate.
TEST_F(StyleTTS2PhonemizerTest, TokenizesWordsAndSingleMarks) {
    const std::vector<std::pair<std::string, Tokens>> cases = {
        {"Hello, world.", {"Hello", ",", "world", "."}},
        {"...", {".", ".", "."}},
        {"\u2026", {"\u2026"}},
        {"don't well-known", {"don't", "well-known"}},
        {"don\u2019t", {"don", "\u2019", "t"}},
        {"  caf\u00E9\t2nd\n", {"caf\u00E9", "2nd"}},
        {"(x)", {"(", "x", ")"}},
    };
    for (const auto& [text, tokens] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(StyleTTS2Phonemizer::tokenize(text), tokens);
    }
}

TEST_F(StyleTTS2PhonemizerTest, DiphthongLettersExpandToIPA) {
    // Each of the five capitals becomes a two-character sequence, and the expected string is the
    // five expansions in order; other letters and symbols pass through unchanged.
    EXPECT_EQ(StyleTTS2Phonemizer::expandDiphthongs("AIOWY"), "e\u026Aa\u026Ao\u028Aa\u028A\u0254\u026A");
    EXPECT_EQ(StyleTTS2Phonemizer::expandDiphthongs("h\u0259lO"), "h\u0259lo\u028A");
    // A capital with a combining mark is another character.
    EXPECT_EQ(StyleTTS2Phonemizer::expandDiphthongs("A\u0301b"), "A\u0301b");
}

// Output is the resolved pieces joined by single spaces, punctuation included, and whitespace-only
// text yields an empty string rather than an error. "3" reaches the lexicon's "three" and "Say"
// reaches "say", so digits and case are normalised before lookup.
TEST_F(StyleTTS2PhonemizerTest, ResolvesThroughLexiconPunctuationAndNormalisation) {
    const auto phonemizer = make();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   \n\t ", ""},
        {"Hello, world.", "h\u0259lo\u028A , w\u025C\u0279ld ."},
        {"...", ". . ."},
        {"\u2026", "\u2026"},
        {"don't", "do\u028Ant"},
        // The key of "well-known" is "wellknown".
        {"well-known", "w\u025Blno\u028An"},
        // Lower-case "us" goes straight to the lexicon.
        {"us", "\u028Cs"},
        {"3 cats.", "\u03B8\u0279i k\u00E6ts ."},
        {"Say", "se\u026A"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(phonemizer.phonemize(text), expected);
    }
    EXPECT_TRUE(g2p.asked->empty());
}

TEST_F(StyleTTS2PhonemizerTest, LetterNamesForOverrideWordsAndAcronyms) {
    const auto phonemizer = make();
    // With per-letter entries an override word or all-capital acronym is spelled letter by letter.
    // Here "AI" becomes the expansions of "A" and "I" joined by a space.
    EXPECT_EQ(phonemizer.phonemize("AI"), "e\u026A a\u026A");
    EXPECT_EQ(phonemizer.phonemize("US"), "ju \u025Bs");
    EXPECT_EQ(phonemizer.phonemize("QZX"), "kju zi \u025Bks");
    EXPECT_TRUE(g2p.asked->empty());

    // Without per-letter entries the override words fall through to the lexicon with a notice, and
    // an unknown acronym goes to the G2P.
    g2p.answers["QZX"] = {"k", "w", "I", "z"};
    const auto bare = make(false);
    // Without letter entries "US" resolves through the lower-case "us" entry. "QZX", which has no
    // lexicon entry, reaches the G2P in its original case.
    EXPECT_EQ(bare.phonemize("US"), "\u028Cs");
    EXPECT_EQ(bare.phonemize("QZX"), "kwa\u026Az");
    // Only "QZX" was asked, so the fallback for "US" did not touch the G2P.
    EXPECT_EQ(*g2p.asked, (Tokens{"QZX"}));
    const auto notices = log.messages("StyleTTS2Phonemizer");
    EXPECT_NE(std::find(notices.begin(), notices.end(),
                        "Letter-name override 'US' unspellable (missing per-letter lexicon entries); falling back to "
                        "the bundled pronunciation"),
              notices.end());
}

TEST_F(StyleTTS2PhonemizerTest, UnknownWordsGoToTheG2PInTextOrder) {
    g2p.answers["don"] = {"d", "O", "n"};
    g2p.answers["Zorblat"] = {"z", "A", "b"};
    const auto phonemizer = make();
    // The typographic apostrophe splits the word; it is no table punctuation, so it goes down the
    // word path and comes through as itself.
    EXPECT_EQ(phonemizer.phonemize("don\u2019t"), "do\u028An \u2019 t");
    // "boom" makes the G2P throw. The phonemizer catches the exception, logs its text and passes
    // the word through as its letters.
    EXPECT_EQ(phonemizer.phonemize("Zorblat boom."), "ze\u026Ab boom .");
    // The G2P is asked one token at a time in text order across both calls. The nil answers for
    // the apostrophe and "t" are still recorded.
    EXPECT_EQ(*g2p.asked, (Tokens{"don", "\u2019", "t", "Zorblat", "boom"}));

    const auto messages = log.messages("StyleTTS2Phonemizer");
    const auto has = [&](const std::string& line) {
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    };
    EXPECT_TRUE(has("G2P returned nil for '\u2019'; passing graphemes"));
    EXPECT_TRUE(has("G2P returned nil for 't'; passing graphemes"));
    EXPECT_TRUE(has("G2P failed for 'boom': decoder exploded; passing graphemes"));
    // This summary is for the second call: "Zorblat", "boom" and the full stop make 3 tokens. Only
    // "Zorblat" counts as a G2P fallback; the failed "boom" counts as neither.
    EXPECT_TRUE(has("Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 1"));
}

TEST_F(StyleTTS2PhonemizerTest, AnEmptyLexiconEntryDoesNotResolve) {
    // The lexicon holds "silent" with no tokens, so the word goes to the G2P, and the "I" in its
    // answer is expanded.
    g2p.answers["silent"] = {"s", "I", "l"};
    EXPECT_EQ(make().phonemize("silent"), "sa\u026Al");
}

TEST_F(StyleTTS2PhonemizerTest, NothingResolvedIsAFailureQuotingFortyCharacters) {
    const auto phonemizer = make();
    // No word here is known to either lexicon or the G2P. The text is longer than 40 characters so
    // the cut in the quotation shows.
    const std::string text = "  zzyzx qwfp vbnm xkcd zzyzx qwfp vbnm xkcd zzyzx";
    try {
        phonemizer.phonemize(text);
        FAIL() << "expected phonemizationFailed";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::phonemizationFailed);
        // The quote is the first 40 characters of the raw input, leading spaces included.
        EXPECT_EQ(error.text(), "no words resolved by lexicon or G2P (input='" + text.substr(0, 40) + "')");
    }
    // A final full stop is a resolved piece: the words pass through as their letters.
    EXPECT_EQ(phonemizer.phonemize("Zzyzx qwfp."), "Zzyzx qwfp .");
    // Capitals of a passed-through word reach the encoder as letter symbols.
    EXPECT_EQ(phonemizer.encode("Zzyzx."), (std::vector<std::int32_t>{0, 42, 68, 67, 68, 66, 16, 4}));
}

TEST_F(StyleTTS2PhonemizerTest, EncodeStartsWithThePad) {
    const auto phonemizer = make();
    // Whitespace-only text phonemizes to nothing, so only the pad remains.
    EXPECT_EQ(phonemizer.encode(" \n "), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(phonemizer.encode("Hello."), StyleTTS2TextCleaner::encode("h\u0259lo\u028A .", true));
}

TEST_F(StyleTTS2PhonemizerTest, G2POnlyModeWritesNoSummary) {
    g2p.answers["hello"] = {"h", "I"};
    // An empty shared lexicon and a null case-sensitive one leave the G2P as the only resolver, so
    // "hello" takes the G2P answer, not the lowerLexicon entry.
    StyleTTS2Phonemizer phonemizer(StyleTTS2Phonemizer::SharedLexicon{}, nullptr, g2p.function());
    EXPECT_EQ(phonemizer.phonemize("hello"), "ha\u026A");
    // rfind at position 0 is a prefix test: no captured line may start with "Phonemized".
    for (const auto& line : log.messages("StyleTTS2Phonemizer"))
        EXPECT_EQ(line.rfind("Phonemized", 0), std::string::npos);
}

TEST_F(StyleTTS2PhonemizerTest, SharedG2PWithoutModelsPassesGraphemesInCI) {
    // HOME points at a fresh temporary directory and CI is set, so the G2P built by the
    // two-lexicon constructor has no models. "hello" still comes from the lexicon, while the
    // unknown word passes through as graphemes with a notice.
    sonaric::testing::TemporaryDirectory home;
    foundation_test::ScopedEnvironment homeVariable("HOME", home.path().string());
    foundation_test::ScopedEnvironment ci("CI", "true");
    StyleTTS2Phonemizer phonemizer(lowerLexicon(), letterLexicon());
    EXPECT_EQ(phonemizer.phonemize("hello xyzzy"), "h\u0259lo\u028A xyzzy");
    const auto messages = log.messages("StyleTTS2Phonemizer");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "G2P returned nil for 'xyzzy'; passing graphemes"),
              messages.end());
}

}  // namespace phonemizer_tests
}  // namespace sonaric
