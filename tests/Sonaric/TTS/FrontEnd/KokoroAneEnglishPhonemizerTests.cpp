#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneEnglishPhonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/FrontEnd/TinyG2PBundles.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;
using Lexicon = KokoroAneEnglishPhonemizer::Lexicon;

namespace {

std::shared_ptr<const Lexicon> lexicon(Lexicon entries) {
    return std::make_shared<const Lexicon>(std::move(entries));
}

// A scripted neural model: "<key>!" as two tokens for every key, or what `answers` says.
struct ScriptedG2P {
    std::vector<std::string> keys;
    std::map<std::string, std::optional<Tokens>> answers;
    bool throws = false;

    KokoroAneEnglishPhonemizer::NeuralFallback fallback() {
        return [this](const std::string& key) -> std::optional<Tokens> {
            keys.push_back(key);
            if (throws) throw G2PModel::G2PModelError::decoderPredictionFailed();
            if (auto it = answers.find(key); it != answers.end()) return it->second;
            return Tokens{key, "!"};
        };
    }
};

std::vector<std::string> warnings(const platform::logging::CaptureSink& sink) {
    std::vector<std::string> result;
    for (const auto& record : sink.records())
        if (record.category == "KokoroAneEnglishPhonemizer") {
            EXPECT_EQ(record.type, logType(AppLogger::Level::warning));  // every message is a warning
            result.push_back(record.message);
        }
    return result;
}

class PhonemizerTest : public ::testing::Test {
protected:
    KokoroAneEnglishPhonemizer make(std::unordered_map<std::string, std::string> custom = {},
                                    std::unordered_set<std::string> punctuation = {",", ".", "!", "(", ")"}) {
        return KokoroAneEnglishPhonemizer(lower_, caseSensitive_, std::move(custom), std::move(punctuation),
                                          g2p_.fallback());
    }

    std::string inputError(const KokoroAneEnglishPhonemizer& phonemizer, const std::string& text) {
        try {
            phonemizer.phonemize(text);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
            return error.errorDescription();
        }
        return "(no error)";
    }

    std::shared_ptr<const Lexicon> lower_ = lexicon({
        {"hello", {"h", "ə", "l", "O"}},
        {"world", {"w", "ɜ", "ɹ", "l", "d"}},
        {"say", {"s", "A"}},
        {"ai", {"A", "I"}},
        {"nasa", {"n", "æ", "s", "ə"}},
        {"mother", {"m", "ʌ", "ð", "ə", "ɹ"}},
        {"in", {"ɪ", "n"}},
        {"law", {"l", "ɔ"}},
        {"cat", {"k", "æ", "t"}},
        {"cats", {"k", "æ", "t", "s"}},
        {"bus", {"b", "ʌ", "s"}},
        {"tree", {"t", "ɹ", "i"}},
        {"don't", {"d", "O", "n", "t"}},
        {"'twas", {"t", "w", "ʌ", "z"}},
        {"empty", {}},
        {"café", {"k", "æ", "f", "A"}},
    });
    std::shared_ptr<const Lexicon> caseSensitive_ = lexicon({
        {"A", {"ˈA"}},
        {"I", {"ˈI"}},
        {"U", {"j", "u"}},
        {"S", {"ɛ", "s"}},
        {"N", {"ɛ", "n"}},
        {"X", {"ɛ", "k", "s"}},
        {"Hello", {}},  // present but empty: the lower-case map is not consulted
    });
    ScriptedG2P g2p_;
};

}  // namespace

TEST_F(PhonemizerTest, WordsPunctuationAndSpaces) {
    const auto phonemizer = make();
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"hello, world.", "həlO, wɜɹld."},
        {"  say (hello)  \n", "sA( həlO)"},
        {"...", "..."},
        {"hello ; world", "həlO wɜɹld"},  // ";" is not allowed: dropped
        {"cat's", "kæts"},                // possessive after a voiceless final
        {"cats'", "kæts"},                // the apostrophe is a token of its own, dropped
        {"bus's tree's", "bʌsᵻz tɹiz"},
        {"don't", "dOnt"},
        {"'Twas", "twʌz"},
        {"caf\u00e9", "kæfA"},
        {"cafe\u0301", "kæfA"},  // canonical equivalence
        {"hello\u2019s", "həlOz"},
        {"hello \xff\xfe world", "həlO wɜɹld"},  // ill-formed bytes read as U+FFFD: not a letter
    };
    for (const auto& c : cases) EXPECT_EQ(phonemizer.phonemize(c.text), c.expected) << c.text;
    EXPECT_TRUE(g2p_.keys.empty());
}

TEST_F(PhonemizerTest, EmptyAndUnresolvedInputFail) {
    const auto phonemizer = make();
    EXPECT_EQ(inputError(phonemizer, " \n\t "), "KokoroAne input processing failed: (empty input)");
    EXPECT_EQ(inputError(phonemizer, " ;; "), "KokoroAne input processing failed: produced no phonemes for input ';;'");
    g2p_.answers["zzz"] = std::nullopt;
    platform::logging::CaptureSink sink;
    EXPECT_EQ(inputError(phonemizer, "zzz"), "KokoroAne input processing failed: produced no phonemes for input 'zzz'");
    EXPECT_EQ(warnings(sink), (std::vector<std::string>{"G2P returned nil for word 'zzz' \u2014 skipping"}));
}

TEST_F(PhonemizerTest, LetterNameOverridesAndAcronyms) {
    const auto phonemizer = make();
    EXPECT_EQ(phonemizer.phonemize("AI"), "ˈA ˈI");  // spelled although "ai" is in the lexicon
    EXPECT_EQ(phonemizer.phonemize("ai"), "AI");     // lower case is not overridden
    EXPECT_EQ(phonemizer.phonemize("US"), "ju ɛs");
    EXPECT_EQ(phonemizer.phonemize("NASA"), "næsə");     // a lexicon word is read as a word
    EXPECT_EQ(phonemizer.phonemize("NSA"), "ɛn ɛs ˈA");  // spelled when both lexicons miss it
    EXPECT_TRUE(g2p_.keys.empty());
    // Six capitals are no acronym; a letter without a name cannot be spelled.
    EXPECT_EQ(phonemizer.phonemize("NASANS"), "nasans!");
    EXPECT_EQ(phonemizer.phonemize("NBA"), "nba!");

    // An override word without letter names warns and goes on to the lexicon.
    KokoroAneEnglishPhonemizer bare(lower_, lexicon({{"A", {"ˈA"}}}), {}, {}, g2p_.fallback());
    platform::logging::CaptureSink sink;
    EXPECT_EQ(bare.phonemize("AI"), "AI");
    EXPECT_EQ(warnings(sink),
              (std::vector<std::string>{"Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                                        "falling back to the bundled pronunciation"}));
}

TEST_F(PhonemizerTest, LexiconOrderOfPreference) {
    const auto phonemizer = make();
    // "Hello" has an empty case-sensitive entry: no lexicon result, so the model gets the key.
    EXPECT_EQ(phonemizer.lexiconPhonemes("Hello"), std::nullopt);
    EXPECT_EQ(phonemizer.lexiconPhonemes("HELLO"), "həlO");
    EXPECT_EQ(phonemizer.lexiconPhonemes("empty"), std::nullopt);
    EXPECT_EQ(phonemizer.lexiconPhonemes("wor.ld"), "wɜɹld");  // by its key
    EXPECT_EQ(phonemizer.phonemize("Hello"), "hello!");
    EXPECT_EQ(g2p_.keys, Tokens{"hello"});

    // The custom lexicon comes first, by word then by key; an empty value adds an empty element.
    const auto custom = make({{"hello", "HI"}, {"AI", "eɪaɪ"}, {"world", ""}});
    EXPECT_EQ(custom.phonemize("Hello AI world say"), "HI eɪaɪ  sA");
}

TEST_F(PhonemizerTest, PossessivesAndHyphens) {
    const auto phonemizer = make();
    // No lexicon has the whole word: split, and "law's" reaches the possessive rule.
    EXPECT_EQ(phonemizer.phonemize("mother-in-law's"), "mʌðəɹ ɪn lɔz");
    // With "mother-in-law" known, its pronunciation takes the suffix.
    const auto custom = make({{"mother-in-law", "MIL"}});
    EXPECT_EQ(custom.phonemize("mother-in-law's"), "MILz");
    KokoroAneEnglishPhonemizer known(lexicon({{"mother-in-law", {"m", "ɪ", "l"}}}), caseSensitive_, {}, {},
                                     g2p_.fallback());
    EXPECT_EQ(known.phonemize("Mother-in-law's"), "mɪlz");
    EXPECT_TRUE(g2p_.keys.empty());

    // A possessive base in no lexicon never reaches the model; the whole key does.
    EXPECT_EQ(phonemizer.phonemize("Xyzzy's"), "xyzzy's!");
    EXPECT_EQ(g2p_.keys, Tokens{"xyzzy's"});
    // A hyphenated word with an unknown piece: the model sees each piece in turn.
    g2p_.keys.clear();
    EXPECT_EQ(phonemizer.phonemize("cat-zork"), "kæt zork!");
    EXPECT_EQ(g2p_.keys, Tokens{"zork"});
    // A piece the model cannot read sends the whole word to the model.
    g2p_.keys.clear();
    g2p_.answers["zork"] = std::nullopt;
    EXPECT_EQ(phonemizer.phonemize("cat-zork"), "catzork!");
    EXPECT_EQ(g2p_.keys, (Tokens{"zork", "catzork"}));
    // Leading and trailing hyphens stay inside the word.
    g2p_.keys.clear();
    EXPECT_EQ(phonemizer.phonemize("-cat-"), "kæt");
}

TEST_F(PhonemizerTest, SuffixRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"kæt", "kæts"}, {"ʌf", "ʌfs"},  {"bɑθ", "bɑθs"}, {"bʌs", "bʌsᵻz"}, {"ɹoʊz", "ɹoʊzᵻz"}, {"wɪʃ", "wɪʃᵻz"},
        {"ʧʧ", "ʧʧᵻz"},  {"ʤʤ", "ʤʤᵻz"}, {"ʒ", "ʒᵻz"},    {"dɔg", "dɔgz"},  {"", "z"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(KokoroAneEnglishPhonemizer::appendPossessiveSuffix(in), out);
}

TEST_F(PhonemizerTest, ANeuralModelErrorEndsTheCall) {
    const auto phonemizer = make();
    g2p_.throws = true;
    platform::logging::CaptureSink sink;
    try {
        phonemizer.phonemize("hello zork world");
        ADD_FAILURE();
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.errorCase(), G2PModel::G2PModelError::Case::decoderPredictionFailed);
    }
    EXPECT_EQ(warnings(sink), (std::vector<std::string>{"G2P failed on word 'zork': G2P decoder prediction failed."}));
}

TEST(PhonemizerTokens, TokenizeAndKeys) {
    using P = KokoroAneEnglishPhonemizer;
    const std::pair<const char*, Tokens> cases[] = {
        {"don't stop", {"don't", "stop"}},
        {"cats' toys", {"cats", "'", "toys"}},
        {"'twas 'em 'tis", {"'twas", "'em", "'tis"}},
        {"'hello'", {"'", "hello", "'"}},
        {"a-b -c", {"a-b", "-c"}},
        {"x,y\n\tz", {"x", ",", "y", "z"}},
        {"10%", {"10", "%"}},
        {"", {}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(P::tokenize(text), tokens) << text;
    EXPECT_EQ(P::normalizeApostrophes("a\u2019b\u2018c\u02BCd"), "a'b'c'd");
    EXPECT_EQ(P::lexiconKey("Don't-Stop!"), "don'tstop");
    EXPECT_EQ(P::lexiconKey("ÉCOLE42"), "\u00e9cole42");
    EXPECT_EQ(P::lexiconKey("--"), "");
    EXPECT_TRUE(P::isSpellableAcronym("AB"));
    EXPECT_TRUE(P::isSpellableAcronym("ABCDE"));
    EXPECT_FALSE(P::isSpellableAcronym("A"));
    EXPECT_FALSE(P::isSpellableAcronym("ABCDEF"));
    EXPECT_FALSE(P::isSpellableAcronym("AbC"));
    EXPECT_FALSE(P::isSpellableAcronym("\u00c9T"));
    EXPECT_EQ(P::letterNameOverrideWords(), (std::unordered_set<std::string>{"AI", "US"}));
}

// The whole front end on the shared model and tiny real bundles: lexicon words, the rules, and one
// word that only the neural model knows.
TEST(PhonemizerWithRealModel, FallsBackToTheSharedModelThroughTheExecutor) {
    foundation_test::ScratchFolder scratch;
    foundation_test::ScopedEnvironment home("HOME", scratch.path().string());
    foundation_test::ScopedEnvironment ci("CI", std::nullopt);
    const auto directory = scratch.path() / ".cache" / "sonaric" / "Models" / "kokoro";
    fs::create_directories(directory);
    std::ofstream(directory / "g2p_vocab.json")
        << R"({"grapheme_to_id": {"z": 4, "o": 5, "r": 6, "k": 7}, "id_to_phoneme": {"8": "z", "9": "ɔ", "10": "ɹ", "11": "k"}})";
    tiny_g2p::writeEnglishG2P(directory, {{1, 8}, {8, 9}, {9, 10}, {10, 11}}, 12);
    KokoroAneEnglishPhonemizer phonemizer(lexicon({{"hello", {"h", "ə", "l", "O"}}}), lexicon({}), {}, {"."});
    EXPECT_EQ(phonemizer.phonemize("Hello zork."), "həlO zɔɹk.");
}
