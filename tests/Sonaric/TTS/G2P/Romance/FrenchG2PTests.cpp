/*
 * Tests the French word pass and FrenchG2P against a small lexicon written to a scratch JSON file
 * before each test. pass runs FrenchPhonology::phonemize with lexicon lookup as its only word
 * source, so results show elision, stress, liaison and punctuation handling on their own. The
 * FrenchG2P tests add a fallback that records what it is asked. They check caching, piece-by-piece
 * lookups and error handling, and that a call waiting on the fallback does not block another call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/TTS/G2P/Romance/FrenchG2P.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace sonaric {
namespace {

using foundation_test::ScratchFolder;

// hAspire lists words that block liaison before them, as the les héros case shows. Paris sits
// apart under caseSensitive.
constexpr const char* lexiconJSON = R"({
  "lower": {
    "ami": ["ami"], "homme": ["ɔm"], "le": ["lə"], "la": ["la"], "là": ["la"], "mange": ["mɑ̃ʒ"],
    "il": ["il"], "dis": ["di"], "moi": ["mwa"], "pour": ["puʁ"], "chat": ["ʃa"], "les": ["le"],
    "enfants": ["ɑ̃f", "ɑ̃"], "héros": ["eʁo"], "belle": ["bˈɛl"], "tout": ["tu"], "avec": ["ˈavɛk"],
    "tu": ["ty"], "grand": ["ɡʁɑ̃"]
  },
  "caseSensitive": {"Paris": ["paʁi"]},
  "hAspire": ["héros"]
})";

class FrenchG2PTest : public ::testing::Test {
protected:
    // SetUp writes the JSON into the fixture's scratch folder and loads it, so every test starts
    // from the same lexicon.
    void SetUp() override {
        const auto path = folder / "fr_lexicon_cache.json";
        platform::FileIO::writeFile(path, lexiconJSON, {.atomic = false});
        lexicon = KokoroAneLexicon::load(path);
    }

    // The word pass with the lexicon and overrides only.
    std::string pass(const std::string& text) const {
        // The lookup only consults the lexicon, with no fallback, so words outside it take
        // whatever the word pass does by itself.
        return FrenchPhonology::phonemize(
            text, lexicon, [&](const std::string& word) { return FrenchPhonology::lookup(word, lexicon); });
    }

    void expectTexts(const std::vector<std::pair<const char*, const char*>>& cases) const {
        for (const auto& [text, phonemes] : cases) {
            SCOPED_TRACE(text);
            EXPECT_EQ(pass(text), phonemes);
        }
    }

    ScratchFolder folder;
    KokoroAneLexicon lexicon;
};

// An elided l' joins the next word, with either a straight or a curly apostrophe, while qu' keeps
// the space that follows it. An all-capital word is spelled letter by letter, and so is a capital
// L' followed by a space.
TEST_F(FrenchG2PTest, PhrasesAcronymsAndElision) {
    expectTexts({
        {"Tout le monde est là", "tulmˈɔ̃d ɛ lˈa"},
        {"tout le chat", "tu lə ʃˈa"},
        {"l'ami", "lamˈi"},
        {"L’ami", "lamˈi"},
        {"qu' il mange", "k il mˈɑ̃ʒ"},
        {"qu'", "k"},
        {"la SNCF", "la ˌɛsˌɛnsˌeˈɛf"},
        {"L' homme", "ˈɛl ˈɔm"},  // the capital with its apostrophe is spelled
        {"etc.", "ɛtseteʁˈa."},
        {"c'est-à-dire", "sɛtadˈiʁ"},
    });
}

// A word before a pause, such as "?" or the end of the text, takes primary stress, and loses it
// when another word follows in the same group. A comma is a pause, so chat takes stress before it.
TEST_F(FrenchG2PTest, StressByWordClassAndCompounds) {
    expectTexts({
        {"pour ?", "pˈuʁ ?"},
        {"pour le chat", "puʁ lə ʃˈa"},
        {"pour", "pˈuʁ"},  // the end of the text is a pause
        {"Mange-t-il", "mˈɑ̃ʒtil"},
        {"dis-moi", "dˈimwˌa"},
        {"belle", "bˈɛl"},             // a lexicon mark kept for primary stress
        {"avec belle", "avˌɛk bˈɛl"},  // and replaced for secondary
        {"le chat, la", "lə ʃˈa, lˈa"},
    });
}

TEST_F(FrenchG2PTest, LiaisonBetweenWords) {
    expectTexts({
        {"les enfants", "lez ɑ̃fˈɑ̃"},
        {"les héros", "le eʁˈo"},       // h aspiré blocks it
        {"les, enfants", "lˈe, ɑ̃fˈɑ̃"},  // punctuation blocks it
        {"grand ami", "ɡʁˈɑ̃t amˈi"},
    });
}

// Empty text gives empty output, digits here produce nothing, and guillemets become curly quotes.
// A decomposed à and a curly apostrophe give the same result as their other spellings.
TEST_F(FrenchG2PTest, EmptyPunctuationAndDecomposedText) {
    expectTexts({{"", ""}, {"12", ""}, {"?!", "?!"}, {"« »", "“ ”"}});
    EXPECT_EQ(pass("Tout le monde est la\u0300"), pass("Tout le monde est là"));
    EXPECT_EQ(pass("L\u2019ami"), "lamˈi");
}

// Fake fallback guarded by a mutex so threads can share it. It records every word asked, returns
// phonemes for a few words, throws for "boom" and returns nullopt otherwise.
class RecordingFallback {
public:
    std::optional<std::string> operator()(const std::string& word) {
        std::lock_guard lock(mutex);
        asked.push_back(word);
        if (word == "zorglub") return "zɔʁglyb";
        if (word == "boom") throw std::runtime_error("model failed");
        if (word == "zorg" || word == "blip") return "zɔʁɡ";
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<std::string> asked;
};

// zorglub occurs twice but is asked once, and the second call asks nothing new, so answers persist
// across calls. blorp is asked once, its nullopt is remembered too, and it drops from the output.
// "Un" is produced without asking the fallback.
TEST_F(FrenchG2PTest, FallbackAskedOnceAndCached) {
    RecordingFallback fallback;
    FrenchG2P g2p(lexicon, [&](const std::string& word) { return fallback(word); });
    EXPECT_EQ(g2p.phonemize("Un zorglub blorp zorglub"), "œ̃ zɔʁɡlˈyb zɔʁɡlˈyb");
    EXPECT_EQ(g2p.phonemize("zorglub blorp"), "zɔʁɡlˈyb");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorglub", "blorp"}));
}

// A miss joined by an apostrophe or a hyphen is asked piece by piece, and each piece only once
// across both calls.
TEST_F(FrenchG2PTest, HyphenatedAndApostrophisedMissesAreAskedByPiece) {
    RecordingFallback fallback;
    FrenchG2P g2p(lexicon, [&](const std::string& word) { return fallback(word); });
    EXPECT_EQ(g2p.phonemize("zorg'blip"), "zɔʁɡzˈɔʁɡ");
    EXPECT_EQ(g2p.phonemize("zorg-blip"), "zˈɔʁɡzˈɔʁɡ");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorg", "blip"}));
}

// An exception from the fallback propagates out of phonemize. The answer obtained before it stays
// cached, while the failing word is asked again on the next call.
TEST_F(FrenchG2PTest, FallbackErrorKeepsEarlierAnswers) {
    RecordingFallback fallback;
    FrenchG2P g2p(lexicon, [&](const std::string& word) { return fallback(word); });
    EXPECT_THROW(g2p.phonemize("zorglub boom"), std::runtime_error);
    EXPECT_EQ(g2p.phonemize("zorglub"), "zɔʁɡlˈyb");
    EXPECT_THROW(g2p.phonemize("boom"), std::runtime_error);  // an error is not cached
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorglub", "boom", "boom"}));
}

// The fallback for "lent" blocks until released. The main thread waits until it is inside, and
// then a second phonemize must finish, so the fallback cannot run while holding a lock the second
// call needs. Both waits end after ten seconds, so a stall fails the test instead of hanging it.
TEST_F(FrenchG2PTest, AnotherCallRunsWhileOneWaitsForTheFallback) {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
    FrenchG2P g2p(lexicon, [&](const std::string& word) -> std::optional<std::string> {
        // Every word but "lent" answers at once.
        if (word != "lent") return "vit";
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return "lɑ̃";
    });
    std::string first;
    std::thread blocked([&] { first = g2p.phonemize("lent"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; }));
    }
    // The first call is inside its fallback: this one must not wait for it.
    EXPECT_EQ(g2p.phonemize("vite"), "vˈit");
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    blocked.join();
    // The blocked call still completes, with stress added to the fallback's answer.
    EXPECT_EQ(first, "lˈɑ̃");
}

}  // namespace
}  // namespace sonaric
