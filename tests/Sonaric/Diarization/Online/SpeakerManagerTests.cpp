/*
 * Tests SpeakerManager: matching 256-value embeddings to stored speakers by cosine distance,
 * creating speakers under counter ids, updating embeddings, loading known speakers, permanence,
 * merging, removal and statistics. Helpers build unit vectors at exact cosine distances so each
 * threshold can be probed on both sides. Log lines are captured and checked as part of the
 * expected behaviour. The last test runs random operations and checks findSpeaker against a
 * brute-force walk after each one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "Sonaric/Diarization/Online/SpeakerManager.hpp"
#include "Sonaric/Diarization/Online/SpeakerUtilities.hpp"

using namespace sonaric;
using platform::Date;
using platform::UUID;
using platform::logging::LogType;
using Messages = std::vector<std::string>;
using Ids = std::vector<std::string>;

namespace {

// kMaxId drives the id counter to its limit.
constexpr float kManagerInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();
const std::string kCategory = "SpeakerManager";

// Unit vector along axis k of the 256-value embedding space.
std::vector<float> axis(std::size_t k, float scale = 1.0f) {
    std::vector<float> v(256, 0.0f);
    v[k] = scale;
    return v;
}

// A unit vector at cosine distance d from axis(k), leaning towards axis(k + 1).
std::vector<float> atDistance(float d, std::size_t k = 0) {
    std::vector<float> v(256, 0.0f);
    // v is a unit vector whose dot product with axis(k) is 1 − d, so its cosine distance is d. For
    // d = 0.7: v[k] = 0.3, v[k+1] ≈ 0.954. d must lie in 0..2 and k + 1 below 256.
    v[k] = 1 - d;
    v[k + 1] = std::sqrt(1 - (1 - d) * (1 - d));
    return v;
}

// Gives the speaker one raw-embedding entry under a fresh UUID. An empty name becomes nullopt,
// leaving the naming to the code under test.
Speaker known(const std::string& id, std::size_t k, bool permanent = false, const std::string& name = "") {
    Speaker speaker(id, name.empty() ? std::nullopt : std::optional<std::string>(name), axis(k));
    speaker.isPermanent = permanent;
    speaker.rawEmbeddings.emplace_back(UUID(), axis(k), Date::now());
    return speaker;
}

Date secondsAgo(double seconds) {
    return Date::now().addingTimeInterval(-seconds);
}

class SpeakerManagerTest : public ::testing::Test {
protected:
    Messages messages() const { return log.messages(kCategory); }
    std::vector<float> embeddingOf(const std::string& id) const { return manager.getSpeaker(id)->currentEmbedding; }

    testsupport::LogCapture log;
    // In order: speakerThreshold 0.84, embeddingThreshold 0.56, minSpeechDuration 1.0,
    // minEmbeddingUpdateDuration 2.0.
    SpeakerManager manager{0.84f, 0.56f, 1.0f, 2.0f};
};

}  // namespace

TEST_F(SpeakerManagerTest, StartsEmptyWithItsSettings) {
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
    EXPECT_EQ(manager.speakerThreshold, 0.84f);
    EXPECT_EQ(manager.embeddingThreshold, 0.56f);
    EXPECT_EQ(manager.minSpeechDuration, 1.0f);
    EXPECT_EQ(manager.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(manager.logger().category(), kCategory);
    EXPECT_EQ(SpeakerManager::embeddingSize, 256);
}

TEST_F(SpeakerManagerTest, AssignsCreatesAndUpdatesSpeakers) {
    // The length-3 embedding is expected back as the unit axis(0). With no speakers, the logged
    // distance is inf.
    const std::optional<Speaker> first = manager.assignSpeaker(axis(0, 3.0f), 2.0f);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->updateCount, 1);
    EXPECT_EQ(first->currentEmbedding, axis(0));
    EXPECT_EQ(messages(), Messages{"Created new speaker 1 (distance to closest: inf)"});

    // Distance 0: matched and updated.
    const std::optional<Speaker> again = manager.assignSpeaker(axis(0), 2.0f);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id(), "1");
    EXPECT_EQ(again->rawEmbeddings.size(), 2u);
    EXPECT_EQ(again->updateCount, 2);
    // Durations add up: 2 + 2 = 4.
    EXPECT_EQ(again->duration, 4.0f);

    // Distance 0.7: matched (below 0.84) but not updated (not below 0.56): only duration and time move.
    Speaker stale = *manager.getSpeaker("1");
    const Date before = stale.updatedAt;
    // 0.7 is below 0.84, so speaker "1" matches, but not below 0.56, so no update. Duration
    // becomes 4 + 1.5 = 5.5.
    const std::optional<Speaker> near = manager.assignSpeaker(atDistance(0.7f), 1.5f);
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(near->id(), "1");
    EXPECT_EQ(near->currentEmbedding, stale.currentEmbedding);
    EXPECT_EQ(near->rawEmbeddings, stale.rawEmbeddings);
    EXPECT_EQ(near->updateCount, 2);
    EXPECT_EQ(near->duration, 5.5f);
    EXPECT_GE(near->updatedAt, before);

    // Distance 0.9: too far; 0.5 s is too short for a new speaker, 1.0 s (inclusive) is enough.
    log.clear();
    // Distance 0.9 matches no one, and 0.5 s is under minSpeechDuration, so nothing is created.
    // Exactly 1.0 s creates speaker "2".
    EXPECT_FALSE(manager.assignSpeaker(atDistance(0.9f), 0.5f).has_value());
    EXPECT_EQ(log.messages(kCategory, LogType::debug),
              Messages{"Audio segment too short (0.5s) to create new speaker"});
    const std::optional<Speaker> second = manager.assignSpeaker(atDistance(0.9f), 1.0f);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id(), "2");
    EXPECT_EQ(manager.nextSpeakerId(), 3);
    EXPECT_EQ(manager.highestSpeakerId(), 2);

    // Wrong length: refused, nothing changes.
    log.clear();
    // A 255-value embedding is refused before anything is stored or counted.
    EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(255, 1.0f), 5.0f).has_value());
    EXPECT_EQ(messages(), Messages{"Invalid embedding size: 255"});
    EXPECT_EQ(manager.speakerCount(), 2);
    EXPECT_EQ(manager.getSpeaker("1")->duration, 5.5f);
}

TEST_F(SpeakerManagerTest, AGivenThresholdReplacesTheDatabaseOne) {
    manager.assignSpeaker(axis(0), 2.0f);
    // With the last argument at 0.1, distance 0.3 is no match, so "2" is created where 0.84 would
    // have matched "1".
    const std::optional<Speaker> created = manager.assignSpeaker(atDistance(0.3f), 2.0f, 1.0f, 0.1f);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), "2");
}

TEST_F(SpeakerManagerTest, AssignmentIsStrictSearchIsInclusive) {
    manager.assignSpeaker(axis(0), 2.0f);
    // axis(1) is at distance exactly 1 from speaker "1".
    const SpeakerMatch found = manager.findSpeaker(axis(1), 1.0f);
    EXPECT_EQ(found.id, "1");
    EXPECT_EQ(found.distance, 1.0f);
    const SpeakerMatch missed = manager.findSpeaker(axis(1), 0.999f);
    EXPECT_FALSE(missed.id.has_value());
    EXPECT_EQ(missed.distance, kManagerInf);
    EXPECT_FALSE(manager.findSpeaker(axis(1)).id.has_value());  // default threshold 0.84

    // Distance exactly 1 against threshold 1.0 is no match for assignSpeaker, so a new speaker is
    // created.
    const std::optional<Speaker> assigned = manager.assignSpeaker(axis(1), 2.0f, 1.0f, 1.0f);
    ASSERT_TRUE(assigned.has_value());
    EXPECT_EQ(assigned->id(), "2");
}

TEST_F(SpeakerManagerTest, MatchingSpeakersComeNearestFirst) {
    manager.upsertSpeaker("far", std::nullopt, atDistance(0.5f), 1.0f);
    manager.upsertSpeaker("near", std::nullopt, atDistance(0.1f), 1.0f);
    manager.upsertSpeaker("out", std::nullopt, axis(5), 1.0f);
    manager.upsertSpeaker("tie", std::nullopt, atDistance(0.1f), 1.0f);
    // "out" is at distance 1, above 0.8. The others come nearest first, with the two 0.1 distances
    // in insertion order.
    const std::vector<SpeakerDistance> matches = manager.findMatchingSpeakers(axis(0), 0.8f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].id, "near");  // equal distances keep table order
    EXPECT_EQ(matches[1].id, "tie");
    EXPECT_EQ(matches[2].id, "far");
    EXPECT_NEAR(matches[2].distance, 0.5f, 1e-6f);
    EXPECT_TRUE(manager.findMatchingSpeakers(axis(0), 0.05f).empty());
}

TEST_F(SpeakerManagerTest, LoadedIdsAdvanceTheCounter) {
    // Numeric ids advance the counter to the largest plus one: "7" gives 8.
    manager.initializeKnownSpeakers({known("3", 0), known("7", 1)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.nextSpeakerId(), 8);
    EXPECT_EQ(manager.highestSpeakerId(), 7);
    EXPECT_EQ(manager.assignSpeaker(axis(9), 2.0f)->id(), "8");

    SpeakerManager named(0.84f, 0.56f, 1.0f, 2.0f);
    // "alice" and "-4" are not counted, so the counter stays at 1.
    named.initializeKnownSpeakers({known("alice", 0), known("-4", 1)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(named.nextSpeakerId(), 1);
    EXPECT_EQ(named.assignSpeaker(axis(9), 2.0f)->id(), "1");
}

TEST_F(SpeakerManagerTest, NewIdsSkipSpeakersAlreadyStored) {
    for (std::size_t k = 0; k < 5; ++k) manager.assignSpeaker(axis(k), 2.0f);
    // Loading "1" again counts only "1": the counter falls back to 2 while "2" ... "5" are stored.
    manager.initializeKnownSpeakers({known("1", 10)}, SpeakerInitializationMode::overwrite, false);
    EXPECT_EQ(manager.nextSpeakerId(), 2);
    const std::optional<Speaker> created = manager.assignSpeaker(axis(20), 2.0f);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), "6");
    EXPECT_EQ(manager.nextSpeakerId(), 7);
    EXPECT_EQ(manager.speakerCount(), 6);
    // Overwriting "1" leaves speakers "2" to "5" untouched.
    for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(embeddingOf(std::to_string(k + 1)), axis(k));
}

TEST_F(SpeakerManagerTest, CountersStopAtTheLargestId) {
    manager.upsertSpeaker(std::to_string(kMaxId), std::nullopt, axis(0), 1.0f);
    // The counter cannot go past kMaxId. Since that id is taken, assignSpeaker has nothing left to
    // create.
    EXPECT_EQ(manager.nextSpeakerId(), kMaxId);
    EXPECT_EQ(manager.highestSpeakerId(), kMaxId);
    log.clear();
    EXPECT_FALSE(manager.assignSpeaker(axis(5), 2.0f).has_value());
    EXPECT_EQ(messages(), Messages{"No free speaker id left to create speaker"});
    EXPECT_EQ(manager.speakerCount(), 1);

    manager.initializeKnownSpeakers({known(std::to_string(kMaxId), 1)}, SpeakerInitializationMode::overwrite, false);
    EXPECT_EQ(manager.nextSpeakerId(), kMaxId);
    manager.makeSpeakerPermanent(std::to_string(kMaxId));
    // A reset that keeps the permanent kMaxId speaker recomputes the same stuck counter.
    manager.reset(true);
    EXPECT_EQ(manager.nextSpeakerId(), kMaxId);
}

TEST_F(SpeakerManagerTest, InitializationModesTreatExistingSpeakersAsTold) {
    struct Case {
        const char* name;
        SpeakerInitializationMode mode;
        bool preserve;
        const char* expectedName1;  // name of "1" afterwards ("old": unchanged)
        const char* expectedName2;
        std::size_t history2;  // history length of "2" afterwards
        std::vector<const char*> warnings;
    };
    const Case cases[] = {
        {"skip",
         SpeakerInitializationMode::skip,
         true,
         "old",
         "old",
         1,
         {"Speaker 1 is already initialized. Skipping new speaker.",
          "Speaker 2 is already initialized. Skipping new speaker."}},
        {"merge, preserving",
         SpeakerInitializationMode::merge,
         true,
         "old",
         "new",
         2,
         {"Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping",
          "Speaker 2 is already initialized. Merging with old speaker."}},
        {"merge",
         SpeakerInitializationMode::merge,
         false,
         "new",
         "new",
         2,
         {"Speaker 1 is already initialized. Merging with old speaker.",
          "Speaker 2 is already initialized. Merging with old speaker."}},
        {"overwrite, preserving",
         SpeakerInitializationMode::overwrite,
         true,
         "old",
         "new",
         1,
         {"Failed to overwrite Speaker 1 because it is permanent. Skipping",
          "Speaker 2 is already initialized. Overwriting old speaker."}},
        {"overwrite",
         SpeakerInitializationMode::overwrite,
         false,
         "new",
         "new",
         1,
         {"Speaker 1 is already initialized. Overwriting old speaker.",
          "Speaker 2 is already initialized. Overwriting old speaker."}},
        // The reset keeps permanent "1" only, so "2" arrives as a new speaker.
        {"reset, preserving",
         SpeakerInitializationMode::reset,
         true,
         "old",
         "new",
         1,
         {"Failed to overwrite Speaker 1 because it is permanent. Skipping"}},
        {"reset", SpeakerInitializationMode::reset, false, "new", "new", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
        // Before loading, "1" is permanent, "2" is not, and "9" is absent from the loaded list.
        database.upsertSpeaker(known("1", 0, true, "old"));
        database.upsertSpeaker(known("2", 1, false, "old"));
        database.upsertSpeaker(known("9", 2, false, "old"));
        testsupport::LogCapture capture;
        // "4" has a three-value embedding and is rejected in every mode.
        database.initializeKnownSpeakers({known("1", 3, false, "new"), known("2", 4, false, "new"),
                                          known("3", 5, false, "new"), Speaker("4", std::nullopt, {1, 0, 0})},
                                         c.mode, c.preserve);
        EXPECT_EQ(database.getSpeaker("1")->name, c.expectedName1);
        // "1" stays permanent when left untouched, and also after a merge, even when merge
        // replaces its name.
        EXPECT_EQ(database.getSpeaker("1")->isPermanent,
                  std::string(c.expectedName1) == "old" || c.mode == SpeakerInitializationMode::merge);
        EXPECT_EQ(database.getSpeaker("2")->name, c.expectedName2);
        EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.size(), c.history2);
        EXPECT_TRUE(database.hasSpeaker("3"));
        EXPECT_FALSE(database.hasSpeaker("4"));
        // Only reset drops "9", which the loaded list does not contain.
        EXPECT_EQ(database.hasSpeaker("9"), c.mode != SpeakerInitializationMode::reset);

        Messages warnings{"Skipping speaker 4 - invalid embedding size: 3"};
        for (const char* w : c.warnings) warnings.push_back(w);
        Messages logged = capture.messages(kCategory, LogType::error);
        // Both lists are sorted, because the order of these lines is not part of the check.
        std::sort(warnings.begin(), warnings.end());
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, warnings);
        // Only the speakers stored, merged or used to overwrite count: "3" here at most.
        EXPECT_EQ(database.nextSpeakerId(), 4);
        const Messages info = capture.messages(kCategory, LogType::info);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.back(), "Initialized with " + std::to_string(database.speakerCount()) +
                                   " known speakers, next ID will be: 4");
    }
}

TEST_F(SpeakerManagerTest, LoadedSpeakersAreStoredUnchanged) {
    Speaker loud = known("5", 0);
    // A loaded speaker's embedding of length 2 is stored as given, not rescaled.
    loud.currentEmbedding = axis(0, 2.0f);
    manager.initializeKnownSpeakers({loud}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(embeddingOf("5"), axis(0, 2.0f));
    EXPECT_EQ(messages(), (Messages{"Initialized known speaker: 5 with 1 raw embeddings",
                                    "Initialized with 1 known speakers, next ID will be: 6"}));
}

TEST_F(SpeakerManagerTest, ResetKeepsPermanentSpeakersWhenAsked) {
    // "x" is not numeric and never affects the counter.
    for (const char* id : {"2", "5", "7", "x"}) manager.upsertSpeaker(known(id, 0));
    manager.makeSpeakerPermanent("2");
    manager.makeSpeakerPermanent("5");
    manager.reset(true);
    // Keeping "2" and "5" sets next to 6 and highest to 5, computed from the kept ids.
    EXPECT_EQ(manager.speakerIds(), (Ids{"2", "5"}));
    EXPECT_EQ(manager.nextSpeakerId(), 6);
    EXPECT_EQ(manager.highestSpeakerId(), 5);
    EXPECT_EQ(messages().back(), "Speaker database reset");

    manager.reset(false);
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    EXPECT_EQ(manager.highestSpeakerId(), 0);

    // A permanent non-numeric id survives the reset but leaves the counter at 1.
    manager.upsertSpeaker(known("-4", 0, true));
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), Ids{"-4"});
    EXPECT_EQ(manager.nextSpeakerId(), 1);
}

TEST_F(SpeakerManagerTest, UpsertInsertsOrUpdatesInPlace) {
    Speaker twelve("12", "Twelve", axis(0, 4.0f), 3.0f);
    twelve.updateCount = 5;
    manager.upsertSpeaker(twelve);
    EXPECT_GE(manager.nextSpeakerId(), 13);
    EXPECT_EQ(manager.highestSpeakerId(), 12);
    // Given axis(0) × 4, the stored embedding comes back as the unit axis(0).
    EXPECT_EQ(embeddingOf("12"), axis(0));
    EXPECT_EQ(manager.getSpeaker("12")->updateCount, 5);
    EXPECT_EQ(messages(), Messages{"Inserted new speaker: 12"});

    // An existing permanent speaker stays permanent and keeps its creation time; the rest is replaced
    // as given (the embedding without normalisation).
    manager.makeSpeakerPermanent("12");
    const Date created = manager.getSpeaker("12")->createdAt;
    Speaker copy("12", "Renamed", axis(1), 1.0f, Date::fromTimeIntervalSinceReferenceDate(5),
                 Date::fromTimeIntervalSinceReferenceDate(6));
    copy.currentEmbedding = axis(1, 3.0f);
    copy.updateCount = 9;
    log.clear();
    manager.upsertSpeaker(copy);
    const Speaker updated = *manager.getSpeaker("12");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.createdAt, created);
    // updatedAt is taken from the supplied speaker, while createdAt keeps the stored value.
    EXPECT_EQ(updated.updatedAt, Date::fromTimeIntervalSinceReferenceDate(6));
    EXPECT_EQ(updated.currentEmbedding, axis(1, 3.0f));
    EXPECT_EQ(updated.name, "Renamed");
    EXPECT_EQ(updated.updateCount, 9);
    EXPECT_EQ(updated.duration, 1.0f);
    EXPECT_EQ(messages(), Messages{"Updated existing speaker: 12"});

    // The field form: an absent name keeps the name on update and becomes the id on insert.
    manager.upsertSpeaker("12", std::nullopt, axis(2), 2.0f);
    EXPECT_EQ(manager.getSpeaker("12")->name, "Renamed");
    // The field form stamps a fresh updatedAt rather than keeping the old one.
    EXPECT_GT(manager.getSpeaker("12")->updatedAt, Date::fromTimeIntervalSinceReferenceDate(6));
    manager.upsertSpeaker("guest", std::nullopt, axis(3), 2.0f, {}, 4, std::nullopt, std::nullopt, true);
    const Speaker guest = *manager.getSpeaker("guest");
    EXPECT_EQ(guest.name, "guest");
    // With no dates supplied, creation and update times are equal.
    EXPECT_EQ(guest.createdAt, guest.updatedAt);
    EXPECT_TRUE(guest.isPermanent);
    EXPECT_EQ(guest.updateCount, 4);
    // "guest" is not numeric, so the counter stays at 13.
    EXPECT_EQ(manager.nextSpeakerId(), 13);
}

TEST_F(SpeakerManagerTest, PermanenceFlagsAreSetAndCleared) {
    manager.upsertSpeaker(known("10", 0));
    manager.upsertSpeaker(known("2", 1));
    log.clear();
    manager.makeSpeakerPermanent("10");
    manager.makeSpeakerPermanent("2");
    manager.makeSpeakerPermanent("nobody");
    manager.revokePermanence("nobody");
    // Ids are sorted as text, so "10" precedes "2". Unknown ids only log failures.
    EXPECT_EQ(manager.permanentSpeakerIds(), (Ids{"10", "2"}));
    manager.revokePermanence("2");
    EXPECT_EQ(manager.permanentSpeakerIds(), Ids{"10"});
    EXPECT_EQ(messages(), (Messages{"Marking speaker 10 as permanent.", "Marking speaker 2 as permanent.",
                                    "Failed to mark speaker nobody as permanent (speaker not found).",
                                    "Failed to revoke permanence from speaker nobody (speaker not found).",
                                    "Revoking permanence from speaker 2."}));
    manager.resetPermanentFlags();
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
}

TEST_F(SpeakerManagerTest, MergeMovesTheSourceIntoTheDestination) {
    manager.upsertSpeaker(known("1", 0));
    manager.upsertSpeaker(known("2", 1));
    const Speaker before = *manager.getSpeaker("1");

    // Self-merge, an unknown destination, an unknown source, and a permanent source with the last
    // argument true all leave both speakers as they were.
    manager.mergeSpeaker("1", "1", std::string("Self"), false);
    manager.mergeSpeaker("1", "missing", std::string("X"), false);
    manager.mergeSpeaker("missing", "1", std::string("X"), false);
    manager.makeSpeakerPermanent("2");
    manager.mergeSpeaker("2", "1", std::string("X"), true);
    EXPECT_EQ(manager.speakerCount(), 2);
    EXPECT_EQ(manager.getSpeaker("1")->name, before.name);
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings, before.rawEmbeddings);

    // A permanent destination plays no part; a permanent source merges when not stopped.
    manager.mergeSpeaker("2", "1", std::string("Both"), false);
    EXPECT_FALSE(manager.hasSpeaker("2"));
    const Speaker merged = *manager.getSpeaker("1");
    EXPECT_EQ(merged.name, "Both");
    EXPECT_EQ(merged.rawEmbeddings.size(), 2u);
    // The counts add: 1 + 1 = 2. The result is not permanent, although the source "2" was.
    EXPECT_EQ(merged.updateCount, 2);
    EXPECT_FALSE(merged.isPermanent);
    EXPECT_EQ(merged.createdAt, before.createdAt);
}

TEST_F(SpeakerManagerTest, MergeablePairsPointAtThePermanentSpeaker) {
    manager.upsertSpeaker(known("a", 0, true));
    manager.upsertSpeaker("b", std::nullopt, atDistance(0.1f), 1.0f);
    manager.upsertSpeaker(known("c", 7));
    // Pairs read {from, to}. Non-permanent "b" at distance 0.1 points into permanent "a". "c" at
    // axis 7 is too far.
    EXPECT_EQ(manager.findMergeablePairs(std::nullopt, false), (std::vector<MergeablePair>{{"b", "a"}}));
    manager.makeSpeakerPermanent("b");
    manager.revokePermanence("a");
    EXPECT_EQ(manager.findMergeablePairs(0.5f, false), (std::vector<MergeablePair>{{"a", "b"}}));
    // Nothing strictly below the threshold.
    EXPECT_TRUE(manager.findMergeablePairs(0.05f, false).empty());

    manager.makeSpeakerPermanent("a");
    log.clear();
    // With the last argument true, two permanent speakers are skipped and logged. With false, they
    // pair as {"a", "b"}.
    EXPECT_TRUE(manager.findMergeablePairs(0.5f, true).empty());
    EXPECT_EQ(messages(), Messages{"findMergeablePairs: Skipping a and b as both are permanent"});
    EXPECT_EQ(manager.findMergeablePairs(0.5f, false), (std::vector<MergeablePair>{{"a", "b"}}));
}

TEST_F(SpeakerManagerTest, RemovalHonoursPermanenceWhenAsked) {
    manager.upsertSpeaker(known("1", 0, true));
    manager.upsertSpeaker(known("2", 1));
    log.clear();
    // true protects permanent speakers; false removes them too.
    manager.removeSpeaker("1", true);
    EXPECT_TRUE(manager.hasSpeaker("1"));
    manager.removeSpeaker("1", false);
    EXPECT_FALSE(manager.hasSpeaker("1"));
    manager.removeSpeaker("nobody", true);
    EXPECT_EQ(messages(), (Messages{"Failed to remove speaker: 1 (Speaker is permanent)", "Removing speaker: 1",
                                    "Failed to remove speaker: nobody (Speaker not found)"}));
}

TEST_F(SpeakerManagerTest, InactiveSpeakersAreRemovedByAge) {
    const struct {
        const char* id;
        double age;
        bool permanent;
    } speakers[] = {{"old", 120, false}, {"oldPermanent", 120, true}, {"recent", 10, false}};
    for (const auto& s : speakers) {
        manager.upsertSpeaker(s.id, std::nullopt, axis(0), 1.0f, {}, 1, std::nullopt, secondsAgo(s.age), s.permanent);
    }
    log.clear();
    // Speakers older than 60 s go unless permanent.
    manager.removeSpeakersInactive(60.0, true);
    EXPECT_EQ(manager.speakerIds(), (Ids{"oldPermanent", "recent"}));
    EXPECT_EQ(messages(), Messages{"Removing speaker old due to inactivity"});

    // The bound is strict: a speaker updated exactly at the date stays.
    const Date recent = manager.getSpeaker("recent")->updatedAt;
    // The date form with false also drops "oldPermanent". "recent" stays because its update time
    // equals the bound.
    manager.removeSpeakersInactive(recent, false);
    EXPECT_EQ(manager.speakerIds(), Ids{"recent"});
}

TEST_F(SpeakerManagerTest, PredicateRemovalKeepsPermanentByDefault) {
    manager.upsertSpeaker(known("1", 0, true));
    manager.upsertSpeaker(known("2", 1));
    manager.upsertSpeaker(known("3", 2));
    const auto all = [](const Speaker&) { return true; };
    EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.id() != "2"; }), (Ids{"1", "3"}));
    log.clear();
    // By default permanent "1" is kept. Each removal is logged.
    manager.removeSpeakers(all);
    EXPECT_EQ(manager.speakerIds(), Ids{"1"});
    EXPECT_EQ(messages(), (Messages{"Removing speaker 2 based on predicate", "Removing speaker 3 based on predicate"}));
    manager.removeSpeakers(all, false);
    EXPECT_EQ(manager.speakerCount(), 0);
}

TEST_F(SpeakerManagerTest, ReassignsOneHistoryEntry) {
    manager.upsertSpeaker(known("1", 0));
    Speaker two = known("2", 1);
    two.rawEmbeddings.emplace_back(UUID(), axis(2), Date::now());
    manager.upsertSpeaker(two);
    const UUID moved = two.rawEmbeddings[0].segmentId();
    log.clear();

    EXPECT_FALSE(manager.reassignSegment(moved, "2", "nobody"));
    // A fresh UUID matches no history entry of "2".
    EXPECT_FALSE(manager.reassignSegment(UUID(), "2", "1"));
    // Source and destination one speaker: refused instead of duplicating the entry.
    EXPECT_FALSE(manager.reassignSegment(moved, "2", "2"));
    EXPECT_EQ(manager.getSpeaker("2")->rawEmbeddings.size(), 2u);
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 1u);

    const std::vector<float> oneBefore = embeddingOf("1"), twoBefore = embeddingOf("2");
    EXPECT_TRUE(manager.reassignSegment(moved, "2", "1"));
    const Speaker one = *manager.getSpeaker("1");
    ASSERT_EQ(one.rawEmbeddings.size(), 2u);
    EXPECT_EQ(one.rawEmbeddings.back().segmentId(), moved);
    EXPECT_EQ(manager.getSpeaker("2")->rawEmbeddings.size(), 1u);
    // Moving the entry changes neither speaker's current embedding.
    EXPECT_EQ(embeddingOf("1"), oneBefore);
    EXPECT_EQ(embeddingOf("2"), twoBefore);
    const Messages logged = messages();
    // The four lines come from the unknown speaker, the unknown segment, the refused self-move
    // (text not checked), and the successful move.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0], "One or both speakers not found: from=2, to=nobody");
    EXPECT_EQ(logged[1].rfind("Segment ", 0), 0u);
    EXPECT_NE(logged[1].find(" not found in speaker 2"), std::string::npos);
    EXPECT_EQ(logged[3], "Reassigned segment " + moved.uuidString() + " from 2 to 1");
}

TEST_F(SpeakerManagerTest, GlobalStatsAverageTheUpdateCounts) {
    testsupport::LogCapture capture;
    // An empty manager gives default stats and logs nothing.
    EXPECT_EQ(manager.getGlobalSpeakerStats(), GlobalSpeakerStats{});
    EXPECT_TRUE(capture.messages(kCategory).empty());

    Speaker five("1", std::nullopt, axis(0), 1.25f);
    five.updateCount = 5;
    Speaker twentyFive = known("2", 1);
    twentyFive.updateCount = 25;
    twentyFive.duration = 2.25f;
    manager.upsertSpeaker(five);
    manager.upsertSpeaker(twentyFive);
    capture.clear();
    const GlobalSpeakerStats stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    // 1.25 + 2.25 = 3.5. Only "2", built by known(), carries raw history.
    EXPECT_EQ(stats.totalDuration, 3.5f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_EQ(capture.messages(kCategory),
              Messages{"Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 1.50, With history: 1"});

    // Counts near the 64-bit limit are summed without overflowing.
    manager.upsertSpeaker("3", std::nullopt, axis(2), 0.0f, {}, kMaxId);
    EXPECT_EQ(manager.getGlobalSpeakerStats().averageConfidence, 1.0f);
}

TEST_F(SpeakerManagerTest, IdsSortAsText) {
    for (const char* id : {"2", "10", "b", "1"}) manager.upsertSpeaker(known(id, 0));
    // Text order puts "10" before "2" and digits before letters. The name list and the speaker
    // list follow the same order.
    EXPECT_EQ(manager.speakerIds(), (Ids{"1", "10", "2", "b"}));
    EXPECT_EQ(manager.getCurrentSpeakerNames(), manager.speakerIds());
    Ids listed;
    for (const Speaker& speaker : manager.getSpeakerList()) listed.push_back(speaker.id());
    EXPECT_EQ(listed, manager.speakerIds());
    EXPECT_EQ(manager.getAllSpeakers().size(), 4u);
}

TEST_F(SpeakerManagerTest, AZeroEmbeddingNeverMatches) {
    // A zero embedding still creates "1", but with no history.
    EXPECT_EQ(manager.assignSpeaker(axis(0, 0.0f), 2.0f)->id(), "1");
    const Speaker zero = *manager.getSpeaker("1");
    EXPECT_TRUE(zero.rawEmbeddings.empty());
    EXPECT_EQ(zero.currentEmbedding, axis(0, 0.0f));
    log.clear();
    // A zero query never matches, not even the zero speaker, so "2" is created. A unit axis(0)
    // cannot match a zero embedding either, so it creates "3".
    EXPECT_EQ(manager.assignSpeaker(axis(0, 0.0f), 2.0f)->id(), "2");
    EXPECT_EQ(log.messages("SpeakerUtilities"), Messages{"Zero magnitude embedding detected"});
    EXPECT_EQ(manager.assignSpeaker(axis(0), 2.0f)->id(), "3");
}

TEST_F(SpeakerManagerTest, CanonicallyEqualIdsAreOneSpeaker) {
    manager.upsertSpeaker(known("\u00E9", 0));
    // The precomposed and the decomposed é are canonically equal, so they name one speaker, and
    // the second upsert updates it.
    EXPECT_TRUE(manager.hasSpeaker("e\u0301"));
    manager.upsertSpeaker(known("e\u0301", 1));
    EXPECT_EQ(manager.speakerCount(), 1);
    EXPECT_EQ(embeddingOf("\u00E9"), axis(1));
}

TEST_F(SpeakerManagerTest, CopiesAreIndependent) {
    manager.assignSpeaker(axis(0), 2.0f);
    SpeakerManager copy = manager;
    copy.assignSpeaker(axis(1), 2.0f);
    copy.removeSpeaker("1", false);
    EXPECT_EQ(manager.speakerIds(), Ids{"1"});
    EXPECT_EQ(copy.speakerIds(), Ids{"2"});
    // The copy's new speaker and removal do not reach the original, whose counter is still 2.
    EXPECT_EQ(manager.nextSpeakerId(), 2);
}

TEST(SpeakerManagerScan, EveryChangeReachesTheNextSearch) {
    // Searches after assignSpeaker read a side copy of the embeddings; every other change must reach
    // them. After each random operation the nearest speaker must be the one a plain walk finds.
    testsupport::LogCapture quiet;
    // A fixed seed makes any failing step reproducible.
    std::mt19937_64 rng(11);
    // Ids 0..15 make operations hit both stored and absent speakers. Voices 0..11 keep the queries
    // near stored embeddings.
    std::uniform_int_distribution<int> operation(0, 9), voice(0, 11), pick(0, 15);
    std::uniform_real_distribution<float> duration(0.5f, 3.0f);
    SpeakerManager manager(0.5f, 0.3f, 1.0f, 2.0f);
    const auto noisy = [&](std::size_t k) {
        std::vector<float> v = axis(k);
        // Adds 0.1 to 0.6 on a second axis, so queries for one voice are close but never
        // identical.
        v[(k + 3) % 256] = 0.2f * duration(rng);
        return v;
    };
    const auto anyId = [&] { return std::to_string(pick(rng)); };
    for (int step = 0; step < 600; ++step) {
        switch (operation(rng)) {
            case 0:
            case 1:
            case 2:
            case 3:
                manager.assignSpeaker(noisy(std::size_t(voice(rng))), duration(rng));
                break;
            case 4:
                manager.upsertSpeaker(anyId(), std::nullopt, noisy(std::size_t(voice(rng))), 1.0f);
                break;
            case 5:
                manager.mergeSpeaker(anyId(), anyId(), std::nullopt, false);
                break;
            case 6:
                manager.removeSpeaker(anyId(), false);
                break;
            case 7:
                manager.initializeKnownSpeakers({known(anyId(), std::size_t(voice(rng)))},
                                                SpeakerInitializationMode::overwrite, false);
                break;
            case 8: {
                SpeakerManager copy = manager;
                copy.assignSpeaker(noisy(std::size_t(voice(rng))), 3.0f);
                // Assigning the modified copy back checks that copy assignment carries the search
                // state along.
                manager = copy;
                break;
            }
            case 9:
                // Only one time in 16 does this clear everything, so the database usually keeps
                // growing.
                if (pick(rng) == 0) manager.reset(false);
                break;
        }
        const std::vector<float> query = noisy(std::size_t(voice(rng)));
        std::optional<std::string> expectedId;
        float expected = kManagerInf;
        for (const Speaker& speaker : manager.getSpeakerList()) {
            const float d = SpeakerUtilities::cosineDistance(query, speaker.currentEmbedding);
            // Strict < keeps the first speaker in list order on a tie.
            if (d < expected) {
                expected = d;
                expectedId = speaker.id();
            }
        }
        // Threshold 3.0 exceeds any cosine distance, so the nearest speaker is always returned
        // when one exists.
        const SpeakerMatch found = manager.findSpeaker(query, 3.0f);
        ASSERT_EQ(found.id, expectedId) << "step " << step;
        // Exact equality: both paths must compute the same distance bit for bit.
        ASSERT_EQ(found.distance, expected) << "step " << step;
    }
}
