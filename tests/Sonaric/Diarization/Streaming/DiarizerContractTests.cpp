/*
 * Runs the diarizer contract over the subject a family instantiates. Each test takes fresh
 * diarizers from GetParam(), drives them through addAudio, process, processComplete,
 * enrollSpeaker, finalizeSession, reset and cleanup, and checks the counters and timeline they
 * expose. No diarizer is shared between tests, and the subject's isInputError decides whether a
 * thrown error is the family's refusal of unusable samples.
 */
#include "tests/Sonaric/Diarization/Streaming/DiarizerContract.hpp"

#include <string>

#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace diarizertest {
namespace {

using sonaric::Diarizer;

// Copies a and appends b, so the first speaker's clip is followed by the second's in one recording
// for processComplete.
std::vector<float> join(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST_P(DiarizerContractTest, LessThanAChunkProducesNothing) {
    auto diarizer = GetParam().makeInitialized();
    // Zeros shorter than one chunk are only queued; process() must report no work and leave the
    // timeline with no frames.
    diarizer->addAudio(std::vector<float>(GetParam().lessThanOneChunk, 0.0f));
    EXPECT_FALSE(diarizer->process());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    // An empty vector adds nothing, so the queued samples are still short of a chunk and this call
    // also returns false.
    EXPECT_FALSE(diarizer->process(std::vector<float>{}));  // empty audio: as process()
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_P(DiarizerContractTest, StreamingAddsFramesAndFinalizingTwiceGivesNothing) {
    auto diarizer = GetParam().makeInitialized();
    ASSERT_TRUE(diarizer->isAvailable());
    ASSERT_TRUE(diarizer->targetSampleRate());
    ASSERT_TRUE(diarizer->modelFrameHz());
    ASSERT_EQ(diarizer->numSpeakers(), diarizer->timeline()->config().numSpeakers);
    const auto clip = GetParam().firstSpeakerClip();
    // The clip is fed in two calls split at the midpoint, for 11 samples 5 then 6, so frames must
    // come out even when a chunk straddles the calls.
    const std::size_t half = clip.size() / 2;
    diarizer->process(std::vector<float>(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(half)));
    diarizer->process(std::vector<float>(clip.begin() + static_cast<std::ptrdiff_t>(half), clip.end()));
    EXPECT_GT(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->finalizeSession());
    // The first finalizeSession has tentative data to settle; the second finds none, returns
    // false, and nothing stays tentative.
    EXPECT_FALSE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_TRUE(diarizer->timeline()->hasSegments());
}

TEST_P(DiarizerContractTest, ResetStartsAnEmptyStreamWithTheModelsLoaded) {
    auto diarizer = GetParam().makeInitialized();
    diarizer->process(GetParam().firstSpeakerClip());
    diarizer->finalizeSession();
    // reset follows a finalized session: counters and speakers must be cleared while isAvailable
    // stays true.
    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_TRUE(diarizer->process(GetParam().firstSpeakerClip()));  // and a new stream runs
}

TEST_P(DiarizerContractTest, UnloadedAndCleanedUpDiarizersRefuseModelWork) {
    auto unloaded = GetParam().makeUnloaded();
    EXPECT_FALSE(unloaded->isAvailable());
    // The model-backed calls throw for an unloaded diarizer, while the empty addAudio before them
    // is expected to pass without an error.
    unloaded->addAudio(std::vector<float>{});  // empty audio is no work
    EXPECT_ANY_THROW(unloaded->process(GetParam().firstSpeakerClip()));
    EXPECT_ANY_THROW(unloaded->processComplete(GetParam().firstSpeakerClip()));

    auto diarizer = GetParam().makeInitialized();
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_ANY_THROW(diarizer->process(GetParam().firstSpeakerClip()));
}

TEST_P(DiarizerContractTest, EnrolmentNamesASlotAndRefusesSilence) {
    auto diarizer = GetParam().makeInitialized();
    EXPECT_FALSE(diarizer->enrollSpeaker(GetParam().silence(2.0), std::nullopt, std::string("Nobody"), false));
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());

    // Enrolment returns the speaker object that the timeline stores under its index, and adds no
    // segments.
    const auto ada = diarizer->enrollSpeaker(GetParam().firstSpeakerClip(), std::nullopt, std::string("Ada"), false);
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->name(), "Ada");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->timeline()->speakers().at(ada->index()), ada);

    // The same voice again: its slot is named, so without overwriting nothing changes.
    EXPECT_FALSE(diarizer->enrollSpeaker(GetParam().firstSpeakerClip(), std::nullopt, std::string("Bea"), false));
    EXPECT_EQ(ada->name(), "Ada");
    // With the overwrite flag set, the same voice resolves to the same slot and that speaker
    // object is renamed in place.
    const auto renamed = diarizer->enrollSpeaker(GetParam().firstSpeakerClip(), std::nullopt, std::string("Bea"), true);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed, ada);
    EXPECT_EQ(ada->name(), "Bea");
}

TEST_P(DiarizerContractTest, EnrolmentRefusesNonFiniteSamplesAndLeavesTheStreamAlone) {
    auto diarizer = GetParam().makeInitialized();
    diarizer->process(GetParam().secondSpeakerClip());
    const auto framesBefore = diarizer->numFramesProcessed();
    const bool hadSegments = diarizer->timeline()->hasSegments();
    // Each non-finite variant of the clip must be refused with the family's input error, and after
    // every refusal the frame count and segment state still match what secondSpeakerClip produced.
    for (const auto& c : sonaric::testing::nonFiniteCases(GetParam().firstSpeakerClip())) {
        SCOPED_TRACE(c.name);
        try {
            diarizer->enrollSpeaker(c.samples, std::nullopt, std::string("Ada"), false);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_TRUE(GetParam().isInputError(error)) << error.what();
        }
        EXPECT_EQ(diarizer->numFramesProcessed(), framesBefore);
        EXPECT_EQ(diarizer->timeline()->hasSegments(), hadSegments);
    }
    // After reset a normal enrolment still succeeds, so the refused attempts left the diarizer
    // usable.
    diarizer->reset();
    const auto ada = diarizer->enrollSpeaker(GetParam().firstSpeakerClip(), std::nullopt, std::string("Ada"), false);
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->name(), "Ada");
}

TEST_P(DiarizerContractTest, ProcessCompleteKeepsEnrolledSpeakersOnlyBeforeAnythingWasDiarized) {
    auto diarizer = GetParam().makeInitialized();
    const auto ada = diarizer->enrollSpeaker(GetParam().firstSpeakerClip(), std::nullopt, std::string("Ada"), false);
    ASSERT_TRUE(ada);
    const auto recording = join(GetParam().firstSpeakerClip(), GetParam().secondSpeakerClip());
    // With an enrolled speaker and no segments yet, the returned timeline keeps the enrolled slot
    // and its name.
    auto timeline = diarizer->processComplete(recording);
    ASSERT_TRUE(timeline->speakers().contains(ada->index()));
    EXPECT_EQ(timeline->speakers().at(ada->index())->name(), "Ada");

    // Now the timeline has segments: the same call starts without speakers.
    diarizer->reset();
    diarizer->enrollSpeaker(GetParam().firstSpeakerClip(), std::nullopt, std::string("Ada"), false);
    diarizer->process(GetParam().secondSpeakerClip());
    diarizer->finalizeSession();
    ASSERT_TRUE(diarizer->timeline()->hasSegments());
    timeline = diarizer->processComplete(GetParam().silence(1.0));
    EXPECT_TRUE(timeline->speakers().empty());
}

}  // namespace
}  // namespace diarizertest
