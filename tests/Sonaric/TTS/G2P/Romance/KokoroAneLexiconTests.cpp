/*
 * Tests loading a lexicon cache from JSON written into a scratch folder. The pieces of each entry
 * are concatenated into one phoneme string, and optional keys may be absent or null. Keys are
 * compared in composed Unicode form, and exact-case entries are tried before lower-case ones. Any
 * load failure throws a KokoroAneError of the input-processing case, whose message names the file
 * and the decoding error. The fixture writes the text, then calls load; lookups pass both maps to
 * the static lookup.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Romance/KokoroAneLexicon.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace sonaric {
namespace {

using foundation_test::ScratchFolder;

class KokoroAneLexiconTest : public ::testing::Test {
protected:
    // The file is written under the given name in this test's folder, so a later call with the
    // same name replaces it before loading.
    KokoroAneLexicon loadText(const std::string& json, const std::string& name = "es_lexicon_cache.json") {
        const auto path = folder / name;
        // In place: the atomic write flushes to the disk, which these small files do not need.
        platform::FileIO::writeFile(path, json, {.atomic = false});
        return KokoroAneLexicon::load(path);
    }

    // The text of the load error for a file holding `json`.
    std::string failureOf(const std::string& json, const std::string& name = "fr_lexicon_cache.json") {
        // A load that succeeds records a test failure and returns an empty string, so the caller's
        // starts_with checks fail as well.
        try {
            loadText(json, name);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
            return error.what();
        }
        ADD_FAILURE() << "loading " << json << " did not fail";
        return {};
    }

    // gtest builds a new fixture for each test, so each test gets its own folder and sees only the
    // files it writes.
    ScratchFolder folder;
};

// lookup is static and takes the word plus both maps, so this helper just unpacks the lexicon.
std::optional<std::string> lookup(const KokoroAneLexicon& lexicon, std::string_view word) {
    return KokoroAneLexicon::lookup(word, lexicon.lower, lexicon.caseSensitive);
}

TEST_F(KokoroAneLexiconTest, PiecesAreConcatenatedAndOptionalKeysMayBeAbsent) {
    // The unknown key "other" is ignored, the duplicate haricot collapses into the set, and ["a",
    // "b"] becomes "ab".
    const KokoroAneLexicon lexicon =
        loadText(R"({"lower": {"je ne": ["ʒə", "ne"], "vide": [], "ab": ["a", "b"]},)"
                 R"( "caseSensitive": {"Paris": ["A"]}, "hAspire": ["haricot", "héros", "haricot"], "other": 1})");
    EXPECT_EQ(lexicon.lower.size(), 3u);
    EXPECT_EQ(lexicon.lower.at("je ne"), "ʒəne");
    EXPECT_EQ(lexicon.lower.at("ab"), "ab");
    EXPECT_EQ(lexicon.caseSensitive.at("Paris"), "A");
    EXPECT_EQ(lexicon.hAspireWords, (KokoroAneLexicon::WordSet{"haricot", "héros"}));
    // An empty array is an entry whose phonemes are empty: a hit, not a miss.
    EXPECT_EQ(lookup(lexicon, "vide"), std::optional<std::string>(""));
    // The upper-case word still finds the lower-case entry, so lookup folds case before it
    // searches the lower map.
    EXPECT_EQ(lookup(lexicon, "VIDE"), std::optional<std::string>(""));
    EXPECT_EQ(lookup(lexicon, "absent"), std::nullopt);

    // Only "lower" is required; a missing or null "caseSensitive" or "hAspire" leaves its
    // container empty.
    const KokoroAneLexicon onlyLower = loadText(R"({"lower": {}})");
    EXPECT_TRUE(onlyLower.lower.empty());
    EXPECT_TRUE(onlyLower.caseSensitive.empty());
    EXPECT_TRUE(onlyLower.hAspireWords.empty());
    const KokoroAneLexicon nulls = loadText(R"({"lower": {"a": ["x"]}, "caseSensitive": null, "hAspire": null})");
    EXPECT_TRUE(nulls.caseSensitive.empty());
    EXPECT_TRUE(nulls.hAspireWords.empty());
}

TEST_F(KokoroAneLexiconTest, CaseSensitiveEntriesComeFirst) {
    const KokoroAneLexicon lexicon =
        loadText(R"({"lower": {"paris": ["B"], "été": ["ete"]}, "caseSensitive": {"Paris": ["A"]}})");
    // Only the exact spelling Paris hits the case-sensitive map; every other casing falls back to
    // "paris". Accented capitals fold as well, so ÉTÉ reaches été.
    const struct {
        const char* word;
        const char* phonemes;
    } cases[] = {{"Paris", "A"}, {"PARIS", "B"}, {"paris", "B"}, {"pAris", "B"}, {"ÉTÉ", "ete"}, {"Été", "ete"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(lookup(lexicon, c.word), std::optional<std::string>(c.phonemes));
    }
}

TEST_F(KokoroAneLexiconTest, KeysAndLookupsCompareComposed) {
    // A decomposed key is found by the precomposed word and the other way round; when a file holds
    // both spellings, the composed one wins whatever the key order.
    const KokoroAneLexicon lexicon = loadText(
        "{\"lower\": {\"cafe\\u0301\": [\"kafe\"], \"ni\\u00f1o\": [\"niɲo\"], \"n\\u0303\": [\"decomposed\"],"
        " \"\\u00f1\": [\"composed\"]}, \"caseSensitive\": {\"Andre\\u0301\": [\"X\"]}}");
    EXPECT_EQ(lookup(lexicon, "caf\u00e9"), std::optional<std::string>("kafe"));
    EXPECT_EQ(lookup(lexicon, "cafe\u0301"), std::optional<std::string>("kafe"));
    EXPECT_EQ(lookup(lexicon, "nin\u0303o"), std::optional<std::string>("niɲo"));
    EXPECT_EQ(lookup(lexicon, "NIN\u0303O"), std::optional<std::string>("niɲo"));
    EXPECT_EQ(lookup(lexicon, "\u00f1"), std::optional<std::string>("composed"));
    EXPECT_EQ(lookup(lexicon, "Andr\u00e9"), std::optional<std::string>("X"));
    // The map stores the composed key, so the decomposed spelling from the file is not present.
    EXPECT_EQ(lexicon.lower.count("cafe\u0301"), 0u);
}

TEST_F(KokoroAneLexiconTest, FailuresNameTheFileAndTheUnderlyingError) {
    // The fixed prefix joins the error case's text with the file name; failureOf defaults to
    // fr_lexicon_cache.json to match it.
    const std::string prefix =
        "KokoroAne input processing failed: Failed to load lexicon cache fr_lexicon_cache.json: ";
    const struct {
        const char* json;
        const char* endsWith;
    } cases[] = {
        {R"({"caseSensitive": {"A": ["a"]}})", "No value associated with key \"lower\"."},
        {R"({"lower": null})", "Expected Dictionary value for key \"lower\" but found null instead."},
        {R"({"lower": []})", "Expected to decode Dictionary for key \"lower\" but found an array instead."},
        {R"({"lower": {"casa": "kasa"}})",
         "Expected to decode Array for key \"lower.casa\" but found a string instead."},
        {R"({"lower": {"casa": ["ka", 5]}})",
         "Expected to decode String for key \"lower.casa.Index 1\" but found a number instead."},
        {R"({"lower": {}, "caseSensitive": {"A": [null]}})",
         "Expected to decode String for key \"caseSensitive.A.Index 0\" but found null instead."},
        {R"({"lower": {}, "hAspire": "haricot"})", "but found a string instead."},
        {R"({"lower": {}, "hAspire": ["h", 1]})", "but found a number instead."},
        {R"(["lower"])", "Expected to decode a dictionary but found an array instead."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string text = failureOf(c.json);
        EXPECT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_TRUE(text.ends_with(c.endsWith)) << text;
    }
    // A syntax error and a missing file carry the platform's own descriptions.
    const std::string syntax = failureOf(R"({"lower": {)");
    EXPECT_TRUE(syntax.starts_with(prefix)) << syntax;
    EXPECT_GT(syntax.size(), prefix.size());
    try {
        // No es_lexicon_cache.json was written in this test, so this load reads a missing file.
        KokoroAneLexicon::load(folder / "es_lexicon_cache.json");
        ADD_FAILURE() << "a missing file loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_TRUE(std::string(error.what())
                        .starts_with(
                            "KokoroAne input processing failed: Failed to load lexicon cache es_lexicon_cache.json: "));
    }
}

TEST_F(KokoroAneLexiconTest, OnlyRegularFilesAreRead) {
    const auto fifo = folder / "fr_lexicon_cache.json";
    // mkfifo makes a named pipe at the cache's path; opening a pipe for reading could block until
    // a writer appears.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Refused at once instead of waiting for a writer that never comes.
    EXPECT_THROW(KokoroAneLexicon::load(fifo), KokoroAneError);
    // A directory is refused as well.
    EXPECT_THROW(KokoroAneLexicon::load(folder.path()), KokoroAneError);
}

TEST(KokoroAneLexiconEmpty, HasNoEntriesAndIsOneValue) {
    // empty() hands out one shared object, which is why the address comparison holds across calls.
    const KokoroAneLexicon& empty = KokoroAneLexicon::empty();
    EXPECT_TRUE(empty.lower.empty());
    EXPECT_TRUE(empty.caseSensitive.empty());
    EXPECT_TRUE(empty.hAspireWords.empty());
    EXPECT_EQ(&empty, &KokoroAneLexicon::empty());
    EXPECT_EQ(KokoroAneLexicon::lookup("casa", empty.lower, empty.caseSensitive), std::nullopt);
}

}  // namespace
}  // namespace sonaric
