/*
 * Tests for Speaker and SendableSpeaker, covering defaults on construction, observations that are
 * ignored, the history cap, how the main embedding is recomputed and blended, removal, merging,
 * identity, numeric ids for sending, and JSON encoding and decoding. Helpers build speakers whose
 * histories are pushed directly and stamped in order, then compare vectors within a tolerance.
 * Each test builds its own speakers, so no test depends on another. The only shared values are the
 * NaN constant and the kPast stamp, which is used to detect whether an operation touched
 * updatedAt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Diarization/Online/SendableSpeaker.hpp"
#include "Sonaric/Diarization/Online/Speaker.hpp"

using namespace sonaric;
using platform::Date;
using platform::UUID;

namespace {

// Used both as an observation that must be ignored and as a value that JSON encoding must refuse.
constexpr float kSpeakerNaN = std::numeric_limits<float>::quiet_NaN();
// Tests that expect no change compare updatedAt with this stamp for equality; tests that expect a
// change check that updatedAt is greater than it.
const Date kPast = Date::fromTimeIntervalSinceReferenceDate(1000.0);

Date speakerAt(double seconds) {
    return Date::fromTimeIntervalSinceReferenceDate(seconds);
}

// Each call makes a fresh UUID, so every entry has its own segmentId; entries built without a time
// all share stamp 0.
RawEmbedding raw(std::vector<float> embedding, double time = 0) {
    return RawEmbedding(UUID(), embedding, speakerAt(time));
}

// A speaker whose history holds `count` entries stamped base, base + 1, ...
Speaker withHistory(const std::string& id, std::size_t count, double base) {
    // Every entry equals the main embedding {1, 0}, so entries differ only by stamp and segment
    // id. Pushing onto rawEmbeddings bypasses addRawEmbedding, so no cap applies; this is how a
    // 60-entry history is built.
    Speaker speaker(id, std::nullopt, {1, 0});
    for (std::size_t i = 0; i < count; ++i) speaker.rawEmbeddings.push_back(raw({1, 0}, base + double(i)));
    return speaker;
}

// ASSERT_EQ inside a void helper returns only from the helper. On a size mismatch the element loop
// is skipped, but the calling test keeps running.
void expectVectorNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-6f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// Accepts only 36 characters with dashes in the 8-4-4-4-12 pattern and uppercase hex digits
// elsewhere, so a lowercase id fails the check.
bool isUpperUUIDText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-')) return false;
        if (!dash && !(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    }
    return true;
}

}  // namespace

TEST(Speaker, ConstructionFillsTheAbsentValues) {
    const Speaker anonymous;
    EXPECT_TRUE(isUpperUUIDText(anonymous.id())) << anonymous.id();
    // With no name given, the name falls back to the generated id.
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_FALSE(anonymous.isPermanent);
    EXPECT_EQ(anonymous.duration, 0.0f);
    EXPECT_NE(Speaker().id(), anonymous.id());

    // {3, 4} has length 5, so it is stored normalized as {3/5, 4/5} = {0.6, 0.8}.
    const Speaker given("7", "Ada", {3, 4}, 2.5f, speakerAt(10), speakerAt(20), true);
    EXPECT_EQ(given.id(), "7");
    EXPECT_EQ(given.name, "Ada");
    expectVectorNear(given.currentEmbedding, {0.6f, 0.8f});
    EXPECT_EQ(given.duration, 2.5f);
    EXPECT_EQ(given.createdAt, speakerAt(10));
    EXPECT_EQ(given.updatedAt, speakerAt(20));
    EXPECT_TRUE(given.isPermanent);
    EXPECT_EQ(Speaker("x", std::nullopt).name, "x");
}

TEST(Speaker, NearZeroObservationsChangeNothing) {
    // The inputs are all zeros, a faint vector of length sqrt(0.005) ≈ 0.071, a vector holding
    // NaN, and an empty vector.
    const std::vector<std::vector<float>> ignored = {{0, 0}, {0.05f, 0.05f}, {kSpeakerNaN, 1}, {}};
    for (const auto& embedding : ignored) {
        Speaker speaker("1", std::nullopt, {1, 0}, 1.0f, kPast, kPast);
        // The history test sees the entry as stored: a decoded one keeps its values as read (a
        // constructed one is unit length, or NaN when the input holds a NaN).
        const bool finite = std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); });
        // Finite inputs are decoded so the faint vector keeps its small length instead of being
        // scaled to unit length. Inputs holding a NaN go through the constructor.
        speaker.addRawEmbedding(
            finite ? RawEmbedding::fromJson(
                         {{"segmentId", UUID().uuidString()}, {"embedding", embedding}, {"timestamp", 5.0}})
                   : RawEmbedding(UUID(), embedding, speakerAt(5)));
        EXPECT_TRUE(speaker.rawEmbeddings.empty());
        EXPECT_EQ(speaker.updatedAt, kPast);
        // The same ignored vector given as an observation leaves duration, updateCount, updatedAt
        // and the main embedding as they were, so the 3.0 is never added.
        speaker.updateMainEmbedding(3.0f, embedding, UUID(), 0.5f);
        EXPECT_TRUE(speaker.rawEmbeddings.empty());
        EXPECT_EQ(speaker.duration, 1.0f);
        EXPECT_EQ(speaker.updateCount, 1);
        EXPECT_EQ(speaker.updatedAt, kPast);
        expectVectorNear(speaker.currentEmbedding, {1, 0});
    }
    // A constructed entry is stored at unit length, so even a faint observation joins the history.
    Speaker speaker("1", std::nullopt, {1, 0});
    // The constructor scales {0.05, 0.05} to (h, h) with h = sqrt(0.5) ≈ 0.7071. The addition then
    // recomputes the main embedding from this single entry, replacing {1, 0}.
    speaker.addRawEmbedding(RawEmbedding(UUID(), {0.05f, 0.05f}, speakerAt(5)));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    const float h = std::sqrt(0.5f);
    expectVectorNear(speaker.currentEmbedding, {h, h});
}

TEST(Speaker, HistoryDropsOneEntryPerAddition) {
    // Fifty entries fill the cap, so the addition drops the front (oldest) entry and appends the
    // new one at the back.
    Speaker full = withHistory("1", 50, 0);
    const UUID first = full.rawEmbeddings[0].segmentId();
    const UUID second = full.rawEmbeddings[1].segmentId();
    const RawEmbedding added = raw({0, 1}, 99);
    full.addRawEmbedding(added);
    ASSERT_EQ(full.rawEmbeddings.size(), 50u);
    EXPECT_NE(full.rawEmbeddings.front().segmentId(), first);
    EXPECT_EQ(full.rawEmbeddings.front().segmentId(), second);
    EXPECT_EQ(full.rawEmbeddings.back(), added);

    // A history that arrived longer than the cap (decoded) keeps its length: one out, one in.
    Speaker over = withHistory("2", 60, 0);
    over.addRawEmbedding(raw({0, 1}));
    EXPECT_EQ(over.rawEmbeddings.size(), 60u);
}

TEST(Speaker, RecalculationAveragesEntriesOfTheFirstLength) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> history;
        std::vector<float> expected;
    };
    const float h = std::sqrt(0.5f);
    // Entries whose length differs from the first entry's are skipped. For "lengths 2, 3, 2", {1,
    // 0} and {0, 1} average to (0.5, 0.5), which normalizes to (h, h). For "first of length 3",
    // {0, 0, 1} and {0, 1, 0} give (0, h, h). A single {0, 2} normalizes to {0, 1}.
    const Case cases[] = {
        {"two axes", {{1, 0}, {0, 1}}, {h, h}},
        {"lengths 2, 3, 2", {{1, 0}, {0, 0, 1}, {0, 1}}, {h, h}},
        {"first of length 3", {{0, 0, 1}, {1, 0}, {0, 1, 0}}, {0, h, h}},
        {"single entry", {{0, 2}}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Speaker speaker("1", std::nullopt, {1, 0}, 0, kPast, kPast);
        for (const auto& e : c.history) speaker.rawEmbeddings.push_back(raw(e));
        speaker.recalculateMainEmbedding();
        expectVectorNear(speaker.currentEmbedding, c.expected);
        EXPECT_GT(speaker.updatedAt, kPast);
    }
    // Nothing to average: no history, or an empty first entry (only a decoded history has one).
    Speaker empty("1", std::nullopt, {1, 0}, 0, kPast, kPast);
    empty.recalculateMainEmbedding();
    const nlohmann::json stored = {
        {"segmentId", UUID().uuidString()}, {"embedding", nlohmann::json::array()}, {"timestamp", 0.0}};
    // The decoded empty entry comes first, so the length to match is 0 and nothing is averaged,
    // even though {0, 1} follows. The main embedding and updatedAt stay unchanged.
    empty.rawEmbeddings.push_back(RawEmbedding::fromJson(stored));
    empty.rawEmbeddings.push_back(raw({0, 1}));
    empty.recalculateMainEmbedding();
    expectVectorNear(empty.currentEmbedding, {1, 0});
    EXPECT_EQ(empty.updatedAt, kPast);
}

TEST(Speaker, UpdateBlendsTheRecomputedMeanWithTheObservation) {
    const float h = std::sqrt(0.5f);
    // alpha 1 keeps the unit-length history mean, alpha 0 takes the observation.
    Speaker keep("1", std::nullopt, {1, 0}, 1.0f);
    keep.rawEmbeddings.push_back(raw({1, 0}));
    // The observation {0, 3} is stored as {0, 1}. The history mean of [1, 0] and [0, 1] is (0.5,
    // 0.5), which normalizes to (h, h). The duration goes from 1 + 2 to 3, and updateCount goes
    // from 1 to 2.
    keep.updateMainEmbedding(2.0f, {0, 3}, UUID(), 1.0f);
    expectVectorNear(keep.currentEmbedding, {h, h});
    EXPECT_EQ(keep.rawEmbeddings.size(), 2u);
    expectVectorNear(keep.rawEmbeddings.back().embedding(), {0, 1});
    EXPECT_EQ(keep.duration, 3.0f);
    EXPECT_EQ(keep.updateCount, 2);

    Speaker take("1", std::nullopt, {1, 0});
    take.rawEmbeddings.push_back(raw({1, 0}));
    take.updateMainEmbedding(1.0f, {0, 3}, UUID(), 0.0f);
    expectVectorNear(take.currentEmbedding, {0, 1});

    // The blend is against the recomputed mean, not the previous main embedding: with a history of
    // [1, 0] the old main [0, 1] plays no part.
    Speaker blend("1", std::nullopt, {0, 1});
    blend.rawEmbeddings.push_back(raw({1, 0}));
    // The history [1, 0] plus the observation [1, 0] averages to [1, 0], and 0.9·[1, 0] + 0.1·[1,
    // 0] is still [1, 0].
    blend.updateMainEmbedding(1.0f, {1, 0}, UUID(), 0.9f);
    expectVectorNear(blend.currentEmbedding, {1, 0});

    // A history of another length: the recomputation sets a main embedding of that length, and the
    // blend is skipped instead of reading past either vector.
    Speaker mixed("1", std::nullopt, {1, 0});
    mixed.rawEmbeddings.push_back(raw({0, 0, 1}));
    // Only the length-3 entry is averaged, which gives [0, 0, 1]. Because the lengths differ,
    // there is no blend with the length-2 observation, yet updateCount still rises.
    mixed.updateMainEmbedding(1.0f, {0, 1}, UUID(), 0.5f);
    expectVectorNear(mixed.currentEmbedding, {0, 0, 1});
    EXPECT_EQ(mixed.updateCount, 2);
}

TEST(Speaker, RemovingAnEntryRecomputesUnlessTheHistoryEmpties) {
    Speaker speaker("1", std::nullopt, {0, 1});
    const RawEmbedding a = raw({1, 0}), b = raw({0, 1});
    speaker.rawEmbeddings = {a, b};
    // An unknown segment id returns nothing and leaves the history as it was.
    EXPECT_FALSE(speaker.removeRawEmbedding(UUID()).has_value());
    EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);

    const std::optional<RawEmbedding> removed = speaker.removeRawEmbedding(b.segmentId());
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, b);
    expectVectorNear(speaker.currentEmbedding, {1, 0});

    // When the last entry goes, the main embedding keeps its last value {1, 0} and does not return
    // to the constructed {0, 1}.
    EXPECT_TRUE(speaker.removeRawEmbedding(a.segmentId()).has_value());
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    expectVectorNear(speaker.currentEmbedding, {1, 0});
}

TEST(Speaker, MergeKeepsTheNewestFiftyNewestFirst) {
    // Sorted newest first, the 60 stamps are 44…30 (15 from the other), then 29…15 twice (30),
    // then 14…0 (15). Keeping 50 ends the list at 10.
    Speaker mine = withHistory("1", 30, 0);          // stamped 0 ... 29
    const Speaker other = withHistory("2", 30, 15);  // stamped 15 ... 44
    mine.updateCount = 3;
    mine.duration = 1.5f;
    Speaker theirs = other;
    theirs.updateCount = 4;
    theirs.duration = 2.0f;
    const Date created = mine.createdAt;
    const UUID ownAt29 = mine.rawEmbeddings[29].segmentId();
    mine.isPermanent = true;
    // Counts and durations add (3 + 4 = 7, 1.5 + 2.0 = 3.5). The id, createdAt and isPermanent
    // stay as they were, and a nullopt name leaves the name unchanged.
    mine.mergeWith(theirs, std::nullopt);
    ASSERT_EQ(mine.rawEmbeddings.size(), 50u);
    for (std::size_t i = 1; i < mine.rawEmbeddings.size(); ++i)
        EXPECT_GE(mine.rawEmbeddings[i - 1].timestamp(), mine.rawEmbeddings[i].timestamp());
    EXPECT_EQ(mine.rawEmbeddings.front().timestamp(), speakerAt(44));
    EXPECT_EQ(mine.rawEmbeddings.back().timestamp(), speakerAt(10));
    // Equal stamps keep their relative order: own entry (stamp 15 ... 29) before the other's.
    const auto firstAt29 = std::find_if(mine.rawEmbeddings.begin(), mine.rawEmbeddings.end(),
                                        [](const RawEmbedding& r) { return r.timestamp() == speakerAt(29); });
    ASSERT_NE(firstAt29, mine.rawEmbeddings.end());
    EXPECT_EQ(firstAt29->segmentId(), ownAt29);
    EXPECT_EQ(mine.updateCount, 7);
    EXPECT_EQ(mine.duration, 3.5f);
    EXPECT_EQ(mine.id(), "1");
    EXPECT_EQ(mine.createdAt, created);
    EXPECT_TRUE(mine.isPermanent);
    EXPECT_EQ(mine.name, "1");

    // Here 20 + 30 entries total exactly 50. The assertions expect own entries first in their own
    // order (front stamp 100) and the other's first entry, stamp 0, at index 20, rather than a
    // newest-first sort.
    Speaker small = withHistory("1", 20, 100);
    const Speaker thirty = withHistory("2", 30, 0);
    // A given name replaces the speaker's name.
    small.mergeWith(thirty, std::string("Merged"));
    ASSERT_EQ(small.rawEmbeddings.size(), 50u);
    EXPECT_EQ(small.rawEmbeddings.front().timestamp(), speakerAt(100));
    EXPECT_EQ(small.rawEmbeddings[20].timestamp(), speakerAt(0));
    EXPECT_EQ(small.name, "Merged");
}

TEST(Speaker, MergeIsSafeWithItselfAndAtTheCounterLimit) {
    Speaker speaker = withHistory("1", 30, 0);
    speaker.updateCount = std::numeric_limits<std::int64_t>::max() - 1;
    // Merging with itself doubles the history to 60, which is cut to 50. (max − 1) + (max − 1)
    // saturates at max instead of overflowing.
    speaker.mergeWith(speaker, std::nullopt);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.updateCount, std::numeric_limits<std::int64_t>::max());
    // An update at the limit leaves the counter at max.
    speaker.updateMainEmbedding(1.0f, {1, 0}, UUID(), 0.9f);
    EXPECT_EQ(speaker.updateCount, std::numeric_limits<std::int64_t>::max());
}

TEST(Speaker, IdentityIsTheIdAlone) {
    // The same id with a different name and embedding compares equal and hashes the same.
    const Speaker a("5", "A", {1, 0}), b("5", "B", {0, 1});
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
    EXPECT_FALSE(a == Speaker("6", "A", {1, 0}));
    // Canonically equivalent ids are one id, as on the platform.
    const Speaker composed("\u00E9"), decomposed("e\u0301");
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<Speaker>{}(composed), std::hash<Speaker>{}(decomposed));
}

TEST(SendableSpeaker, NumericIdsKeepTheirValueOthersAreHashed) {
    struct Case {
        std::string id;
        std::optional<std::int64_t> value;  // nothing: hashed
    };
    // Decimal text within int64 range, with at most one leading sign and any leading zeros, keeps
    // its value. Text one past max, text with whitespace or letters, an empty string, a bare sign,
    // a double sign and a UUID all fall back to a hash.
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {" 7", std::nullopt},
        {"7a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-7", std::nullopt},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        const SendableSpeaker sendable = Speaker(c.id, "", {1, 0}).toSendable();
        if (c.value) {
            EXPECT_EQ(sendable.id(), *c.value);
        } else {
            // A hashed id is non-negative and the same for both ways of building the
            // SendableSpeaker.
            EXPECT_GE(sendable.id(), 0);
            EXPECT_EQ(sendable.id(), SendableSpeaker(Speaker(c.id)).id());
        }
    }
    EXPECT_EQ(SendableSpeaker(Speaker("\u00E9")).id(), SendableSpeaker(Speaker("e\u0301")).id());
}

TEST(SendableSpeaker, CopiesTheRecordAndLabelsIt) {
    // With an empty name, the label is "Speaker #" followed by the numeric id, including a
    // negative one.
    Speaker speaker("7", "", {3, 4}, 2.0f, speakerAt(1), speakerAt(2));
    const SendableSpeaker sendable(speaker);
    EXPECT_EQ(sendable.label(), "Speaker #7");
    EXPECT_EQ(sendable.duration(), 2.0f);
    EXPECT_EQ(sendable.mainEmbedding(), speaker.currentEmbedding);
    EXPECT_EQ(sendable.createdAt(), speakerAt(1));
    EXPECT_EQ(sendable.updatedAt(), speakerAt(2));
    EXPECT_EQ(SendableSpeaker(-3, "", 0, {}, speakerAt(0), speakerAt(0)).label(), "Speaker #-3");
    EXPECT_EQ(SendableSpeaker(7, "Ada", 0, {}, speakerAt(0), speakerAt(0)).label(), "Ada");

    // Equal when id and name are; the hash sees the id alone.
    const SendableSpeaker ada(7, "Ada", 1, {1}, speakerAt(0), speakerAt(0)),
        bob(7, "Bob", 1, {1}, speakerAt(0), speakerAt(0));
    EXPECT_FALSE(ada == bob);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(ada), std::hash<SendableSpeaker>{}(bob));
    // Equality ignores duration, embedding and dates.
    EXPECT_EQ(ada, SendableSpeaker(7, "Ada", 9, {}, speakerAt(5), speakerAt(6)));
    std::unordered_set<SendableSpeaker> set{ada, bob};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SpeakerEncoding, RoundTripsEveryFieldInOrder) {
    Speaker speaker("12", "Grace", {3, 4}, 1.25f, speakerAt(100.5), speakerAt(200.25), true);
    speaker.updateCount = 9;
    speaker.rawEmbeddings = {raw({1, 0}, 7.5), raw({0, 2}, 8.5)};
    // ordered_json keeps insertion order, so the key order checked below is the order that toJson
    // writes.
    const nlohmann::ordered_json json = speaker.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    std::vector<std::string> rawKeys;
    for (const auto& item : json["rawEmbeddings"][0].items()) rawKeys.push_back(item.key());
    EXPECT_EQ(rawKeys, (std::vector<std::string>{"segmentId", "embedding", "timestamp"}));

    // The record takes a full text round trip through platform::JSON before decoding.
    const Speaker back = Speaker::fromJson(platform::JSON::parse(platform::JSON::encode(json)));
    EXPECT_EQ(back.id(), "12");
    EXPECT_EQ(back.name, "Grace");
    EXPECT_EQ(back.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(back.duration, 1.25f);
    EXPECT_EQ(back.createdAt, speakerAt(100.5));
    EXPECT_EQ(back.updatedAt, speakerAt(200.25));
    EXPECT_EQ(back.updateCount, 9);
    EXPECT_EQ(back.rawEmbeddings, speaker.rawEmbeddings);
    EXPECT_TRUE(back.isPermanent);
}

TEST(SpeakerEncoding, DecodingKeepsValuesAsRead) {
    // Sixty entries, more than the cap of 50, of length 3 and not unit length, plus a length-2
    // main {3, 4} and a negative count. Decoding keeps all of it unchanged.
    nlohmann::json history = nlohmann::json::array();
    for (int i = 0; i < 60; ++i)
        history.push_back({{"segmentId", UUID().uuidString()}, {"embedding", {3.0, 4.0, 12.0}}, {"timestamp", i}});
    const nlohmann::json json = {{"id", "x"},
                                 {"name", "X"},
                                 {"currentEmbedding", {3.0, 4.0}},
                                 {"duration", 1.0},
                                 {"createdAt", 0},
                                 {"updatedAt", 0},
                                 {"updateCount", -2},
                                 {"rawEmbeddings", history},
                                 {"isPermanent", false}};
    Speaker speaker = Speaker::fromJson(json);
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 60u);
    EXPECT_EQ(speaker.rawEmbeddings[0].embedding(), (std::vector<float>{3, 4, 12}));
    EXPECT_EQ(speaker.updateCount, -2);
    // Every operation stays safe on such a record.
    speaker.updateMainEmbedding(1.0f, {1, 0}, UUID(), 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 60u);
    EXPECT_EQ(speaker.currentEmbedding.size(), 3u);
    // Merging with itself gives 120 entries, which are cut to 50.
    speaker.mergeWith(speaker, std::nullopt);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
}

TEST(SpeakerEncoding, RefusesMissingAndMistypedValues) {
    // The good record is encoded and parsed, so it is a plain json object with toJson's keys.
    const nlohmann::json good = nlohmann::json::parse(platform::JSON::encode([] {
        Speaker speaker("1", "A", {1, 0});
        speaker.rawEmbeddings = {raw({1, 0})};
        return speaker.toJson();
    }()));
    ASSERT_NO_THROW(Speaker::fromJson(good));
    // Each of the nine keys is required; removing any one must throw PlatformError.
    for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                            "rawEmbeddings", "isPermanent"}) {
        nlohmann::json missing = good;
        missing.erase(key);
        EXPECT_THROW(Speaker::fromJson(missing), platform::PlatformError) << key;
    }
    struct Case {
        const char* name;
        nlohmann::json json;
    };
    auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json json = good;
        json[key] = std::move(value);
        return json;
    };
    auto withRaw = [&](const char* key, nlohmann::json value) {
        nlohmann::json json = good;
        json["rawEmbeddings"][0][key] = std::move(value);
        return json;
    };
    auto withoutRaw = [&](const char* key) {
        nlohmann::json json = good;
        json["rawEmbeddings"][0].erase(key);
        return json;
    };
    // The cases cover wrong types, a fractional count, a number where a bool belongs, a mixed
    // array, a double beyond float range, an object in place of the history array, a date given as
    // text, a bad UUID, raw entries missing a key, and an array at the root.
    const Case cases[] = {
        {"id as number", with("id", 1)},
        {"fractional count", with("updateCount", 1.5)},
        {"permanence as number", with("isPermanent", 1)},
        {"embedding with text", with("currentEmbedding", {1, "x"})},
        {"duration beyond Float", with("duration", 1e300)},
        {"history not an array", with("rawEmbeddings", {{"a", 1}})},
        {"date as text", with("createdAt", "2024-01-01")},
        {"segment id not a UUID", withRaw("segmentId", "not-a-uuid")},
        {"raw entry without timestamp", withoutRaw("timestamp")},
        {"raw entry without embedding", withoutRaw("embedding")},
        {"not an object", nlohmann::json::array()},
    };
    for (const Case& c : cases) EXPECT_THROW(Speaker::fromJson(c.json), platform::PlatformError) << c.name;

    // JSON holds no NaN: encoding such a speaker is refused rather than written as null.
    Speaker broken("1", "A", {1, 0});
    broken.currentEmbedding = {kSpeakerNaN, 0};
    EXPECT_THROW(platform::JSON::encode(broken.toJson()), platform::PlatformError);
}
