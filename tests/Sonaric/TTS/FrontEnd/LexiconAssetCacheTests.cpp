/*
 * Tests a cache that reads us_lexicon_cache.json from a folder and keeps, for each word, only the
 * phoneme tokens found in an allowed set. It exposes a lower-cased word map and a case-sensitive
 * map, separately or together through lexicons(). The fixture gives each test a scratch folder,
 * one cache and a default allowed set. Each test writes the file with writeLexicon before calling
 * ensureLoaded. The tests cover token filtering and order, canonical equivalence, when a loaded
 * cache reads the file again, which failures keep or empty the maps, concurrent callers sharing
 * one load, and the JSON round trip of the payload.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"
#include "Sonaric/TTS/FrontEnd/TTSError.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

using Tokens = std::vector<std::string>;

class LexiconAssetCacheTest : public ::testing::Test {
protected:
    void writeLexicon(const std::string& json) {
        // The whole file is replaced on each call, so a shorter JSON text leaves no tail of an
        // earlier one; binary mode writes the UTF-8 bytes exactly as given.
        std::ofstream(scratch_ / "us_lexicon_cache.json", std::ios::binary | std::ios::trunc) << json;
    }

    // The message of the TTSError thrown by one load.
    std::string failureOf(const std::unordered_set<std::string>& allowed) {
        try {
            cache_.ensureLoaded(scratch_.path(), allowed);
        } catch (const TTSError& error) {
            // Every load failure in these tests is expected to carry the processingFailed case; a
            // different case fails the check but the message is still returned for the caller's
            // comparison.
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            return error.message();
        }
        // A load that succeeds returns this marker, so an expected failure message fails its
        // EXPECT_EQ visibly instead of passing silently.
        return "(loaded)";
    }

    foundation_test::ScratchFolder scratch_;
    LexiconAssetCache cache_;
    // "ˈ" and "O" are separate members, so the combined token "ˈO" is not in the set; "A" and "x"
    // are absent on purpose for kGoodLexicon.
    const std::unordered_set<std::string> allowed_ = {"h", "ə", "l", "ˈ", "O", "W"};
};

// Each entry exercises one filtering case: "hello" ends in the combined "ˈO", "low" ends in "x",
// "A" keeps only its stress mark, and the unknown "extra" key must be ignored.
const char* kGoodLexicon =
    R"({"lower": {"hello": ["h", "ə", "l", "ˈO"], "low": ["l", "ˈ", "O", "x"]},
        "caseSensitive": {"A": ["ˈ", "A"], "US": ["W", "x"]}, "extra": 5})";

}  // namespace

TEST_F(LexiconAssetCacheTest, NewCacheIsEmptyAndUnloaded) {
    EXPECT_FALSE(cache_.isLoaded());
    // Even an unloaded cache hands out map pointers that can be dereferenced, here pointing at
    // empty maps.
    EXPECT_TRUE(cache_.wordToPhonemes()->empty());
    EXPECT_TRUE(cache_.lexicons().caseSensitive->empty());
}

TEST_F(LexiconAssetCacheTest, LoadKeepsOnlyAllowedTokensInOrderAndLogsTheCount) {
    writeLexicon(kGoodLexicon);
    platform::logging::CaptureSink sink;
    cache_.ensureLoaded(scratch_.path(), allowed_);
    EXPECT_TRUE(cache_.isLoaded());
    const auto lexicons = cache_.lexicons();
    // "ˈO" is not a token of the set, "O" is; "x" is removed; a word with nothing left keeps an empty list.
    EXPECT_EQ(lexicons.word->at("hello"), (Tokens{"h", "ə", "l"}));
    EXPECT_EQ(lexicons.word->at("low"), (Tokens{"l", "ˈ", "O"}));
    EXPECT_EQ(lexicons.caseSensitive->at("A"), (Tokens{"ˈ"}));
    EXPECT_EQ(lexicons.caseSensitive->at("US"), (Tokens{"W"}));
    // The logged "2 entries" matches this word map's size, not the four words across both maps.
    EXPECT_EQ(lexicons.word->size(), 2u);
    bool logged = false;
    // The loop keeps scanning, so `logged` reflects the type of the last matching record.
    for (const auto& record : sink.records())
        if (record.category == "LexiconAssetCache" && record.message == "Loaded lexicon cache: 2 entries")
            logged = record.type == platform::logging::LogType::info;
    EXPECT_TRUE(logged);
}

TEST_F(LexiconAssetCacheTest, TokensDifferingInCaseAreRemovedAndAnEmptySetEmptiesEveryList) {
    writeLexicon(R"({"lower": {"w": ["w", "W"]}, "caseSensitive": {"W": ["W"]}})");
    // Only upper-case "W" is allowed, so the lower-case "w" token is dropped: tokens match
    // case-sensitively.
    cache_.ensureLoaded(scratch_.path(), {"W"});
    EXPECT_EQ(cache_.wordToPhonemes()->at("w"), (Tokens{"W"}));

    LexiconAssetCache empty;
    // An empty allowed set still loads because the word map has entries; each word simply keeps an
    // empty token list.
    empty.ensureLoaded(scratch_.path(), {});
    EXPECT_TRUE(empty.isLoaded());
    EXPECT_EQ(empty.wordToPhonemes()->at("w"), Tokens{});
    EXPECT_EQ(empty.caseSensitiveWordToPhonemes()->at("W"), Tokens{});
}

TEST_F(LexiconAssetCacheTest, WordsAndTokensCompareByCanonicalEquivalence) {
    // A decomposed word and token in the file; the allowed token precomposed.
    writeLexicon("{\"lower\": {\"cafe\\u0301\": [\"e\\u0301\", \"k\"]}, \"caseSensitive\": {\"X\": [\"k\"]}}");
    cache_.ensureLoaded(scratch_.path(), {"\u00e9", "k"});
    // The lookup by the precomposed word succeeds, and the stored token takes the precomposed form
    // of the allowed set.
    EXPECT_EQ(cache_.wordToPhonemes()->at("caf\u00e9"), (Tokens{"\u00e9", "k"}));
}

TEST_F(LexiconAssetCacheTest, LoadedCacheReturnsAtOnceUnlessItsCaseSensitiveMapIsEmpty) {
    writeLexicon(kGoodLexicon);
    cache_.ensureLoaded(scratch_.path(), allowed_);
    // A loaded cache does not filter again, nor read the file (now missing).
    fs::remove(scratch_ / "us_lexicon_cache.json");
    // The allowed set {"x"} would empty every list if filtering ran again; the unchanged "low"
    // entry shows the call returned at once.
    cache_.ensureLoaded(scratch_.path(), {"x"});
    EXPECT_EQ(cache_.wordToPhonemes()->at("low"), (Tokens{"l", "ˈ", "O"}));

    // An empty "caseSensitive" loads, but the next call reads the file again.
    LexiconAssetCache other;
    writeLexicon(R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
    other.ensureLoaded(scratch_.path(), allowed_);
    EXPECT_TRUE(other.isLoaded());
    writeLexicon(R"({"lower": {"b": ["l"]}, "caseSensitive": {}})");
    // The second read replaces the word map as a whole, so "a" from the first file is gone.
    other.ensureLoaded(scratch_.path(), allowed_);
    EXPECT_TRUE(other.wordToPhonemes()->contains("b"));
    EXPECT_FALSE(other.wordToPhonemes()->contains("a"));
}

TEST_F(LexiconAssetCacheTest, MissingFileAndEmptyLowerLeaveTheStateAsItWas) {
    // A missing file on a fresh cache throws and leaves it unloaded.
    EXPECT_EQ(failureOf(allowed_), "Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_FALSE(cache_.isLoaded());

    // A loaded cache with an empty case-sensitive map reads again; the failures keep what it has.
    writeLexicon(R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
    cache_.ensureLoaded(scratch_.path(), allowed_);
    writeLexicon(R"({"lower": {}, "caseSensitive": {"A": ["h"]}})");
    // An empty "lower" map fails even though "caseSensitive" has an entry, and the message speaks
    // of the allowed token set.
    EXPECT_EQ(failureOf(allowed_), "us_lexicon_cache.json had no entries within the allowed token set");
    // Unlike the malformed files below, this failure and the missing file keep the loaded flag and
    // the earlier maps.
    EXPECT_TRUE(cache_.isLoaded());
    EXPECT_TRUE(cache_.wordToPhonemes()->contains("a"));
    fs::remove(scratch_ / "us_lexicon_cache.json");
    EXPECT_EQ(failureOf(allowed_), "Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_TRUE(cache_.isLoaded());
    EXPECT_TRUE(cache_.wordToPhonemes()->contains("a"));
}

TEST_F(LexiconAssetCacheTest, MalformedFilesFailTheLoadAndEmptyTheCache) {
    const std::vector<std::string> files = {
        "not json",
        "[]",
        R"({"lower": {"a": ["h"]}})",                          // no "caseSensitive"
        R"({"caseSensitive": {"A": ["h"]}})",                  // no "lower"
        R"({"lower": {"a": "h"}, "caseSensitive": {}})",       // a string where tokens belong
        R"({"lower": {"a": ["h", 1]}, "caseSensitive": {}})",  // a number among the tokens
        R"({"lower": ["a"], "caseSensitive": {}})",            // an array where words belong
        R"({"lower": {"a": ["h"]}, "caseSensitive": null})",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // Each case starts from a fresh cache loaded with an empty case-sensitive map, so the next
        // call is forced to read the malformed file.
        LexiconAssetCache cache;
        writeLexicon(R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
        cache.ensureLoaded(scratch_.path(), allowed_);
        writeLexicon(file);
        try {
            cache.ensureLoaded(scratch_.path(), allowed_);
            ADD_FAILURE() << "loaded";
        } catch (const TTSError& error) {
            // rfind with position 0 checks only that the message starts with the prefix.
            EXPECT_EQ(error.message().rfind("Failed to load lexicon cache: ", 0), 0u) << error.message();
        }
        // A parse or shape failure empties both maps and clears the loaded flag, in contrast to
        // the missing-file and no-entries failures.
        EXPECT_FALSE(cache.isLoaded());
        EXPECT_TRUE(cache.wordToPhonemes()->empty());
        EXPECT_TRUE(cache.caseSensitiveWordToPhonemes()->empty());
    }
    // A folder where the file belongs exists but cannot be read.
    fs::remove(scratch_ / "us_lexicon_cache.json");
    // A directory at the file's path passes the existence check, so the error is a load failure
    // rather than "Missing lexicon cache".
    fs::create_directory(scratch_ / "us_lexicon_cache.json");
    EXPECT_EQ(failureOf(allowed_).rfind("Failed to load lexicon cache: ", 0), 0u);
}

TEST_F(LexiconAssetCacheTest, ConcurrentCallersShareOneLoad) {
    writeLexicon(kGoodLexicon);
    std::vector<std::thread> threads;
    // The sink is created before the threads start, so it sees every record they log.
    platform::logging::CaptureSink sink;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { cache_.ensureLoaded(scratch_.path(), allowed_); });
    for (auto& thread : threads) thread.join();
    int loads = 0;
    for (const auto& record : sink.records()) loads += record.category == "LexiconAssetCache";
    // Exactly one record in the cache's category means one thread did the load and the other three
    // waited for it.
    EXPECT_EQ(loads, 1);
}

TEST(LexiconCachePayload, WritesBothKeysAndReadsThemBack) {
    LexiconAssetCache::CachePayload payload;
    payload.lower["a"] = {"x", "y"};
    // An empty token list must survive the round trip as an empty array, not vanish.
    payload.caseSensitive["A"] = {};
    const auto text = payload.toJsonText();
    const auto back = LexiconAssetCache::CachePayload::fromJson(nlohmann::json::parse(text));
    EXPECT_EQ(back.lower, payload.lower);
    EXPECT_EQ(back.caseSensitive, payload.caseSensitive);
}
