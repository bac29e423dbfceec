/*
 * Checks the value types behind the timeline: configuration presets and the conversion from
 * seconds to frames, error cases with their texts and equality, the activity evaluation functions,
 * segment times, merging and ordering, chunk-result lookups, and a speaker's segment lists, pops
 * and snapshots. Each test builds its own values, and the numbers chosen make every derived result
 * exact in float arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Sonaric/Diarization/Streaming/DiarizerChunkResult.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerSpeaker.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerTimelineConfig.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerTimelineError.hpp"

namespace {

using namespace sonaric;

// ---- Configuration ----

TEST(DiarizerTimelineConfigTest, PresetsAndAbsentValues) {
    // The default fixes both thresholds at 0.5, every pad and minimum at 0, no storage limit,
    // sigmoid activity and stored segments.
    const auto config = DiarizerTimelineConfig::defaultConfig(2, 0.1f);
    EXPECT_EQ(config.numSpeakers, 2);
    EXPECT_EQ(config.frameDurationSeconds, 0.1f);
    EXPECT_EQ(config.onsetThreshold, 0.5f);
    EXPECT_EQ(config.offsetThreshold, 0.5f);
    EXPECT_EQ(config.onsetPadFrames + config.offsetPadFrames + config.minFramesOn + config.minFramesOff, 0);
    EXPECT_FALSE(config.maxStoredFrames);
    EXPECT_EQ(config.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(config.storeSegments);

    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault(), DiarizerTimelineConfig::defaultConfig(4, 0.08f));

    // An absent slot count and frame duration fall back to 1 and 0.08.
    const DiarizerTimelineConfig absent(std::nullopt, std::nullopt, 0.6f, 0.4f, 1, 2, 3, 4);
    EXPECT_EQ(absent.numSpeakers, 1);
    EXPECT_EQ(absent.frameDurationSeconds, 0.08f);
    EXPECT_EQ(absent.onsetPadFrames, 1);
    EXPECT_EQ(absent.minFramesOff, 4);
}

TEST(DiarizerTimelineConfigTest, SecondsRoundHalfAwayFromZeroAndReadBack) {
    // Seconds divide by the 0.5 s frame and round half away from zero: -1.25 gives -2.5 and so -3,
    // 0.2 gives 0.4 and so 0, 0.3 gives 0.6 and so 1.
    auto config = DiarizerTimelineConfig::fromSeconds(2, 0.5f, 0.5f, 0.5f, 1.25f, -1.25f, 0.2f, 0.3f);
    EXPECT_EQ(config.onsetPadFrames, 3);  // 2.5 rounds away from zero
    EXPECT_EQ(config.offsetPadFrames, -3);
    EXPECT_EQ(config.minFramesOn, 0);
    EXPECT_EQ(config.minFramesOff, 1);
    // Reading back multiplies by the frame: 3 × 0.5 = 1.5 s.
    EXPECT_EQ(config.onsetPadSeconds(), 1.5f);
    // 0.75 / 0.5 = 1.5 rounds to 2 frames, which read back as 1.0 s.
    config.setMinDurationOn(0.75f);
    EXPECT_EQ(config.minFramesOn, 2);
    EXPECT_EQ(config.minDurationOn(), 1.0f);
    // The absent frame duration converts with 0.08.
    EXPECT_EQ(
        DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0.16f, 0, 0, 0).onsetPadFrames, 2);
}

TEST(DiarizerTimelineConfigTest, ConversionsWithoutAFrameCountAreRefused) {
    struct Case {
        float seconds;
        float frameDuration;
    };
    // A zero frame duration, an infinite or NaN duration, and ±1e30 s (1e31 frames at 0.1 s) give
    // no representable frame count and throw unrepresentableFrameCount.
    for (const Case& c : {Case{1.0f, 0.0f}, Case{0.0f, 0.0f}, Case{INFINITY, 0.1f}, Case{NAN, 0.1f}, Case{1e30f, 0.1f},
                          Case{-1e30f, 0.1f}}) {
        SCOPED_TRACE(std::to_string(c.seconds) + " / " + std::to_string(c.frameDuration));
        try {
            framesForSeconds(c.seconds, c.frameDuration);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::unrepresentableFrameCount);
        }
    }
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.0f);
    // The setter throws and the pad stays 0.
    EXPECT_THROW(config.setOffsetPadSeconds(0.5f), DiarizerTimelineError);
    EXPECT_EQ(config.offsetPadFrames, 0);
    // fromTimes converts with the same rule, so a zero frame duration is refused there too.
    EXPECT_THROW(DiarizerSegment::fromTimes(0, 1.0f, 2.0f, true, 0.0f), DiarizerTimelineError);
}

TEST(DiarizerTimelineErrorTest, ValueTextsAndEquality) {
    using E = DiarizerTimelineError;
    struct Row {
        E error;
        const char* describing;
    };
    for (const Row& row : {Row{E::misalignedFinalizedPredictions(7, 4), "misalignedFinalizedPredictions(7, 4)"},
                           Row{E::misalignedTentativePredictions(5, 2), "misalignedTentativePredictions(5, 2)"},
                           Row{E::invalidSpeakerCount(0), "invalidSpeakerCount(0)"},
                           Row{E::mismatchedSnapshot(3, 2), "mismatchedSnapshot(3, 2)"},
                           Row{E::unrepresentableFrameCount(1.5f, 0.0f), "unrepresentableFrameCount(1.5, 0.0)"}}) {
        // describing() names the case and its arguments.
        EXPECT_EQ(row.error.describing(), row.describing);
        EXPECT_EQ(row.error, row.error);
    }
    // Equality compares the case as well as the arguments, so equal numbers under two cases
    // differ.
    EXPECT_NE(E::misalignedFinalizedPredictions(7, 4), E::misalignedTentativePredictions(7, 4));
    EXPECT_NE(E::mismatchedSnapshot(3, 2), E::mismatchedSnapshot(3, 1));
    // A duration that is not a number equals another one, and no number.
    EXPECT_EQ(E::unrepresentableFrameCount(NAN, 0.1f), E::unrepresentableFrameCount(NAN, 0.1f));
    EXPECT_NE(E::unrepresentableFrameCount(NAN, 0.1f), E::unrepresentableFrameCount(0.0f, 0.1f));
    EXPECT_NE(E::unrepresentableFrameCount(1.0f, 0.1f), E::unrepresentableFrameCount(1.0f, 0.2f));
}

TEST(DiarizerActivityTypeTest, LogitsClampBothEnds) {
    // The logit function clamps its input to [1e-6, 0.999999] before taking log(p / (1 − p)), so
    // 0.5 maps to 0 and -3 maps like 0; the sigmoid function returns its input.
    const auto logit = evaluationFunction(DiarizerActivityType::logits);
    EXPECT_EQ(logit(0.5f), 0.0f);
    EXPECT_EQ(logit(1.0f), std::log(0.999999f / (1.0f - 0.999999f)));
    EXPECT_EQ(logit(0.0f), std::log(1e-6f / (1.0f - 1e-6f)));
    EXPECT_EQ(logit(-3.0f), logit(0.0f));
    EXPECT_EQ(evaluationFunction(DiarizerActivityType::sigmoids)(0.37f), 0.37f);
}

// ---- Segments ----

TEST(DiarizerSegmentTest, TimesLabelsAndOverlap) {
    // Arguments are slot, start frame, end frame, finalized flag and frame duration; times are
    // frames × 0.5, so 10..20 is 5 s to 10 s.
    const DiarizerSegment segment(3, 10, 20, true, 0.5f);
    EXPECT_EQ(segment.startTime(), 5.0f);
    EXPECT_EQ(segment.endTime(), 10.0f);
    EXPECT_EQ(segment.duration(), 5.0f);
    EXPECT_EQ(segment.length(), 10);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 3");
    // Overlap counts touching ends: 20 meets 20 and 10 meets 10, but a segment from 21 does not.
    EXPECT_TRUE(segment.overlaps(DiarizerSegment(0, 20, 30, true, 0.5f)));
    EXPECT_TRUE(segment.overlaps(DiarizerSegment(0, 0, 10, true, 0.5f)));
    EXPECT_FALSE(segment.overlaps(DiarizerSegment(0, 21, 30, true, 0.5f)));
    // 1.25 s / 0.5 is 2.5, which rounds to frame 3; 2.0 s gives frame 4.
    const auto timed = DiarizerSegment::fromTimes(1, 1.25f, 2.0f, false, 0.5f, 0.4f);
    EXPECT_EQ(timed.startFrame, 3);
    EXPECT_EQ(timed.endFrame, 4);
    // Two separately made segments get different ids even with matching frames.
    EXPECT_NE(timed.id(), DiarizerSegment::fromTimes(1, 1.25f, 2.0f, false, 0.5f).id());
}

TEST(DiarizerSegmentTest, AbsorbWeighsActivityByLength) {
    DiarizerSegment target(0, 10, 12, true, 0.1f, 0.3f);
    const auto id = target.id();
    // The result spans 10..30 and activity weighs by length: (2 × 0.3 + 10 × 0.9) / 12 = 0.8;
    // slot, flag, id and frame duration stay the target's.
    target.absorb(DiarizerSegment(1, 20, 30, false, 0.2f, 0.9f));
    EXPECT_EQ(target.startFrame, 10);
    EXPECT_EQ(target.endFrame, 30);
    EXPECT_FLOAT_EQ(target.activity, 0.8f);
    EXPECT_EQ(target.speakerIndex, 0);
    EXPECT_TRUE(target.isFinalized);
    EXPECT_EQ(target.id(), id);
    EXPECT_EQ(target.frameDurationSeconds(), 0.1f);

    DiarizerSegment empty(0, 5, 5, true, 0.1f, 0.7f);
    // Two zero-length segments give activity 0 rather than dividing by a zero total length.
    empty.absorb(DiarizerSegment(0, 5, 5, true, 0.1f, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);

    DiarizerSegment extended(0, 5, 9, true, 0.1f);
    // extendEnd and extendStart only widen: 7 and 6 lie inside 5..9 and change nothing, while 12
    // and 2 below widen it to 2..12.
    extended.extendEnd(7);
    extended.extendStart(6);
    // Equality ignores the flag and frame duration, so this comparison checks only slot and
    // frames.
    EXPECT_EQ(extended, DiarizerSegment(0, 5, 9, false, 0.2f));
    extended.extendEnd(12);
    extended.extendStart(2);
    EXPECT_EQ(extended, DiarizerSegment(0, 2, 12, false, 0.2f));
}

TEST(DiarizerSegmentTest, EqualityIgnoresIdentityAndOrderIsStartEndSlot) {
    // Only slot, start and end take part in equality; flag, frame duration and activity differ
    // here.
    EXPECT_EQ(DiarizerSegment(1, 5, 9, true, 0.1f, 0.2f), DiarizerSegment(1, 5, 9, false, 0.3f, 0.9f));
    // Order compares start, then end, then slot: equal frames order by slot, start 4 sorts before
    // 5, and end 8 before 9.
    EXPECT_LT(DiarizerSegment(1, 5, 9, true, 0.1f), DiarizerSegment(2, 5, 9, true, 0.1f));
    EXPECT_GT(DiarizerSegment(1, 5, 9, true, 0.1f), DiarizerSegment(3, 4, 20, true, 0.1f));
    EXPECT_LT(DiarizerSegment(9, 5, 8, true, 0.1f), DiarizerSegment(0, 5, 9, true, 0.1f));
}

// ---- Chunk results ----

TEST(DiarizerChunkResultTest, LookupsGiveZeroOutsideTheChunk) {
    // Start frame 7, two finalized frames of two slots, one tentative frame; tentative frames
    // begin at 7 + 2 = 9.
    const DiarizerChunkResult chunk(7, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 9);
    // Lookups take slot, frame offset within the chunk and slot count, reading offset × 2 + slot:
    // offset 1, slot 1 is 0.4.
    EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);
    EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
    EXPECT_EQ(chunk.probability(-1, 0, 2), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
    // Counts that claim more than the arrays hold never read past them.
    const DiarizerChunkResult lying(0, {0.1f}, 100, {}, 5);
    // Offset 50 and tentative offset 3 fall within the claimed counts 100 and 5 but past arrays of
    // one and zero values, and read 0.
    EXPECT_EQ(lying.probability(0, 50, 2), 0.0f);
    EXPECT_EQ(lying.tentativeProbability(0, 3, 2), 0.0f);
}

// ---- Speakers ----

TEST(DiarizerSpeakerTest, DerivedValuesAndDescription) {
    DiarizerSpeaker speaker(3);
    EXPECT_EQ(speaker.description(), "Speaker 3");
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_FALSE(speaker.lastSegment());
    // append files each segment by its flag into the finalized or tentative list.
    speaker.append(DiarizerSegment(3, 0, 4, true, 0.5f));
    speaker.append(DiarizerSegment(3, 10, 12, false, 0.5f));
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    EXPECT_EQ(speaker.segmentCount(), 2);
    // With 0.5 s frames, 4 finalized and 2 tentative frames give 2.0 + 1.0 = 3.0 s and 6 speech
    // frames.
    EXPECT_EQ(speaker.speechDuration(), 3.0f);
    EXPECT_EQ(speaker.finalizedSpeechDuration(), 2.0f);
    EXPECT_EQ(speaker.tentativeSpeechDuration(), 1.0f);
    EXPECT_EQ(speaker.numSpeechFrames(), 6);
    // The last segment is the tentative one starting at 10.
    EXPECT_EQ(speaker.lastSegment()->startFrame, 10);
    speaker.rename("Ada");
    EXPECT_EQ(speaker.description(), "Ada");

    // finalize moves tentative segments to the finalized list.
    speaker.finalize();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
    EXPECT_FALSE(speaker.finalizedSegments()[1].isFinalized);  // moved segments keep their flag
    // reset clears segments but keeps name and index.
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Ada");
    EXPECT_EQ(speaker.index(), 3);
}

TEST(DiarizerSpeakerTest, PopsTakeTentativeFirstAndPredicatesGuardRemoval) {
    DiarizerSpeaker speaker(0);
    speaker.appendFinalized(DiarizerSegment(0, 0, 1, true, 0.1f));   // A
    speaker.appendFinalized(DiarizerSegment(0, 2, 3, true, 0.1f));   // B
    speaker.appendTentative(DiarizerSegment(0, 4, 5, false, 0.1f));  // C

    // A predicate returning false pops nothing; one that throws passes its exception through and
    // leaves all three segments.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
    EXPECT_EQ(speaker.segmentCount(), 3);
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 3);
    speaker.appendFinalized(DiarizerSegment(0, 9, 9, true, 0.1f));  // the lock was released: usable again
    EXPECT_EQ(speaker.popLastFinalized()->startFrame, 9);

    // popLast takes the tentative C before finalized ones; then a matching predicate takes B,
    // popLast takes A, and an empty speaker gives nothing either way.
    EXPECT_EQ(speaker.popLast()->startFrame, 4);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 2; })->startFrame, 2);
    EXPECT_EQ(speaker.popLast()->startFrame, 0);
    EXPECT_FALSE(speaker.popLast());
    EXPECT_FALSE(speaker.popLast(true));
}

TEST(DiarizerSpeakerTest, SnapshotsRestoreListsAndOptionallyTheName) {
    DiarizerSpeaker speaker(1, "Ada");
    speaker.append(DiarizerSegment(1, 0, 4, true, 0.1f));
    const auto snapshot = speaker.takeSnapshot();

    // A speaker built from a snapshot gets a new id but the same name, index and segment lists.
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Ada");
    EXPECT_EQ(copy.index(), 1);
    EXPECT_EQ(copy.finalizedSegments(), speaker.finalizedSegments());

    const auto id = speaker.id();
    speaker.rename("Bea");
    speaker.reassign(2);
    speaker.append(DiarizerSegment(2, 5, 6, false, 0.1f));
    // With the flag set, rollback restores index and segment lists but keeps the current name Bea;
    // with it clear the snapshot's name returns, and the id never changes.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Bea");
    EXPECT_EQ(speaker.index(), 1);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");
    EXPECT_EQ(speaker.id(), id);
}

}  // namespace
