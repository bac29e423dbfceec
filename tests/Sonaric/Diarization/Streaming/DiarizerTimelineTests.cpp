/*
 * Exercises DiarizerTimeline, which turns per-frame speaker probabilities into speaker segments.
 * Predictions arrive as finalized and tentative arrays laid out frame by frame with one value per
 * slot, so a value sits at frame*numSpeakers + slot; addPredictions returns an update holding
 * finalized segments, tentative segments and the chunk result, while speakers() holds the stored
 * segments per slot. The tests trace the hysteresis thresholds, padding, minimum run and gap
 * rules, storage limits, snapshots with rollback, slot operations and reads from other threads
 * while one writer adds chunks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Sonaric/Diarization/Streaming/DiarizerTimeline.hpp"

namespace {

using namespace sonaric;

// Thresholds 0.5 and 0.5 with no pads or minimums, at 0.1 seconds per frame, for n slots.
DiarizerTimelineConfig plain(std::int64_t n) {
    return DiarizerTimelineConfig::defaultConfig(n, 0.1f);
}

// One slot: onset 0.6, offset 0.4, pads 1 and 1, minFramesOn 2, minFramesOff 2.
DiarizerTimelineConfig workedExampleConfig() {
    return DiarizerTimelineConfig(1, 0.1f, 0.6f, 0.4f, 1, 1, 2, 2);
}

TEST(DiarizerTimelineTest, WorkedExample) {
    DiarizerTimeline timeline(workedExampleConfig());
    // Frames 1–3 open at 0.7 (above onset 0.6) and hold at or above offset 0.4 until 0.3 at frame
    // 4; frames 6–8 open at 0.9 and end at 0.1 on frame 9. The gap of frames 4–5 is two frames,
    // within minFramesOff 2, so both runs merge into 1..9, and the pads stretch it to 0..10. It is
    // not final after this chunk; the second chunk's silent frames finalize it.
    auto first = timeline.addPredictions({0.1f, 0.7f, 0.8f, 0.5f, 0.3f, 0.2f, 0.9f, 0.5f, 0.45f, 0.1f},
                                         {0.1f, 0.1f, 0.1f, 0.1f});
    EXPECT_TRUE(first.finalizedSegments.empty());
    ASSERT_EQ(first.tentativeSegments.size(), 1u);
    const auto& tentative = first.tentativeSegments[0];
    EXPECT_EQ(tentative.startFrame, 0);
    EXPECT_EQ(tentative.endFrame, 10);
    EXPECT_FALSE(tentative.isFinalized);
    // Activity averages only the six frames inside the two runs, not the gap frames 4 and 5.
    const float sum = 0.7f + 0.8f + 0.5f + 0.9f + 0.5f + 0.45f;
    EXPECT_FLOAT_EQ(tentative.activity, sum / 6.0f);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);
    EXPECT_EQ(timeline.numFinalizedFrames(), 10);
    EXPECT_EQ(timeline.numTentativeFrames(), 4);

    std::vector<float> second(10, 0.1f);
    // A single frame above onset is shorter than minFramesOn 2, so it is dropped and the
    // surrounding silence finalizes the pending segment.
    second[4] = 0.7f;  // frame 14: a run too short to count
    auto update = timeline.addPredictions(second, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    // Segment equality compares only slot, start and end, so the flag and activity are checked
    // separately.
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, 0, 10, true, 0.1f));
    EXPECT_TRUE(update.finalizedSegments[0].isFinalized);
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, sum / 6.0f);
    EXPECT_TRUE(update.tentativeSegments.empty());
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    // The second chunk starts at frame 10, after the first chunk's ten finalized frames; its four
    // tentative frames do not advance the count.
    EXPECT_EQ(update.chunkResult.startFrame(), 10);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount(), 10);
}

TEST(DiarizerTimelineTest, MisalignedChunksChangeNothing) {
    DiarizerTimeline timeline(plain(4));
    // With four slots this is one finalized frame and one tentative frame, slot 0 at 0.9 in both,
    // which gives slot 0 one tentative segment.
    timeline.addPredictions({0.9f, 0, 0, 0}, {0.9f, 0, 0, 0});
    const auto before = timeline.takeSnapshot();
    try {
        // Seven values cannot split into frames of four slots, so the call throws and the snapshot
        // below must match the one taken before.
        timeline.addPredictions(std::vector<float>(7, 0.9f), std::vector<float>(3, 0.9f));
        ADD_FAILURE() << "no error";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error, DiarizerTimelineError::misalignedFinalizedPredictions(7, 4));
        EXPECT_EQ(std::string(error.what()),
                  "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    }
    try {
        // Start frame 1, no finalized values with count 0, five tentative values with count 1;
        // five is not a multiple of four.
        timeline.addChunk(DiarizerChunkResult(1, {}, 0, std::vector<float>(5, 0.9f), 1));
        ADD_FAILURE() << "no error";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The number of tentative predictions (5) isn't a multiple of the speaker count (4).");
    }
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);
    // The lock was released on the failure path.
    EXPECT_EQ(timeline.addPredictions(std::vector<float>(8, 0), std::vector<float>(4, 0)).chunkResult.startFrame(), 1);
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    EXPECT_EQ(timeline.numTentativeFrames(), 1);
}

TEST(DiarizerTimelineTest, ThresholdsAreStrictForOnsetInclusiveForOffsetAndNaNIsSilence) {
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int64_t expectedEnd;  // -1: no segment
    };
    const std::vector<Case> cases{
        {"at onset does not start", {0.5f, 0.5f, 0.1f}, -1},
        {"at offset continues", {0.6f, 0.5f, 0.1f}, 2},
        {"NaN ends a run", {0.6f, NAN, 0.6f, 0.1f}, 1},
        {"NaN never starts one", {NAN, NAN, 0.1f}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With onset and offset both 0.5 and no pads or minimums, a value must exceed 0.5 to open
        // a run but only reach 0.5 to keep it open, and NaN counts as below both.
        DiarizerTimeline timeline(DiarizerTimelineConfig(1, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0));
        auto update = timeline.addPredictions(c.values, {});
        if (c.expectedEnd < 0) {
            EXPECT_TRUE(update.finalizedSegments.empty());
            EXPECT_TRUE(update.tentativeSegments.empty());
        } else {
            ASSERT_FALSE(update.finalizedSegments.empty());
            EXPECT_EQ(update.finalizedSegments[0].startFrame, 0);
            EXPECT_EQ(update.finalizedSegments[0].endFrame, c.expectedEnd);
        }
    }
}

TEST(DiarizerTimelineTest, ShortestCaseEmitsAtTheEndOfTheFinalizedPass) {
    DiarizerTimeline timeline(plain(1));
    // With minFramesOff 0 the run 0..2 closes at the first silent frame and is emitted finalized
    // in the same call.
    auto update = timeline.addPredictions({0.6f, 0.6f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, 0, 2, true, 0.1f));
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.6f);
}

TEST(DiarizerTimelineTest, MinimumRunAndGapMerging) {
    // minFramesOn 3: a two-frame run is dropped, leaving a pending segment as it was.
    DiarizerTimeline shortRuns(DiarizerTimelineConfig(1, 0.1f, 0.5f, 0.5f, 0, 0, 3, 2));
    // Frames 0–2 at 0.9 form the counted run; the 0.8 pair at frames 4–5 is dropped, and the zeros
    // from frame 6 on finalize 0..3 with activity 0.9.
    auto update = shortRuns.addPredictions({0.9f, 0.9f, 0.9f, 0, 0.8f, 0.8f, 0, 0, 0, 0, 0, 0}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, 0, 3, true, 0.1f));
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.9f);

    // A gap of exactly minFramesOff merges; one more frame splits.
    for (int gap : {2, 3}) {
        SCOPED_TRACE(gap);
        DiarizerTimeline timeline(DiarizerTimelineConfig(1, 0.1f, 0.5f, 0.5f, 0, 0, 0, 2));
        std::vector<float> values{0.9f, 0.9f};
        // With gap 2 the run at frames 0–1 and the one-frame run after the gap merge into 0..5,
        // averaging the three run frames; with gap 3 they stay apart and the second run is 5..6.
        values.insert(values.end(), static_cast<std::size_t>(gap), 0.0f);
        values.insert(values.end(), {0.7f, 0.0f, 0, 0, 0, 0, 0});
        auto result = timeline.addPredictions(values, {});
        if (gap == 2) {
            ASSERT_EQ(result.finalizedSegments.size(), 1u);
            EXPECT_EQ(result.finalizedSegments[0], DiarizerSegment(0, 0, 5, true, 0.1f));
            EXPECT_FLOAT_EQ(result.finalizedSegments[0].activity, (0.9f + 0.9f + 0.7f) / 3.0f);
        } else {
            ASSERT_EQ(result.finalizedSegments.size(), 2u);
            EXPECT_EQ(result.finalizedSegments[1], DiarizerSegment(0, 5, 6, true, 0.1f));
        }
    }
}

TEST(DiarizerTimelineTest, TentativeSegmentsCloseOpenRunsAndAreReplacedEachChunk) {
    DiarizerTimeline timeline(DiarizerTimelineConfig(2, 0.1f, 0.5f, 0.5f, 0, 2, 0, 0));
    // Slot 1 is still speaking at the end of the finalized frames; the tentative array is empty.
    auto first = timeline.addPredictions({0, 0.9f, 0, 0.9f}, {});
    ASSERT_EQ(first.tentativeSegments.size(), 1u);
    EXPECT_EQ(first.tentativeSegments[0], DiarizerSegment(1, 0, 4, false, 0.1f));  // chunk end 2 + pad 2
    EXPECT_EQ(timeline.speakers().at(1)->tentativeSegmentCount(), 1);

    // Frame 2 has slot 0 at 0.9 and frame 3 is silent; tentative frame 4 has slot 0 at 0.9 again
    // and slot 1 at 0.
    auto second = timeline.addPredictions({0.9f, 0, 0, 0}, {0.9f, 0});
    // The first chunk's tentative segment is gone: slot 1 holds only this chunk's one.
    ASSERT_EQ(timeline.speakers().at(1)->tentativeSegmentCount(), 1);
    // The tentative segment is rebuilt each chunk, so it carries a new id even though its frames
    // 0..4 match the earlier one.
    EXPECT_NE(timeline.speakers().at(1)->tentativeSegments()[0].id(), first.tentativeSegments[0].id());
    ASSERT_EQ(second.tentativeSegments.size(), 2u);
    EXPECT_EQ(second.tentativeSegments[0].speakerIndex, 0);  // grouped by slot
    // Slot 0 speaks at finalized frame 2 and tentative frame 4; its segment starts at 2 and ends
    // at 7, the tentative run's end 5 plus the offset pad 2.
    EXPECT_EQ(second.tentativeSegments[0], DiarizerSegment(0, 2, 7, false, 0.1f));
    EXPECT_EQ(second.tentativeSegments[1], DiarizerSegment(1, 0, 4, false, 0.1f));  // pending, not yet final
    EXPECT_TRUE(second.finalizedSegments.empty());
}

TEST(DiarizerTimelineTest, StoredFramesAreBoundedAndLookupsGiveNaNOutside) {
    // maxStoredFrames 2 keeps only the last two frames: with 3 slots and 15 values that is frames
    // 3 and 4, six values, while the frame count still reaches 5.
    auto config = plain(3);
    config.maxStoredFrames = 2;
    DiarizerTimeline timeline(config);
    std::vector<float> values;
    for (int i = 0; i < 15; ++i) values.push_back(static_cast<float>(i) / 100.0f);
    timeline.addPredictions(values, {0.5f, 0.6f, 0.7f});
    EXPECT_EQ(timeline.finalizedPredictions().size(), 6u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    // Frame 2 was dropped from storage, so it reads NaN like any slot or frame out of range.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 2)));
    // Frame 3, slot 0 is value 3*3+0 = 9, i.e. 0.09; frame 4, slot 2 is value 14, i.e. 0.14.
    EXPECT_EQ(timeline.probability(0, 3), 0.09f);
    EXPECT_EQ(timeline.probability(2, 4), 0.14f);
    EXPECT_TRUE(std::isnan(timeline.probability(3, 4)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 4)));
    EXPECT_TRUE(std::isnan(timeline.probability(0, 5)));
    EXPECT_TRUE(std::isnan(timeline.probability(0, std::numeric_limits<std::int64_t>::min())));
    // Tentative frames are numbered after the finalized ones, so frame 5 is the first tentative
    // frame and slot 1 there reads 0.6.
    EXPECT_EQ(timeline.tentativeProbability(1, 5), 0.6f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 6)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(-1, 5)));

    auto none = plain(1);
    none.maxStoredFrames = 0;
    DiarizerTimeline empty(none);
    // With maxStoredFrames 0 no prediction is kept, yet frames are still counted.
    empty.addPredictions({0.9f, 0.9f}, {});
    EXPECT_TRUE(empty.finalizedPredictions().empty());
    EXPECT_EQ(empty.numFinalizedFrames(), 2);
}

TEST(DiarizerTimelineTest, WithoutStoredSegmentsUpdatesStillCarryThem) {
    auto config = plain(1);
    // With storeSegments false, updates still report segments, but no speakers are created and
    // hasSegments stays false.
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    auto update = timeline.addPredictions({0.9f, 0.0f}, {0.9f});
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());

    DiarizerTimeline storing(plain(1));
    storing.addPredictions({0.9f, 0.0f}, {});
    // A snapshot of a storing timeline restored under the non-storing config keeps the frame count
    // 2 but no speakers.
    DiarizerTimeline restored(storing.takeSnapshot(), config);
    EXPECT_TRUE(restored.speakers().empty());
    EXPECT_EQ(restored.numFinalizedFrames(), 2);
}

TEST(DiarizerTimelineTest, FinalizeMovesTentativeDataAndKeepsTheBuilderState) {
    DiarizerTimeline timeline(plain(1));
    // One finalized frame and two tentative frames; finalize appends the tentative values to the
    // finalized ones, giving 3 frames and a duration of 3 × 0.1.
    timeline.addPredictions({0.0f}, {0.9f, 0.8f});
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.0f, 0.9f, 0.8f}));
    const auto speaker = timeline.speakers().at(0);
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);
    EXPECT_EQ(timeline.duration(), 3 * 0.1f);
    // Later chunks continue: the scratch was not touched, so no run is open.
    auto update = timeline.addPredictions({0.9f, 0.0f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, 3, 4, true, 0.1f));
}

TEST(DiarizerTimelineTest, RebuildMatchesStreamingAndCompletesWhenAsked) {
    const std::vector<float> finalized{0.1f, 0.9f, 0.9f, 0.2f, 0.9f, 0.9f, 0.1f, 0.1f};
    const std::vector<float> tentative{0.9f, 0.1f};
    DiarizerTimeline streamed(plain(2));
    auto streamedUpdate = streamed.addPredictions(finalized, tentative);
    DiarizerTimeline rebuilt(finalized, tentative, plain(2), false);
    // Building from the arrays yields the same builder scratch state and speaker count as
    // streaming them.
    EXPECT_EQ(rebuilt.takeSnapshot().scratches, streamed.takeSnapshot().scratches);
    EXPECT_EQ(rebuilt.speakers().size(), streamed.speakers().size());

    // Rebuilding with both flags set replays from frame 0, reproduces the streamed segments, and
    // also finalizes the tentative frame: four finalized frames plus one make 5, and slot 0 keeps
    // no tentative segment.
    auto update = rebuilt.rebuild(finalized, tentative, true, true);
    EXPECT_EQ(update.finalizedSegments, streamedUpdate.finalizedSegments);
    EXPECT_EQ(update.tentativeSegments, streamedUpdate.tentativeSegments);
    EXPECT_EQ(update.chunkResult.startFrame(), 0);
    EXPECT_EQ(rebuilt.numFinalizedFrames(), 5);
    EXPECT_EQ(rebuilt.speakers().at(0)->tentativeSegmentCount(), 0);
    // One value cannot fill a frame of two slots.
    EXPECT_THROW(DiarizerTimeline(std::vector<float>{0.1f}, plain(2), true), DiarizerTimelineError);
}

TEST(DiarizerTimelineTest, ConstructionRefusesUnusableConfigurationsAndSnapshots) {
    // Slot counts of 0 and below are refused at construction.
    for (std::int64_t n : {0, -3}) {
        try {
            DiarizerTimeline timeline(plain(n));
            ADD_FAILURE() << "accepted " << n;
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::invalidSpeakerCount);
        }
    }
    DiarizerTimeline three(plain(3));
    const auto snapshot = three.takeSnapshot();
    try {
        DiarizerTimeline mismatched(snapshot, plain(2));
        ADD_FAILURE() << "accepted a snapshot of another slot count";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error, DiarizerTimelineError::mismatchedSnapshot(3, 2));
    }
    DiarizerTimeline two(plain(2));
    // Rolling back to a three-slot snapshot fails on a two-slot timeline and leaves its two
    // scratches in place.
    EXPECT_THROW(two.rollback(snapshot, false), DiarizerTimelineError);
    EXPECT_EQ(two.takeSnapshot().scratches.size(), 2u);
}

TEST(DiarizerTimelineTest, SnapshotsRollBackWithOrWithoutTheCurrentSpeakers) {
    DiarizerTimeline timeline(plain(3));
    timeline.upsertSpeaker(std::string("Ada"), 0);
    timeline.addPredictions({0.9f, 0, 0, 0, 0, 0}, {});
    const auto snapshot = timeline.takeSnapshot();
    const auto ada = timeline.speakers().at(0);

    ada->rename("Bea");
    timeline.upsertSpeaker(std::string("Cy"), 2);
    timeline.addPredictions({0.9f, 0, 0.9f, 0, 0, 0}, {});

    // With the flag set, frames and segments return to the snapshot (2 frames, Ada's one segment)
    // while the current speakers stay, with the name Bea and Cy in slot 2.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(ada->name(), "Bea");
    EXPECT_EQ(ada->finalizedSegmentCount(), 1);
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_FALSE(timeline.speakers().at(2)->name() != "Cy");

    // With the flag clear the snapshot's speakers return: Ada's object gets its old name back and
    // Cy is gone.
    timeline.rollback(snapshot, false);
    EXPECT_EQ(ada->name(), "Ada");
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.speakers().at(0), ada);

    // A timeline made from a configured snapshot builds fresh speaker objects, so ids differ while
    // names carry over.
    const DiarizerTimeline recreated(DiarizerTimeline::ConfiguredSnapshot{plain(3), timeline.takeSnapshot()});
    EXPECT_NE(recreated.speakers().at(0)->id(), ada->id());
    EXPECT_EQ(recreated.speakers().at(0)->name(), "Ada");
}

TEST(DiarizerTimelineTest, ResetsKeepSpeakersWithoutSegments) {
    DiarizerTimeline timeline(plain(2));
    timeline.upsertSpeaker(std::string("Ada"), std::nullopt);
    // Frame 0 has both slots at 0.9, so slot 1 gains an unnamed speaker beside Ada.
    timeline.addPredictions({0.9f, 0.9f, 0, 0}, {});
    ASSERT_EQ(timeline.speakers().size(), 2u);

    // A predicate that throws lets the exception through and leaves speakers and segments as they
    // were.
    EXPECT_THROW(
        timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker&) -> bool { throw std::runtime_error("no"); }),
        std::runtime_error);
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_TRUE(timeline.hasSegments());

    // Keeping named speakers leaves Ada alone, with segments, frames and stored predictions
    // cleared; reset(false) then removes every speaker.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineTest, SlotOperations) {
    DiarizerTimeline timeline(plain(3));
    timeline.upsertSpeaker(std::nullopt, 0);
    timeline.upsertSpeaker(std::nullopt, 2);
    // With slots 0 and 2 taken, a speaker without an index goes to the free slot 1.
    const auto named = timeline.upsertSpeaker(std::string("Ada"), std::nullopt);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->index(), 1);
    // No slot is free, and indices 3 and -1 lie outside the three slots, so these calls give no
    // speaker.
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Bea"), std::nullopt));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Bea"), 3));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Bea"), -1));
    EXPECT_EQ(timeline.speakers().size(), 3u);
    // Upserting an occupied slot returns its existing speaker and, with no name given, clears its
    // name.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), named);
    EXPECT_FALSE(named->name());

    EXPECT_FALSE(timeline.removeSpeaker(5, true));
    // Removal returns the removed speaker once; an empty or out-of-range slot gives nothing.
    EXPECT_EQ(timeline.removeSpeaker(1, true), named);
    EXPECT_FALSE(timeline.removeSpeaker(1, true));
}

TEST(DiarizerTimelineTest, UpsertTransfersTheCurrentRunsSegment) {
    DiarizerTimeline timeline(plain(1));
    // Slot 0 rises at finalized frame 1 and stays above onset in the tentative frame, so its open
    // run is a tentative segment.
    timeline.addPredictions({0.0f, 0.9f}, {0.9f});  // slot 0 speaking from frame 1
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(old->tentativeSegmentCount(), 1);
    auto replacement = std::make_shared<DiarizerSpeaker>(7, "Ada");
    // With transfer, the replacement is reassigned to slot 0 and takes the old speaker's segment,
    // leaving the old one with none.
    EXPECT_EQ(timeline.upsertSpeaker(replacement, 0, true), replacement);
    EXPECT_EQ(replacement->index(), 0);
    EXPECT_EQ(old->segmentCount(), 0);
    ASSERT_EQ(replacement->tentativeSegmentCount(), 1);
    EXPECT_EQ(replacement->tentativeSegments()[0].startFrame, 1);
    EXPECT_EQ(timeline.speakers().at(0), replacement);

    // Without the transfer the run is forgotten: the next silent frame closes nothing.
    auto other = std::make_shared<DiarizerSpeaker>(0);
    timeline.upsertSpeaker(other, 0, false);
    auto update = timeline.addPredictions({0.0f}, {});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_EQ(other->segmentCount(), 0);
}

TEST(DiarizerTimelineTest, ReadersOnOtherThreadsSeeConsistentState) {
    auto timeline = std::make_shared<DiarizerTimeline>(plain(4));
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> reads{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    // Three readers loop until done; every chunk adds ten frames, so any consistent read sees a
    // multiple of 10, and every speaker must sit in its own slot.
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            do {
                const auto frames = timeline->numFinalizedFrames();
                EXPECT_EQ(frames % 10, 0);
                for (const auto& [slot, speaker] : timeline->speakers()) {
                    EXPECT_EQ(speaker->index(), slot);
                    for (const auto& segment : speaker->finalizedSegments())
                        EXPECT_LE(segment.startFrame, segment.endFrame);
                    (void)speaker->lastSegment();
                }
                (void)timeline->hasSegments();
                (void)timeline->probability(1, frames - 1);
                reads.fetch_add(1);
            } while (!done.load());
        });
    }
    while (started.load() < 3) std::this_thread::yield();
    std::vector<float> chunk(40);
    for (int c = 0; c < 300; ++c) {
        // Forty values are ten frames of four slots; a slot is at 0.9 when (frame + chunk + slot)
        // mod 7 is below 3, which varies runs and gaps across chunks and slots.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = ((i / 4 + c + i % 4) % 7 < 3) ? 0.9f : 0.1f;
        timeline->addPredictions(chunk, {0.9f, 0.1f, 0.9f, 0.1f});
        // Resets fall after chunks 49, 99, …, 299; the last one lands on the final chunk, so 10 ×
        // (300 mod 50) = 0 frames remain.
        if (c % 50 == 49) timeline->reset(true);
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(timeline->numFinalizedFrames(), 10 * (300 % 50));
}

}  // namespace
