/*
 * Tests the speaker utilities that compare, validate, blend and store voice embeddings and that
 * decide whether a segment goes to a speaker. Most tests run a table of cases, each inside its own
 * SCOPED_TRACE and a fresh LogCapture, and check both the returned value and the exact messages
 * logged under the "SpeakerUtilities" category. The history helper builds raw-embedding lists
 * whose timestamps rise one second per entry, so the trimming and ordering checks can name entries
 * by timestamp. Failures come back as infinity, false, an empty optional or a reason string, never
 * as exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "Sonaric/Diarization/Online/SpeakerUtilities.hpp"

using namespace sonaric;
using platform::Date;
using platform::UUID;
using Messages = std::vector<std::string>;

namespace {

// Infinity is the distance every rejected input returns, and NaN probes the magnitude and
// finiteness checks.
constexpr float kUtilityInf = std::numeric_limits<float>::infinity();
constexpr float kUtilityNaN = std::numeric_limits<float>::quiet_NaN();
// Captured messages are filtered by this category, so log lines from other components do not
// affect the comparisons.
const std::string kCategory = "SpeakerUtilities";

// Turns plain seconds into a Date, so history(3, 0) has timestamps utilityAt(0), utilityAt(1) and
// utilityAt(2).
Date utilityAt(double seconds) {
    return Date::fromTimeIntervalSinceReferenceDate(seconds);
}

// Every entry has the embedding {1, 0} and its own UUID; the removal test relies on the ids
// differing, since removing two[1] leaves two[0].
std::vector<RawEmbedding> history(std::size_t count, double base) {
    std::vector<RawEmbedding> result;
    for (std::size_t i = 0; i < count; ++i)
        result.emplace_back(UUID(), std::vector<float>{1, 0}, utilityAt(base + double(i)));
    return result;
}

// ASSERT_EQ stops the helper on a size mismatch, so the loop never indexes past the shorter
// vector.
void expectAllNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6f) << "at " << i;
}

}  // namespace

// EXPECT_EQ compares floats exactly, so each expected value must come out without rounding, as 0,
// 1 and 2 do for these unit inputs.
TEST(CosineDistance, MeasuresOneMinusTheSimilarity) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
        Messages log;
    };
    // "scaled" uses magnitudes 5 and 10, outside the near-unit shortcut: dot 50 / (5 * 10) = 1,
    // distance 0. Empty or unequal lengths log both counts, while zero or NaN magnitudes share one
    // message; all of them return infinity.
    const Case cases[] = {
        {"same", {1, 0}, {1, 0}, 0, {}},
        {"orthogonal", {1, 0}, {0, 1}, 1, {}},
        {"opposite", {1, 0}, {-1, 0}, 2, {}},
        {"scaled, full formula", {3, 4}, {6, 8}, 0, {}},
        {"empty", {}, {}, kUtilityInf, {"Invalid embeddings: a.count=0, b.count=0"}},
        {"empty first", {}, {1}, kUtilityInf, {"Invalid embeddings: a.count=0, b.count=1"}},
        {"lengths 2 and 3", {1, 0}, {1, 0, 0}, kUtilityInf, {"Invalid embeddings: a.count=2, b.count=3"}},
        {"zero first", {0, 0}, {1, 0}, kUtilityInf, {"Zero magnitude embedding detected"}},
        {"zero second", {1, 0}, {0, 0}, kUtilityInf, {"Zero magnitude embedding detected"}},
        {"NaN magnitude", {kUtilityNaN, 0}, {1, 0}, kUtilityInf, {"Zero magnitude embedding detected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps messages from earlier cases out of this comparison.
        testsupport::LogCapture log;
        EXPECT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), c.expected);
        EXPECT_EQ(log.messages(kCategory), c.log);
    }
    // An infinite value makes the similarity NaN, and NaN is what comes back.
    EXPECT_TRUE(std::isnan(SpeakerUtilities::cosineDistance({kUtilityInf, 0}, {1, 0})));
}

TEST(CosineDistance, TakesTheDotProductAsItStandsForNearlyUnitVectors) {
    // Sum of squares 1.0008, within 0.001 of 1: no square roots, so the distance is 1 - 0.60024.
    EXPECT_NEAR(SpeakerUtilities::cosineDistance({1.0004f, 0}, {0.6f, 0.8f}), 1 - 1.0004f * 0.6f, 1e-6f);
    // Sum of squares 1.0201, outside the tolerance: the full formula gives exactly 0.4.
    EXPECT_NEAR(SpeakerUtilities::cosineDistance({1.01f, 0}, {0.6f, 0.8f}), 0.4f, 1e-6f);
    // Long vectors are summed in full (the vector lanes and the tail).
    std::vector<float> a(259, 0.5f), b(259, 0.5f);
    // Both sums of squares are 259 * 0.25 = 64.75, so the full formula applies; the dot is 64.25,
    // and 1 - 64.25 / 64.75 = 0.5 / 64.75 = 2 / 259.
    b[258] = -0.5f;
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(a, b), 2.0f / 259.0f, 1e-6f);
}

TEST(ValidateEmbedding, ChecksLengthMagnitudeAndFiniteness) {
    struct Case {
        const char* name;
        std::vector<float> embedding;
        float minMagnitude;
        bool valid;
        Messages log;
    };
    // The order of checks shows in the log: a NaN magnitude fails the magnitude test before the
    // finiteness test, while an infinite one passes it and fails as NaN or Inf. "at the bound"
    // shows a magnitude equal to the minimum is rejected; sqrt(0.05² + 0.05²) = 0.07071068 is
    // logged.
    const Case cases[] = {
        {"empty", {}, 0.1f, false, {"Empty embedding"}},
        {"low", {0.05f, 0.05f}, 0.1f, false, {"Low magnitude embedding: 0.07071068"}},
        {"at the bound", {0.1f}, 0.1f, false, {"Low magnitude embedding: 0.1"}},
        {"good", {3, 4}, 0.1f, true, {}},
        {"infinite", {1, kUtilityInf}, 0.1f, false, {"Embedding contains NaN or Inf"}},
        {"NaN fails as low magnitude", {1, kUtilityNaN}, 0.1f, false, {"Low magnitude embedding: nan"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        EXPECT_EQ(SpeakerUtilities::validateEmbedding(c.embedding, c.minMagnitude), c.valid);
        EXPECT_EQ(log.messages(kCategory), c.log);
    }
}

TEST(ShouldAssignSpeaker, FollowsTheDecisionTable) {
    struct Case {
        float distance, duration;
        const AssignmentConfig* config;
        bool assign, update;
        const char* reason;
    };
    const AssignmentConfig* mac = &AssignmentConfig::macOS;
    // The rows pin the macOS thresholds: 0.1 assigns even at 0.5 s, 0.6 assigns but 0.65 does not,
    // and shouldUpdate appears only in the 4 s and 5 s rows with distances up to 0.45. A NaN
    // distance is treated as too far.
    const Case cases[] = {
        {0.1f, 0.5f, mac, true, false, "Very high confidence match"},
        {0.1f, 4.0f, mac, true, true, "Very high confidence match"},
        {0.4f, 5.0f, mac, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.3f, 2.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.45f, 4.0f, mac, true, true, "Sufficient confidence and duration"},
        {0.3f, 1.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.65f, 10.0f, mac, false, false, "Distance too far"},
        {0.5f, 0.5f, mac, false, false, "Duration too short"},
        {kUtilityNaN, 10.0f, mac, false, false, "Distance too far"},
        {0.6f, 10.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.6f, 10.0f, &AssignmentConfig::iOS, false, false, "Distance too far"},
        {0.6f, 10.0f, &AssignmentConfig::current, true, false, "Sufficient confidence and duration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("distance " + std::to_string(c.distance) + ", duration " + std::to_string(c.duration));
        const AssignmentDecision decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, *c.config);
        EXPECT_EQ(decision.shouldAssign, c.assign);
        EXPECT_EQ(decision.shouldUpdate, c.update);
        EXPECT_EQ(decision.reason, c.reason);
        // NaN never compares equal, so the confidence = 1 - distance check is skipped for the NaN
        // row.
        if (!std::isnan(c.distance)) {
            EXPECT_EQ(decision.confidence, 1 - c.distance);
        }
    }
    // The "current" row matches the macOS row only because the two configs are equal, while iOS
    // rejects 0.6 with its 0.55 limit.
    EXPECT_EQ(AssignmentConfig::current, AssignmentConfig::macOS);
    EXPECT_EQ(AssignmentConfig::iOS.maxDistanceForAssignment, 0.55f);
}

TEST(FindClosestSpeaker, TakesTheFirstOfTheNearest) {
    // "b" is at distance 0 and "c", a scaled copy of it, is too, so the tie goes to the earlier
    // candidate.
    const std::vector<Speaker> candidates = {Speaker("a", std::nullopt, {0, 1}), Speaker("b", std::nullopt, {1, 0}),
                                             Speaker("c", std::nullopt, {2, 0})};
    const ClosestSpeaker closest = SpeakerUtilities::findClosestSpeaker({1, 0}, candidates);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id(), "b");
    EXPECT_EQ(closest.distance, 0.0f);

    const ClosestSpeaker none = SpeakerUtilities::findClosestSpeaker({1, 0}, {});
    EXPECT_FALSE(none.speaker.has_value());
    EXPECT_EQ(none.distance, kUtilityInf);
    // A zero-magnitude candidate logs a message; capturing it keeps it out of the test output, and
    // such a candidate is never chosen.
    testsupport::LogCapture log;
    const ClosestSpeaker unusable = SpeakerUtilities::findClosestSpeaker({1, 0}, {Speaker("z", std::nullopt, {0, 0})});
    EXPECT_FALSE(unusable.speaker.has_value());
    EXPECT_EQ(unusable.distance, kUtilityInf);
}

TEST(SpeakerCreation, ValidatesDurationThenEmbedding) {
    // Without a name the params are named "Speaker <id>", and the embedding is stored exactly as
    // given, unnormalized.
    const SpeakerCreationParams unnamed("7", std::nullopt, 1, {3, 4}, utilityAt(0), utilityAt(0));
    EXPECT_EQ(unnamed.name, "Speaker 7");
    EXPECT_EQ(unnamed.embedding, (std::vector<float>{3, 4}));

    testsupport::LogCapture log;
    // Duration is checked before the embedding: 3.9 is below the 4.0 minimum, so no params come
    // back and validation itself logs nothing.
    const SpeakerCreationResult shortOne =
        SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 3.9f, {3, 4}, AssignmentConfig::macOS);
    ASSERT_FALSE(shortOne.isSuccess());
    EXPECT_EQ(*shortOne.reason(), "Duration 3.9 < minimum 4.0");
    EXPECT_EQ(shortOne.params(), nullptr);
    EXPECT_TRUE(log.messages(kCategory).empty());

    // Only createSpeaker logs, prefixing the validation reason with "Failed to create speaker: ".
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 3.9f, {3, 4}, AssignmentConfig::macOS));
    EXPECT_EQ(log.messages(kCategory), Messages{"Failed to create speaker: Duration 3.9 < minimum 4.0"});
    log.clear();
    // A NaN duration fails the minimum check as well and is printed as nan.
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, kUtilityNaN, {3, 4}, AssignmentConfig::macOS));
    EXPECT_EQ(log.messages(kCategory), Messages{"Failed to create speaker: Duration nan < minimum 4.0"});
    log.clear();
    // 4.0 meets the minimum exactly, so the embedding check runs next and logs its own message
    // before the failure line.
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 4.0f, {0.05f, 0}, AssignmentConfig::macOS));
    EXPECT_EQ(log.messages(kCategory),
              (Messages{"Low magnitude embedding: 0.05",
                        "Failed to create speaker: Invalid embedding: failed quality checks"}));

    // Success stores the normalized embedding, {3, 4} / 5 = {0.6, 0.8}, and keeps the given name.
    const SpeakerCreationResult good =
        SpeakerUtilities::validateSpeakerCreation("7", "Ada", 4.0f, {3, 4}, AssignmentConfig::macOS);
    ASSERT_TRUE(good.isSuccess());
    expectAllNear(good.params()->embedding, {0.6f, 0.8f});
    EXPECT_EQ(good.params()->name, "Ada");

    // A new speaker starts with updateCount 1, the segment duration, no permanent flag and an
    // empty raw-embedding history.
    const std::optional<Speaker> speaker =
        SpeakerUtilities::createSpeaker("7", std::nullopt, 4.0f, {3, 4}, AssignmentConfig::macOS);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->id(), "7");
    EXPECT_EQ(speaker->name, "Speaker 7");
    expectAllNear(speaker->currentEmbedding, {0.6f, 0.8f});
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_EQ(speaker->duration, 4.0f);
    EXPECT_FALSE(speaker->isPermanent);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
}

TEST(UpdateEmbedding, BlendsUnitVectors) {
    // With weight 0.9 the blend is 0.9 * {1, 0} + 0.1 * {0, 1} = {0.9, 0.1}, then divided by its
    // length sqrt(0.82).
    const std::optional<std::vector<float>> blended = SpeakerUtilities::updateEmbedding({1, 0}, {0, 1}, 0.9f);
    ASSERT_TRUE(blended.has_value());
    const float norm = std::sqrt(0.81f + 0.01f);
    expectAllNear(*blended, {0.9f / norm, 0.1f / norm});
    // A weight of 1 keeps only the old embedding, and the result is still normalized: {3, 4}
    // becomes {0.6, 0.8}.
    expectAllNear(*SpeakerUtilities::updateEmbedding({3, 4}, {0, 1}, 1.0f), {0.6f, 0.8f});

    testsupport::LogCapture log;
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, {}, 0.5f));
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({1, 0}, {1, 0, 0}, 0.5f));
    EXPECT_EQ(log.messages(kCategory), (Messages{"Invalid embeddings for update", "Invalid embeddings for update"}));
    log.clear();
    // The new embedding goes through validation, so its low-magnitude message appears before the
    // generic update failure.
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({1, 0}, {0.01f, 0}, 0.5f));
    EXPECT_EQ(log.messages(kCategory), (Messages{"Low magnitude embedding: 0.01", "Invalid embeddings for update"}));
}

TEST(RawEmbeddingHistory, AddsWithinTheCapacity) {
    const UUID segment;
    // Three entries at capacity 3: the oldest (t = 0) is dropped, the new entry goes last as {0,
    // 2} normalized to {0, 1}, and the drop sets shouldRecalculate.
    const auto full = SpeakerUtilities::addRawEmbedding(history(3, 0), segment, {0, 2}, utilityAt(9), 3);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(full->updated.size(), 3u);
    EXPECT_EQ(full->updated.front().timestamp(), utilityAt(1));
    EXPECT_EQ(full->updated.back().segmentId(), segment);
    expectAllNear(full->updated.back().embedding(), {0, 1});
    EXPECT_TRUE(full->shouldRecalculate);

    // Growing from one to two entries drops nothing and asks for no recalculation.
    const auto grown = SpeakerUtilities::addRawEmbedding(history(1, 0), segment, {0, 2}, utilityAt(9), 3);
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(grown->updated.size(), 2u);
    EXPECT_FALSE(grown->shouldRecalculate);

    // Capacities below 1: one out, one in; an empty history simply takes the entry.
    EXPECT_EQ(SpeakerUtilities::addRawEmbedding(history(2, 0), segment, {0, 2}, utilityAt(9), 0)->updated.size(), 2u);
    EXPECT_EQ(SpeakerUtilities::addRawEmbedding({}, segment, {0, 2}, utilityAt(9), 0)->updated.size(), 1u);
    EXPECT_EQ(SpeakerUtilities::addRawEmbedding({}, segment, {0, 2}, utilityAt(9), -5)->updated.size(), 1u);

    testsupport::LogCapture log;
    // A rejected embedding returns nothing and logs the validation message, then the segment id.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(history(1, 0), segment, {0.01f, 0}, utilityAt(9), 3));
    EXPECT_EQ(log.messages(kCategory),
              (Messages{"Low magnitude embedding: 0.01", "Invalid embedding for segment " + segment.uuidString()}));
}

TEST(RawEmbeddingHistory, RemovesTheFirstEntryOfASegment) {
    const std::vector<RawEmbedding> one = history(1, 0);
    // Removing the only entry empties the list and returns it as removed, but asks for no
    // recalculation.
    const RawEmbeddingRemoval emptied = SpeakerUtilities::removeRawEmbedding(one, one[0].segmentId());
    EXPECT_TRUE(emptied.updated.empty());
    ASSERT_TRUE(emptied.removed.has_value());
    EXPECT_EQ(*emptied.removed, one[0]);
    EXPECT_FALSE(emptied.shouldRecalculate);

    const std::vector<RawEmbedding> two = history(2, 0);
    const RawEmbeddingRemoval shortened = SpeakerUtilities::removeRawEmbedding(two, two[1].segmentId());
    EXPECT_EQ(shortened.updated, std::vector<RawEmbedding>{two[0]});
    EXPECT_TRUE(shortened.shouldRecalculate);

    // A fresh UUID matches no entry, so the list comes back unchanged and nothing is reported as
    // removed.
    const RawEmbeddingRemoval missing = SpeakerUtilities::removeRawEmbedding(two, UUID());
    EXPECT_EQ(missing.updated, two);
    EXPECT_FALSE(missing.removed.has_value());
    EXPECT_FALSE(missing.shouldRecalculate);
}

TEST(UpdateSpeakerWithSegment, AppendsBlendsAndAddsTheDuration) {
    testsupport::LogCapture log;
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment({1, 0}, history(1, 0), 2, 0.5f, {0, 1}, UUID(), 0.9f, 1));
    EXPECT_TRUE(log.messages(kCategory).empty());
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment({1, 0}, history(1, 0), 2, 5, {0, 0}, UUID(), 0.9f, 1));

    const UUID segment;
    // A full 50-entry history drops its oldest entry, durations add to 2 + 3 = 5, and {0, 5}
    // normalizes to {0, 1} before the 0.9 blend.
    const auto result =
        SpeakerUtilities::updateSpeakerWithSegment({1, 0}, history(50, 0), 2, 3, {0, 5}, segment, 0.9f, 1);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(result->updatedRawEmbeddings.front().timestamp(), utilityAt(1));
    EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId(), segment);
    EXPECT_EQ(result->updatedDuration, 5.0f);
    EXPECT_TRUE(result->shouldRecalculate);
    const float norm = std::sqrt(0.81f + 0.01f);
    expectAllNear(*result->updatedMainEmbedding, {0.9f / norm, 0.1f / norm});

    // A main embedding of another length cannot be blended; the history update still comes back.
    const auto mismatched =
        SpeakerUtilities::updateSpeakerWithSegment({1, 0, 0}, history(1, 0), 0, 3, {0, 5}, segment, 0.9f, 1);
    ASSERT_TRUE(mismatched.has_value());
    EXPECT_FALSE(mismatched->updatedMainEmbedding.has_value());
    EXPECT_EQ(mismatched->updatedRawEmbeddings.size(), 2u);
    EXPECT_FALSE(mismatched->shouldRecalculate);
}

TEST(MergeSpeakers, KeepsTheNewestWithinTheCapacity) {
    // Sixty entries exceed the capacity of 50: the result runs newest first, from t = 129 down to
    // t = 10, so t = 0 to 9 are dropped. Durations add to 3, and averaging identical {1, 0}
    // entries gives {1, 0}.
    const SpeakerMergeResult trimmed = SpeakerUtilities::mergeSpeakers(history(30, 0), 1, history(30, 100), 2, 50);
    ASSERT_EQ(trimmed.mergedRaw.size(), 50u);
    EXPECT_EQ(trimmed.mergedRaw.front().timestamp(), utilityAt(129));
    EXPECT_EQ(trimmed.mergedRaw.back().timestamp(), utilityAt(10));
    EXPECT_EQ(trimmed.mergedDuration, 3.0f);
    expectAllNear(*trimmed.newMainEmbedding, {1, 0});

    const std::vector<RawEmbedding> first = history(20, 100), second = history(30, 0);
    // Fifty entries fit, and they stay in input order rather than by time: first[0] at index 0,
    // second[0] at index 20.
    const SpeakerMergeResult kept = SpeakerUtilities::mergeSpeakers(first, 1, second, 2, 50);
    ASSERT_EQ(kept.mergedRaw.size(), 50u);
    EXPECT_EQ(kept.mergedRaw[0], first[0]);
    EXPECT_EQ(kept.mergedRaw[20], second[0]);

    // A negative capacity keeps no entries and yields no main embedding, though the durations are
    // still summed.
    const SpeakerMergeResult none = SpeakerUtilities::mergeSpeakers(first, 1, second, 2, -1);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding.has_value());
    EXPECT_EQ(none.mergedDuration, 3.0f);
}

TEST(AverageEmbeddings, AveragesTheFirstLength) {
    const float h = std::sqrt(0.5f);
    // The mean {0.5, 0.5} is normalized to {sqrt(0.5), sqrt(0.5)}.
    expectAllNear(*SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}}), {h, h});
    // Only the first vector's length is averaged, so {1, 0, 0} contributes {1, 0}.
    expectAllNear(*SpeakerUtilities::averageEmbeddings({{1, 0}, {1, 0, 0}}), {1, 0});
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}));
}
