/*
 * Tests the LSEEND streaming pipeline in three layers. First StreamingChunkQueue, which slices
 * floats into chunks that overlap by their contexts. Then LSEENDFeatureProvider, which turns audio
 * into normalised mel windows with warm-up masks and can roll back to a snapshot. Last
 * LSEENDDiarizer, which drives a tiny model into a DiarizerTimeline. The bundle and the model are
 * built once, on first use, by function-local statics, and every test that needs them reuses them.
 * The low and high clips are a 300 Hz and a 3000 Hz tone, each after 0.6 s of silence. The file
 * ends by running the diarizer through the shared contract suite.
 */
#include <gtest/gtest.h>

#include <random>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDDiarizer.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDFeatureProvider.hpp"
#include "tests/Sonaric/Diarization/Streaming/DiarizerContract.hpp"
#include "tests/Sonaric/Diarization/Streaming/LSEENDTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

using namespace sonaric;
namespace fs = std::filesystem;
using lseendtest::concatenate;
using lseendtest::silence;
using lseendtest::tone;

// One tiny bundle for the whole program.
const fs::path& bundle() {
    // Allocated with new and never deleted, so the directory's destructor never runs and the
    // bundle path stays valid for the whole run.
    static sonaric::testing::TemporaryDirectory* directory = new sonaric::testing::TemporaryDirectory();
    static const fs::path path = lseendtest::writeTinyBundle(*directory / "tiny.mlmodelc");
    return path;
}
std::shared_ptr<LSEENDModel> tinyModel() {
    // Built on the first call and returned to every caller after that, so the bundle is loaded
    // only once per process.
    static const auto model = std::make_shared<LSEENDModel>(bundle(), coreml::MLComputeUnits::cpuOnly);
    return model;
}
std::vector<float> lowClip() {
    // The two clips differ only in the tone's frequency. The tests below show the tiny model
    // putting the low one in slot 0 and the high one in slot 1.
    return concatenate({silence(0.6), tone(0.8, 300.0)});
}
std::vector<float> highClip() {
    return concatenate({silence(0.6), tone(0.8, 3000.0)});
}

// ---- Chunk queue ----

TEST(StreamingChunkQueueTest, ChunksOverlapByTheirContexts) {
    // The asserts show how the arguments are used: a chunk of 4 floats, a left context of 2, a
    // right context of 1 and one float per frame. The buffer starts with two zero floats of left
    // context, and a padded chunk is 2 + 4 + 1 = 7 floats.
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.buffer(), (std::vector<float>{0, 0}));
    EXPECT_EQ(queue.paddedChunkFloats(), 7);
    // Four floats plus the two zeros make only 6 of the 7 needed, so no chunk is ready until the
    // fifth float arrives.
    queue.append(std::vector<float>{1, 2, 3, 4});
    EXPECT_EQ(queue.readyChunks(), 0);
    EXPECT_FALSE(queue.popNextChunk());
    queue.append(std::vector<float>{5});
    EXPECT_EQ(queue.readyChunks(), 1);
    ASSERT_TRUE(queue.hasChunk());
    const auto first = queue.popNextChunk();
    EXPECT_EQ(std::vector<float>(first->begin(), first->end()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    // The first pop moved the read head one chunk (4 floats), so the next chunk starts at the
    // value 3. Eight more floats complete two chunks, 3..9 and 7..13.
    queue.append(std::vector<float>{6, 7, 8, 9, 10, 11, 12, 13});
    EXPECT_EQ(queue.readyChunks(), 2);
    // popAllChunks returns the ready chunks as one contiguous span, not as separate windows: 2
    // chunks of 4 floats plus one window's 3 context floats give 11 floats, from 3 to 13.
    const auto all = queue.popAllChunks();
    EXPECT_EQ(std::vector<float>(all->begin(), all->end()), (std::vector<float>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    // The floats still unread, 11, 12 and 13, are the next chunk's left context and its first core
    // float.
    EXPECT_EQ(queue.unreadFloats(), 3);
    EXPECT_FALSE(queue.popAllChunks());
    // Reset restores the zero left context and moves the head back to 0.
    queue.reset();
    EXPECT_EQ(queue.buffer(), (std::vector<float>{0, 0}));
    EXPECT_EQ(queue.head(), 0);
}

TEST(StreamingChunkQueueTest, ReadingKeepsTheBufferBoundedAndTheValuesRight) {
    // Three frames of two floats, with one frame of context on each side, make every chunk (1 + 3
    // + 1) * 2 = 10 floats. Consecutive chunks advance by 3 * 2 = 6 floats.
    StreamingChunkQueue queue(3, 1, 1, 2);  // frames of two floats
    float next = 1.0f;
    float expectedFirst = 0.0f;  // the left context of the first chunk is zero
    for (int round = 0; round < 500; ++round) {
        std::vector<float> values(6);
        for (auto& v : values) v = next++;
        queue.append(values);
        while (auto chunk = queue.popNextChunk()) {
            ASSERT_EQ(chunk->size(), 10u);
            EXPECT_EQ((*chunk)[0], expectedFirst);
            // The next chunk begins one stride (6 floats) later, so its first float is this
            // chunk's float 6. A wrong stride breaks this chain of values.
            expectedFirst = (*chunk)[6];
        }
    }
    // Only a small capacity remains after 500 rounds of 6 floats (3000 in all), so floats that
    // have been read are dropped rather than kept.
    EXPECT_LT(queue.buffer().capacity(), 64u);
}

// ---- Front end ----

class LSEENDFeatureProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { AppLogger::setMirrorsToConsole(false); }
    LSEENDMetadata metadata = lseendtest::tinyMetadata();
};

TEST_F(LSEENDFeatureProviderTest, TheFirstChunkNeedsAWholePaddedWindowOfFrames) {
    LSEENDFeatureProvider provider(metadata);
    // The expected flush length is 80 * 9 + 128 = 848 samples, written as a formula over the tiny
    // metadata. Changing that metadata means changing this number.
    EXPECT_EQ(provider.flushSampleCount(), 80 * (1 + 4 * 2) + 128);
    provider.enqueueAudio(tone(0.2, 300.0), std::nullopt, true);  // one audio chunk, without its right context
    // After the first piece only the zero left-context frame (8 mel floats) is unread, so no
    // window can be emitted yet.
    EXPECT_EQ(provider.takeSnapshot().melQueue.unreadFloats(), 1 * 8);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio(tone(0.2, 300.0), std::nullopt, true);
    EXPECT_EQ(provider.takeSnapshot().melQueue.unreadFloats(), (1 + 20) * 8);  // exactly one window
    // Left context plus 20 frames gives the 21 frames of one window, so exactly one chunk is ready
    // and the emit after it returns nullptr.
    EXPECT_EQ(provider.readyChunks(), 1);
    LSEENDInput* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    const auto features = input->melFeatures()->floatValues();
    for (std::size_t m = 0; m < 8; ++m) EXPECT_EQ(features[m], 0.0f);      // the left context
    for (std::size_t m = 0; m < 8; ++m) EXPECT_EQ(features[8 + m], 0.0f);  // the first frame is its own mean
    // A frame inside the tone must be nonzero after normalisation, so the window is not all zeros.
    EXPECT_NE(features[9 * 8 + 1], 0.0f);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
}

TEST_F(LSEENDFeatureProviderTest, NormalisationIsTheCumulativeMeanIncludingTheCurrentFrame) {
    LSEENDFeatureProvider provider(metadata);
    const auto audio = concatenate({silence(0.3), tone(0.5, 300.0)});
    provider.enqueueAudio(audio, std::nullopt, true);
    const auto snapshot = provider.takeSnapshot();
    // More than two normalised frames are needed so that the running mean is checked beyond the
    // trivial first frame.
    ASSERT_GT(snapshot.cmnCount, 2);
    EXPECT_EQ(snapshot.melQueue.unreadFloats(), (1 + snapshot.cmnCount) * 8);

    // Undo the normalisation with a running mean and compare with the raw log10-mel frames.
    AudioMelSpectrogram mel(8000, 8, 256, 80, 160, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
    std::vector<float> padded(128, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    const auto raw = mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    std::vector<float> mean(8, 0.0f);
    const auto& normalised = snapshot.melQueue.buffer();
    for (std::int64_t t = 0; t < snapshot.cmnCount; ++t) {
        for (std::size_t m = 0; m < 8; ++m) {
            // Multiplying by log10Scale = 1 / ln 10 turns the natural-log mel into log10.
            const float value = raw.mel[static_cast<std::size_t>(t) * 8 + m] * LSEENDFeatureProvider::log10Scale;
            // The running mean after frame t covers frames 0..t. For example, values 2 and then 4
            // give means 2 and then 3, so the second normalised value is 4 - 3 = 1.
            mean[m] += (value - mean[m]) / static_cast<float>(t + 1);
            // The check is exact equality, with no tolerance, so the provider must do the same
            // float operations in the same order.
            ASSERT_EQ(normalised[static_cast<std::size_t>(1 + t) * 8 + m], value - mean[m]) << t << " " << m;
        }
    }
    // The provider's stored mean must match, so that later audio continues the same running
    // average.
    EXPECT_EQ(snapshot.cmnMean, mean);
    EXPECT_EQ(LSEENDFeatureProvider::log10Scale, 1.0f / std::log(10.0f));
}

TEST_F(LSEENDFeatureProviderTest, DrainingLeavesOnlyTheAudioContextUnread) {
    LSEENDFeatureProvider provider(metadata);
    provider.enqueueAudio(tone(0.37, 300.0), std::nullopt, false);
    provider.drainRightContextWithSilence(true);
    const auto snapshot = provider.takeSnapshot();
    // After draining, 256 - 80 = 176 samples stay unread in the audio queue.
    EXPECT_EQ(snapshot.audioQueue.unreadFloats(), 256 - 80);
    // Every sample became frames: 128 lead-in + audio + flush, in whole chunks of 20 frames.
    EXPECT_EQ(snapshot.cmnCount % 20, 0);
    // 0.37 s at 8000 Hz is 2960 samples. The frames, counted at 80 samples each, must cover the
    // audio plus the flush.
    EXPECT_GE(snapshot.cmnCount * 80, 2960 + provider.flushSampleCount());
}

TEST_F(LSEENDFeatureProviderTest, WarmupMasksTheFirstConvDelayFrames) {
    LSEENDFeatureProvider provider(metadata);
    provider.enqueueAudio(silence(1.0), std::nullopt, true);
    LSEENDInput* first = provider.emitNextChunk();
    ASSERT_NE(first, nullptr);
    // The first chunk of a stream has 4 warm-up frames, so its decoder mask is zero on those and
    // one elsewhere.
    EXPECT_EQ(first->warmupFrames, 4);
    EXPECT_EQ(first->decoderMask()->floatValues(), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    LSEENDInput* second = provider.emitNextChunk();
    // The provider reuses a single LSEENDInput, so a pointer from an earlier emit now shows the
    // newer chunk's contents.
    ASSERT_EQ(second, first);
    EXPECT_EQ(second->warmupFrames, 0);
    EXPECT_EQ(second->decoderMask()->floatValues(), std::vector<float>(10, 1.0f));

    // After a reset the next stream gets its warm-up frames again.
    provider.reset();
    provider.enqueueAudio(silence(1.0), std::nullopt, true);
    EXPECT_EQ(provider.emitNextChunk()->warmupFrames, 4);
}

TEST_F(LSEENDFeatureProviderTest, RollbackRestoresTheStreamWithOrWithoutTheState) {
    const auto model = tinyModel();
    LSEENDFeatureProvider provider(metadata);
    provider.enqueueAudio(lowClip(), std::nullopt, true);
    auto snapshot = provider.takeSnapshot();
    // Prediction advances the state held by the input, so the result for a later chunk depends on
    // whether that state was rolled back.
    const auto atSnapshot = model->predict(*provider.emitNextChunk());

    // Rollback with false restores both the queues and the state saved in the snapshot, so the
    // same chunk gives identical probabilities.
    provider.rollback(std::move(snapshot), false);
    auto again = provider.takeSnapshot();
    EXPECT_EQ(model->predict(*provider.emitNextChunk()), atSnapshot);

    provider.rollback(std::move(again), true);  // queues back, state kept: the state term differs
    const auto kept = model->predict(*provider.emitNextChunk());
    ASSERT_EQ(kept.size(), atSnapshot.size());
    EXPECT_NE(kept, atSnapshot);

    // A snapshot of another geometry is refused, by rollback and by construction alike.
    auto wider = metadata;
    // Sixteen mel bands instead of 8 produce a snapshot whose sizes do not fit this provider.
    wider.nMels = 16;
    LSEENDFeatureProvider other(wider);
    EXPECT_THROW(provider.rollback(other.takeSnapshot(), false), LSEENDError);
    EXPECT_THROW(LSEENDFeatureProvider(metadata, other.takeSnapshot()), LSEENDError);
    // The refused rollback left the provider as it was, so its ready chunk is still there.
    EXPECT_NE(provider.emitNextChunk(), nullptr);
}

TEST_F(LSEENDFeatureProviderTest, TheModelRateOrNoRateAppendsTheSamplesUnchanged) {
    LSEENDFeatureProvider plain(metadata);
    LSEENDFeatureProvider stated(metadata);
    LSEENDFeatureProvider resampled(metadata);
    const auto audio = lowClip();
    plain.enqueueAudio(audio, std::nullopt, false);
    // Stating the model's own 8000 Hz rate is treated like stating no rate: nothing is resampled
    // and the buffers are identical.
    stated.enqueueAudio(audio, 8000.0, false);
    resampled.enqueueAudio(tone(1.0, 300.0, 16000.0), 16000.0, false);
    EXPECT_EQ(plain.takeSnapshot().audioQueue.buffer(), stated.takeSnapshot().audioQueue.buffer());
    // One second at 16000 Hz resamples to about 8000 samples, on top of the 128-sample lead-in,
    // within 2 samples for rounding.
    EXPECT_NEAR(static_cast<double>(resampled.takeSnapshot().audioQueue.unreadFloats()), 128 + 8000, 2);
    // A negative rate throws, and the next check shows that nothing was appended.
    EXPECT_ANY_THROW(plain.enqueueAudio(audio, -5.0, false));
    EXPECT_EQ(plain.takeSnapshot().audioQueue.buffer(), stated.takeSnapshot().audioQueue.buffer());
}

// ---- Diarizer ----

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { AppLogger::setMirrorsToConsole(false); }
    // Each call wraps the shared model in a new diarizer, so tests share no stream state.
    static std::unique_ptr<LSEENDDiarizer> loaded() {
        return std::make_unique<LSEENDDiarizer>(tinyModel(), std::nullopt);
    }
    static std::vector<DiarizerSegment> finalizedSegments(const DiarizerTimeline& timeline, std::int64_t slot) {
        const auto speakers = timeline.speakers();
        const auto found = speakers.find(slot);
        // A slot with no speaker gives an empty list instead of failing the lookup.
        return found == speakers.end() ? std::vector<DiarizerSegment>{} : found->second->finalizedSegments();
    }
    // The conversation's turns: slot 0 from 0.6 to 1.4 s, slot 1 from 2.0 to 2.8 s.
    static void expectConversationTurns(const DiarizerTimeline& timeline) {
        const auto low = finalizedSegments(timeline, 0);
        const auto high = finalizedSegments(timeline, 1);
        ASSERT_EQ(low.size(), 1u);
        ASSERT_EQ(high.size(), 1u);
        EXPECT_NEAR(low[0].startTime(), 0.6, 0.06);
        EXPECT_NEAR(low[0].endTime(), 1.4, 0.06);
        EXPECT_NEAR(high[0].startTime(), 2.0, 0.06);
        EXPECT_NEAR(high[0].endTime(), 2.8, 0.06);
        // The 0.06 s tolerance is three 0.02 s model frames.
        EXPECT_GT(low[0].activity, 0.9f);
    }
};

TEST_F(LSEENDDiarizerTest, InstallingAModelSetsTheTimelineAndRates) {
    // The timeline is set to 7 speakers and a 0.7 onset before any model is installed, to show
    // which of these values the model replaces.
    auto config = DiarizerTimelineConfig::defaultConfig(7, 0.5f);
    config.onsetThreshold = 0.7f;
    LSEENDDiarizer diarizer(config);
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.targetSampleRate());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 7);
    // Empty audio is accepted even without a model; only non-empty audio throws notInitialized.
    diarizer.addAudio(std::vector<float>{});
    try {
        diarizer.addAudio(std::vector<float>{0.1f});
        ADD_FAILURE() << "accepted audio without a model";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error, LSEENDError::notInitialized());
    }
    EXPECT_THROW(diarizer.finalizeSession(), LSEENDError);
    EXPECT_THROW(diarizer.enrollSpeaker(lowClip(), std::nullopt, std::nullopt, false), LSEENDError);

    // Installing the model takes the speaker count (2) and the frame duration (0.02 s) from the
    // model and keeps the configured onset threshold.
    diarizer.initialize(tinyModel());
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    EXPECT_EQ(diarizer.numSpeakers(), 2);
    // The rate is computed from the float 0.02, hence the cast, so the comparison can be exact.
    EXPECT_EQ(diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.02f));
    const auto& timelineConfig = diarizer.timeline()->config();
    EXPECT_EQ(timelineConfig.numSpeakers, 2);
    EXPECT_EQ(timelineConfig.frameDurationSeconds, 0.02f);
    EXPECT_EQ(timelineConfig.onsetThreshold, 0.7f);

    // Cleanup drops the model and the frame rate but leaves the timeline untouched.
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.modelFrameHz());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 2);  // the timeline is left as it was
}

TEST_F(LSEENDDiarizerTest, TheFirstChunkOfAStreamLosesItsWarmupFrames) {
    auto diarizer = loaded();
    // 0.4 s at 8000 Hz is 3200 samples.
    const auto audio = silence(0.4);  // one audio chunk with its context: one model chunk
    auto first = diarizer->process(audio);
    ASSERT_TRUE(first);
    // The first chunk feeds 10 frames to the model, and dropping 4 warm-up frames leaves 6
    // finalized.
    EXPECT_EQ(first->chunkResult.finalizedFrameCount(), 6);
    EXPECT_EQ(diarizer->framesFedToModel(), 10);
    auto second = diarizer->process(silence(0.2));
    ASSERT_TRUE(second);
    // The second chunk has no warm-up, so all 10 of its frames finalize, continuing from frame 6
    // for 16 in all.
    EXPECT_EQ(second->chunkResult.finalizedFrameCount(), 10);
    EXPECT_EQ(second->chunkResult.startFrame(), 6);
    EXPECT_EQ(diarizer->numFramesProcessed(), 16);
    // With no new audio and no ready chunk, process returns nothing.
    EXPECT_FALSE(diarizer->process());

    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // After a reset the first chunk loses its warm-up frames again.
    EXPECT_EQ(diarizer->process(audio)->chunkResult.finalizedFrameCount(), 6);
}

TEST_F(LSEENDDiarizerTest, SpeakersAreFoundWhereTheyTalk) {
    auto diarizer = loaded();
    const auto timeline = diarizer->processComplete(lseendtest::conversation());
    expectConversationTurns(*timeline);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    // The flush pushed the audio through the model's delay: frames up to the last chunk boundary.
    EXPECT_EQ(timeline->numFinalizedFrames(), 18 * 10 - 4);
}

TEST_F(LSEENDDiarizerTest, StreamingInRandomPiecesEqualsTheWholeRecording) {
    const auto audio = lseendtest::conversation();
    auto whole = loaded();
    // The reference is the whole recording processed and finalized in one call.
    const auto expected = whole->processComplete(audio)->finalizedPredictions();

    auto streamed = loaded();
    std::mt19937 random(7);
    std::size_t at = 0;
    while (at < audio.size()) {
        // The fixed seed 7 gives piece sizes from 1 to 900 samples, so the run repeats exactly and
        // pieces fall both inside and across chunk boundaries.
        const std::size_t size = std::min<std::size_t>(audio.size() - at, random() % 900 + 1);
        streamed->process(std::span(audio).subspan(at, size));
        at += size;
    }
    streamed->finalizeSession();
    // Exact equality means that splitting the input differently must not change any prediction.
    EXPECT_EQ(streamed->timeline()->finalizedPredictions(), expected);
}

TEST_F(LSEENDDiarizerTest, ProgressCountsChunksUpToTheTotal) {
    auto diarizer = loaded();
    std::vector<std::array<std::int64_t, 3>> reports;
    diarizer->processComplete(lseendtest::conversation(), std::nullopt, std::nullopt, true,
                              [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                  reports.push_back({done, total, chunks});
                              });
    ASSERT_GE(reports.size(), 10u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Each report follows one chunk: done grows by 1600 per chunk and the third value counts
        // the chunks.
        EXPECT_EQ(reports[i][0], static_cast<std::int64_t>(i + 1) * 1600);
        EXPECT_EQ(reports[i][2], static_cast<std::int64_t>(i + 1));
    }
    // The last report reaches the stated total.
    EXPECT_EQ(reports.back()[0], reports.back()[1]);
}

TEST_F(LSEENDDiarizerTest, ProcessCompleteReadsFilesAtAnyRate) {
    sonaric::testing::TemporaryDirectory directory;
    // A 44.1 kHz float WAV must be brought to the model rate before diarizing, and the turns must
    // still fall at the same times.
    sonaric::testing::writeWav(directory / "talk.wav", lseendtest::conversation(44100.0), 1, 44100,
                               sonaric::testing::WavSampleType::float32);
    auto diarizer = loaded();
    const auto timeline = diarizer->processComplete(directory / "talk.wav");
    expectConversationTurns(*timeline);

    EXPECT_ANY_THROW(diarizer->processComplete(directory / "missing.wav"));
    // The missing file fails only after the diarizer was reset, so its frame count is already
    // zero.
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);  // the resets came first
}

TEST_F(LSEENDDiarizerTest, ProcessCompleteWithoutFinalizingLeavesTheStreamOpen) {
    auto diarizer = loaded();
    const auto timeline = diarizer->processComplete(lseendtest::conversation(), std::nullopt, std::nullopt, false);
    const auto frames = timeline->numFinalizedFrames();
    EXPECT_GT(frames, 0);
    // A finalized run reaches 176 frames; without the flush, fewer are finalized.
    EXPECT_LT(frames, 176);  // the audio short of a chunk and the model's delay wait for more
    // Finalizing afterwards pushes the remaining audio through and completes the same 176 frames.
    EXPECT_TRUE(diarizer->finalizeSession());
    EXPECT_EQ(timeline->numFinalizedFrames(), 176);
}

TEST_F(LSEENDDiarizerTest, EnrolmentStartsANewStreamThatKeepsTheVoice) {
    auto diarizer = loaded();
    diarizer->process(highClip());
    // Enrolment starts a new stream: the timeline, the segments and both frame counters are
    // cleared, but the enrolled speaker is kept.
    const auto ada = diarizer->enrollSpeaker(lowClip(), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(ada);
    EXPECT_FALSE(ada->name());
    EXPECT_EQ(ada->index(), 0);  // the low voice's slot: slot 1 already had a speaker
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_TRUE(diarizer->timeline()->finalizedPredictions().empty());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->framesFedToModel(), 0);
    // Two chunks (the front end kept the flushed context): the first loses its warm-up frames again.
    EXPECT_EQ(diarizer->process(silence(0.4))->chunkResult.finalizedFrameCount(), 2 * 10 - 4);
    EXPECT_EQ(diarizer->framesFedToModel(), 20);

    // Enrolling without a name when the voice's slot is taken still succeeds.
    const auto again = diarizer->enrollSpeaker(lowClip(), std::nullopt, std::nullopt, false);
    // Enrolling the same voice again returns a speaker equal to the first.
    EXPECT_EQ(again, ada);
}

TEST_F(LSEENDDiarizerTest, EnrolmentWithoutAResultOrWithAFailureLeavesEverythingAsBefore) {
    const auto start = lseendtest::conversation();
    // Both diarizers see the same 9000-sample head before the enrolment attempts, then the same
    // tail.
    const auto head = std::span(start).first(9000);
    const auto tail = std::span(start).subspan(9000);
    auto fresh = loaded();
    auto control = loaded();
    for (auto* d : {fresh.get(), control.get()}) d->process(head);
    // Silence: no speech, nothing returned. A failing resample: the error is passed on.
    EXPECT_FALSE(fresh->enrollSpeaker(silence(1.0), std::nullopt, std::string("Nobody"), false));
    EXPECT_ANY_THROW(fresh->enrollSpeaker(lowClip(), -1.0, std::string("Broken"), false));
    // Neither the empty result nor the thrown error fed frames to the model. The identical tail
    // results below show the stream state was left as before.
    EXPECT_EQ(fresh->framesFedToModel(), control->framesFedToModel());
    const auto a = fresh->process(tail);
    const auto b = control->process(tail);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->chunkResult, b->chunkResult);
    fresh->finalizeSession();
    control->finalizeSession();
    EXPECT_EQ(fresh->timeline()->finalizedPredictions(), control->timeline()->finalizedPredictions());
    EXPECT_TRUE(fresh->timeline()->speakers().size() == control->timeline()->speakers().size());
}

TEST_F(LSEENDDiarizerTest, NamedEnrolmentDoesNotTakeANamedSlotUnlessAsked) {
    auto diarizer = loaded();
    ASSERT_TRUE(diarizer->enrollSpeaker(lowClip(), std::nullopt, std::string("Ada"), false));
    const auto before = diarizer->timeline()->takeSnapshot();
    // The same voice maps to slot 0, which is already named Ada. With the last argument false,
    // enrolling it under another name is refused and the timeline stays as it was.
    EXPECT_FALSE(diarizer->enrollSpeaker(lowClip(), std::nullopt, std::string("Bea"), false));
    const auto after = diarizer->timeline()->takeSnapshot();
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.speakers.size(), 1u);
    EXPECT_EQ(after.speakers.at(0).name, "Ada");
    // A different voice goes to the free slot 1.
    const auto bea = diarizer->enrollSpeaker(highClip(), std::nullopt, std::string("Bea"), false);
    ASSERT_TRUE(bea);
    EXPECT_EQ(bea->index(), 1);
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
}

TEST_F(LSEENDDiarizerTest, ProcessCompleteDecidesWhichSpeakersStay) {
    auto diarizer = loaded();
    diarizer->enrollSpeaker(lowClip(), std::nullopt, std::string("Ada"), false);
    // With the third argument false, enrolled speakers are dropped, so silence leaves none.
    EXPECT_EQ(diarizer->processComplete(silence(1.0), std::nullopt, false)->speakers().size(), 0u);
    diarizer->enrollSpeaker(lowClip(), std::nullopt, std::string("Ada"), false);
    diarizer->process(highClip());
    diarizer->finalizeSession();
    ASSERT_TRUE(diarizer->timeline()->hasSegments());
    // With true, both speakers stay (the enrolled Ada and the one found in the high clip), but
    // their segments are cleared.
    const auto kept = diarizer->processComplete(silence(1.0), std::nullopt, true);
    ASSERT_EQ(kept->speakers().size(), 2u);
    EXPECT_FALSE(kept->hasSegments());
    EXPECT_EQ(kept->speakers().at(0)->name(), "Ada");
}

// ---- The shared contract ----

diarizertest::DiarizerContractSubject lseendSubject() {
    diarizertest::DiarizerContractSubject subject;
    subject.name = "LSEEND";
    // Both factories return LSEEND diarizers as the base Diarizer that the contract tests use; the
    // initialized one shares the tiny model.
    subject.makeInitialized = [] { return std::unique_ptr<Diarizer>(new LSEENDDiarizer(tinyModel(), std::nullopt)); };
    subject.makeUnloaded = [] { return std::unique_ptr<Diarizer>(new LSEENDDiarizer()); };
    subject.firstSpeakerClip = lowClip;
    subject.secondSpeakerClip = highClip;
    subject.silence = [](double seconds) { return silence(seconds); };
    // At 8000 Hz, 1000 samples is 0.125 s, under one 10-frame chunk of 0.2 s.
    subject.lessThanOneChunk = 1000;
    // An error counts as an input error only if it is an invalidInputSize LSEENDError whose
    // message reports a non-finite enrolment sample.
    subject.isInputError = [](const std::exception& error) {
        const auto* lseend = dynamic_cast<const LSEENDError*>(&error);
        return lseend && lseend->errorCase() == LSEENDError::Case::invalidInputSize &&
               lseend->message().find("Enrolment audio has a non-finite sample") != std::string::npos;
    };
    return subject;
}

using diarizertest::DiarizerContractTest;
// The instance is named after its subject, so the test names read LSEEND.
INSTANTIATE_TEST_SUITE_P(LSEEND, DiarizerContractTest, ::testing::Values(lseendSubject()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
