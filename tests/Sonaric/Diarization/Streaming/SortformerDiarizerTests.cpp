/*
 * Tests SortformerDiarizer against a scripted streaming model from the test support, whose band
 * rule puts the 400 Hz tone in slot 0 and the 4000 Hz tone in slot 1, as the enrolment tests show,
 * so every expectation can be traced back to synthetic audio. The fixture builds diarizers and
 * keeps the run log of the most recently built scripted model, which lets tests count model calls
 * and read each chunk's length and cache sizes. The tests compare streaming with whole-recording
 * passes and check chunk geometry, finalization, refusals and their log lines, threading,
 * cancellation and speaker enrolment. The file ends by running the shared Diarizer contract suite
 * with Sortformer clips.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Diarization/Streaming/SortformerDiarizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerFeatureLoader.hpp"
#include "tests/Sonaric/Diarization/Streaming/DiarizerContract.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerDiarizerTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
namespace st = sortformertest;

namespace {

// Four slots, as the frame rate test asserts; it turns flat per-slot probability vectors into
// frame counts, so 7 tentative frames give 28 values.
constexpr std::int64_t kSpeakers = SortformerConfig::numSpeakers;

// Samples whose mel frame count is `frames`: a centred spectrogram of n samples has (n + 112) / 160 + 1.
std::size_t samplesForMelFrames(std::int64_t frames) {
    // Inverts that formula: 1000 frames give 999 x 160 - 112 = 159728 samples, and (159728 + 112)
    // / 160 + 1 = 1000. frames must be at least 1, since a negative product wraps in the cast to
    // size_t.
    return static_cast<std::size_t>((frames - 1) * 160 - 112);
}

// Low tone, high tone, both, silence, low tone again: every slot of the band rule comes and goes.
std::vector<float> conversation(double seconds) {
    // Truncates seconds x 16000, so 7.3 s gives 116800 samples.
    const auto length = static_cast<std::size_t>(seconds * 16000);
    const auto low = sonaric::testing::sines(length, 16000, {400.0}, 0.5f);
    const auto high = sonaric::testing::sines(length, 16000, {4000.0}, 0.5f);
    std::vector<float> samples(length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
        // t is the position as a fraction of the clip, so the pattern scales with length: for 7.3
        // s, low alone runs to 2.19 s, high alone to 4.015 s, both to 5.11 s, silence to 6.205 s,
        // then low again to the end.
        const double t = static_cast<double>(i) / 16000.0 / seconds;
        const bool lowOn = t < 0.3 || (t >= 0.55 && t < 0.7) || t >= 0.85;
        const bool highOn = t >= 0.3 && t < 0.7;
        // Each gate cuts a window out of a tone generated for the full length, so a band that
        // returns keeps the phase of its sine instead of restarting it.
        samples[i] = (lowOn ? low[i] : 0.0f) + (highOn ? high[i] : 0.0f);
    }
    return samples;
}

std::vector<float> lowTone(std::size_t length) {
    return sonaric::testing::sines(length, 16000, {400.0}, 0.5f);
}

// Returns the captured messages of one category, and of one log type when given, in capture order.
std::vector<std::string> messages(const platform::logging::CaptureSink& sink, const std::string& category,
                                  std::optional<platform::logging::LogType> type = std::nullopt) {
    std::vector<std::string> result;
    for (const auto& record : sink.records())
        if (record.category == category && (!type || record.type == *type)) result.push_back(record.message);
    return result;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Defaulted equality lets whole segment lists be compared with EXPECT_EQ.
struct Segment {
    std::int64_t slot;
    std::int64_t start;
    std::int64_t end;
    bool operator==(const Segment&) const = default;
};

// Flattens each speaker's finalized segments into (slot, start, end) rows in the order speakers()
// iterates, so two timelines compare equal only if slots and frame bounds match in that order.
std::vector<Segment> finalizedSegments(const DiarizerTimeline& timeline) {
    std::vector<Segment> result;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const auto& segment : speaker->finalizedSegments())
            result.push_back({slot, segment.startFrame, segment.endFrame});
    return result;
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    // Keeps test output off the console and lets records down to debug level be emitted, which the
    // tests reading info records rely on.
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
    }

    // fastV2_1 is the geometry the counts below assume: a first chunk of 104 mel frames, and later
    // chunks of 112 with 8 frames of left context and 56 of look-ahead.
    SortformerConfig config = SortformerConfig::fastV2_1();

    // A diarizer with a scripted model of the band rule (or `predictor`).
    std::unique_ptr<SortformerDiarizer> makeDiarizer(st::Predictor predictor = st::bandRule,
                                                     std::optional<std::int32_t> reportedLength = std::nullopt) {
        // Each call replaces runs, so once a test has made a second diarizer, runs logs only that
        // diarizer's model calls.
        auto scripted = st::makeScriptedStreamingModel(config, std::move(predictor), reportedLength);
        runs = scripted.runs;
        auto diarizer = std::make_unique<SortformerDiarizer>(config);
        diarizer->initialize(SortformerModels(config, scripted.model, 0.0));
        return diarizer;
    }

    // Shared with the scripted model, which appends one entry per model run.
    std::shared_ptr<std::vector<st::ScriptedRun>> runs;
};

}  // namespace

// ---- Streaming

TEST_F(SortformerDiarizerTest, StreamingInRandomPiecesThenFinalizingEqualsTheWholeRecordingPass) {
    const auto audio = conversation(7.3);
    auto streaming = makeDiarizer();
    // A fixed seed keeps the piece sizes reproducible, and sizes from 1 to 4000 cut chunk
    // boundaries at arbitrary samples, single samples included.
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> size(1, 4000);
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min(size(random), audio.size() - at);
        streaming->process(std::span<const float>(audio).subspan(at, n));
        at += n;
    }
    // Finalizing flushes the remaining look-ahead; the whole-recording pass does the same because
    // its last argument asks it to finalize.
    const auto last = streaming->finalizeSession();
    ASSERT_TRUE(last.has_value());

    auto whole = makeDiarizer();
    const auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true);

    const auto streamed = streaming->timeline()->finalizedPredictions();
    EXPECT_EQ(streamed.size(), timeline->finalizedPredictions().size());
    EXPECT_EQ(streamed, timeline->finalizedPredictions());
    EXPECT_TRUE(streaming->timeline()->tentativePredictions().empty());
    EXPECT_TRUE(timeline->tentativePredictions().empty());
    EXPECT_EQ(streaming->numFramesProcessed(), whole->numFramesProcessed());
    // Each frame carries one probability per slot, so the flat vector's size divided by four is
    // the frame count.
    EXPECT_EQ(streaming->numFramesProcessed(), static_cast<std::int64_t>(streamed.size()) / kSpeakers);
    EXPECT_EQ(finalizedSegments(*streaming->timeline()), finalizedSegments(*timeline));
    // Both slots of the band rule spoke.
    EXPECT_EQ(timeline->speakers().size(), 2u);
}

TEST_F(SortformerDiarizerTest, NoChunkRunsBefore104MelFramesThenSixFramesAreFinalAndSevenTentative) {
    auto diarizer = makeDiarizer();
    EXPECT_FALSE(diarizer->process().has_value());  // no audio yet
    const auto audio = lowTone(30000);
    // 103 frames need 200 + 102 x 160 samples; the 104th needs 160 more.
    const std::size_t before = 200 + 103 * 160 - 1;
    // 16679 samples is one short of the 104th frame, so no chunk can run and the model is never
    // called.
    EXPECT_FALSE(diarizer->process(std::span<const float>(audio).first(before)).has_value());
    EXPECT_TRUE(runs->empty());
    const auto update = diarizer->process(std::span<const float>(audio).subspan(before, 1));
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().chunkLength, 104);  // no left context yet
    EXPECT_EQ(update->chunkResult.startFrame(), 0);
    // The first chunk's 48 core mel frames yield 6 final output frames and its 56 look-ahead
    // frames yield 7 tentative ones, eight mel frames per output frame.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount(), 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount(), 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);

    // The next chunk needs 48 more mel frames and has its left context.
    diarizer->process(std::span<const float>(audio).subspan(before + 1, 48 * 160));
    // 48 x 160 samples add exactly one core's worth of mel frames, and the second chunk is 8 left
    // + 48 core + 56 look-ahead = 112, which moves the finalized count from 6 to 12.
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[1].chunkLength, 112);
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);
}

TEST_F(SortformerDiarizerTest, TheFrameRateIsThatOfTheSinglePrecisionFrameDuration) {
    SortformerDiarizer diarizer(config);
    // 0.08f is slightly below 0.08, so its reciprocal in double is slightly above 12.5; the rate
    // must come from the float, not from the decimal.
    EXPECT_EQ(diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.08f));
    EXPECT_GT(*diarizer.modelFrameHz(), 12.5);
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    // No models are loaded yet.
    EXPECT_FALSE(diarizer.isAvailable());
}

TEST_F(SortformerDiarizerTest, WithoutModelsProcessingRefusesWhateverAudioWasAdded) {
    SortformerDiarizer diarizer(config);
    // addAudio is outside the checks, so buffering audio without models does not throw; only the
    // calls that run the model refuse.
    diarizer.addAudio(lowTone(32000));
    // Fails the test if the call returns, and otherwise checks both the error case and its exact
    // text.
    const auto expectNotInitialized = [](const auto& call) {
        try {
            call();
            FAIL() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::notInitialized);
            EXPECT_STREQ(error.what(), "Sortformer diarizer not initialized. Call initialize() first.");
        }
    };
    expectNotInitialized([&] { diarizer.process(); });
    expectNotInitialized([&] { diarizer.process(lowTone(160)); });
    expectNotInitialized([&] { diarizer.finalizeSession(); });
    expectNotInitialized([&] { diarizer.processComplete(lowTone(32000)); });
    expectNotInitialized([&] { diarizer.enrollSpeaker(lowTone(32000), std::nullopt, "Ada", false); });

    // After cleanup the models are gone, so a diarizer that was working gives the same
    // not-initialized error.
    auto loaded = makeDiarizer();
    loaded->cleanup();
    EXPECT_FALSE(loaded->isAvailable());
    expectNotInitialized([&] { loaded->process(lowTone(32000)); });
}

TEST_F(SortformerDiarizerTest, FinalizingWithoutANewChunkTurnsTheTentativeFramesIntoFinalOnes) {
    auto diarizer = makeDiarizer();
    // 104 mel frames run one chunk; the flush brings the total to 105, short of the next chunk.
    const auto update = diarizer->process(lowTone(200 + 103 * 160));
    ASSERT_TRUE(update.has_value());
    const auto tentative = update->chunkResult.tentativePredictions();
    // 7 tentative frames times 4 slots.
    ASSERT_EQ(tentative.size(), 7u * kSpeakers);

    const auto last = diarizer->finalizeSession();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(runs->size(), 1u);
    // The flush promotes exactly the earlier tentative probabilities without another model run,
    // starting where the 6 final frames ended: 6 + 7 = 13.
    EXPECT_EQ(last->chunkResult.finalizedPredictions(), tentative);
    EXPECT_EQ(last->chunkResult.startFrame(), 6);
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
    EXPECT_TRUE(diarizer->timeline()->tentativePredictions().empty());
    // A second finalize has nothing left and returns no update.
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
}

TEST_F(SortformerDiarizerTest, AudioAfterFinalizingIsDroppedWithOneWarningUntilAReset) {
    platform::logging::CaptureSink sink;
    auto diarizer = makeDiarizer();
    diarizer->process(lowTone(24000));
    diarizer->finalizeSession();
    const auto frames = diarizer->timeline()->numFinalizedFrames();
    const auto runCount = runs->size();

    diarizer->addAudio(lowTone(32000));
    EXPECT_FALSE(diarizer->process(lowTone(32000)).has_value());
    EXPECT_FALSE(diarizer->process().has_value());
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), frames);
    EXPECT_EQ(runs->size(), runCount);
    // The message is logged at error level and appears once, although four calls after finalizing
    // bring or ask for audio.
    const auto warnings = messages(sink, "SortformerDiarizerPipeline", platform::logging::LogType::error);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Audio added after finalizeSession is ignored; call reset() to start a new session"),
              1);

    // reset clears frames and speakers and opens a new session, so the same audio yields an update
    // again.
    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    EXPECT_TRUE(diarizer->process(lowTone(24000)).has_value());
}

TEST_F(SortformerDiarizerTest, TheTimelineIsOneObjectResetInPlaceWithTheCallersSettingsAndFourSlots) {
    // The caller asks for 2 speakers and an onset of 0.7; the diarizer keeps the threshold but
    // uses four slots.
    DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    timelineConfig.onsetThreshold = 0.7f;
    SortformerDiarizer diarizer(config, timelineConfig);
    const auto timeline = diarizer.timeline();
    EXPECT_EQ(timeline->config().numSpeakers, 4);
    EXPECT_EQ(timeline->config().onsetThreshold, 0.7f);
    auto scripted = st::makeScriptedStreamingModel(config);
    diarizer.initialize(SortformerModels(config, scripted.model, 0.0));
    diarizer.reset();
    diarizer.cleanup();
    // initialize, reset and cleanup keep the same timeline object, so a pointer taken early goes
    // on seeing the diarizer's state.
    EXPECT_EQ(diarizer.timeline(), timeline);
}

TEST_F(SortformerDiarizerTest, AModelOfAnotherGeometryIsUsedAndTheMismatchLoggedOncePerInitialize) {
    platform::logging::CaptureSink sink;
    // The metadata reports fifo_len 188 where the diarizer's config has 40, per the message below;
    // the other keys match it.
    coreml::MLModelMetadata metadata;
    metadata.creatorDefined = {{"chunk_len", "6"},
                               {"chunk_left_context", "1"},
                               {"chunk_right_context", "7"},
                               {"fifo_len", "188"},
                               {"spkcache_len", "188"}};
    auto model = st::makeScriptedStreamingModel(config, st::bandRule, std::nullopt, metadata).model;
    SortformerDiarizer diarizer(config);
    diarizer.initialize(SortformerModels(config, model, 0.0));
    const std::string expected =
        "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect and "
        "much slower diarization. diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs "
        "model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=188, spkcacheLen=188). Construct SortformerDiarizer with "
        "the SortformerConfig matching the model variant.";
    auto errors = messages(sink, "SortformerDiarizerPipeline", platform::logging::LogType::error);
    // initialize logs the mismatch as exactly one error record.
    EXPECT_EQ(errors, std::vector<std::string>{expected});
    EXPECT_TRUE(diarizer.isAvailable());
    // Processing still goes ahead with the mismatched model, and the count below shows it logs
    // nothing further.
    EXPECT_TRUE(diarizer.process(lowTone(24000)).has_value());
    EXPECT_EQ(messages(sink, "SortformerDiarizerPipeline", platform::logging::LogType::error).size(), 1u);
}

TEST_F(SortformerDiarizerTest, AConfigurationEditedPastItsLimitsIsRefusedWhenProcessingStarts) {
    struct Row {
        const char* name;
        std::function<void(SortformerConfig&)> edit;
    };
    // Each row breaks one limit of the config and runs on its own under SCOPED_TRACE.
    const std::vector<Row> rows = {
        {"chunkLen 0", [](SortformerConfig& c) { c.chunkLen = 0; }},
        {"negative right context", [](SortformerConfig& c) { c.chunkRightContext = -1; }},
        {"cache without room for every speaker", [](SortformerConfig& c) { c.spkcacheLen = 10; }},
        {"update period beyond FIFO and chunk", [](SortformerConfig& c) { c.spkcacheUpdatePeriod = 1000; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SortformerConfig edited = SortformerConfig::fastV2_1();
        row.edit(edited);
        // The model is built from the unedited config, so only the diarizer's copy is out of
        // range.
        auto scripted = st::makeScriptedStreamingModel(SortformerConfig::fastV2_1());
        SortformerDiarizer diarizer(edited);
        // initialize accepts the edited config; the refusal comes only when processing starts.
        diarizer.initialize(SortformerModels(SortformerConfig::fastV2_1(), scripted.model, 0.0));
        const auto expectRefused = [](const auto& call) {
            try {
                call();
                FAIL() << "no error";
            } catch (const SortformerError& error) {
                EXPECT_EQ(error.errorCase(), SortformerError::Case::configurationError);
            }
        };
        expectRefused([&] { diarizer.process(lowTone(32000)); });
        expectRefused([&] { diarizer.finalizeSession(); });
        expectRefused([&] { diarizer.processComplete(lowTone(32000)); });
        expectRefused([&] { diarizer.enrollSpeaker(lowTone(32000), std::nullopt, "Ada", false); });
        // The feature loader checks the same limits when it is constructed.
        expectRefused([&] { SortformerFeatureLoader(edited, lowTone(32000)); });
        // Every refusal comes before any model run.
        EXPECT_TRUE(scripted.runs->empty());
    }
}

TEST_F(SortformerDiarizerTest, TheModelsChunkLengthIsTrustedOnlyAsFarAsItsEmbeddingsGo) {
    // Far more frames than the output holds: the embeddings stop where the output does.
    auto tooLong = makeDiarizer(st::bandRule, 1 << 30);
    ASSERT_TRUE(tooLong->process(lowTone(24000)).has_value());
    // All 14 embedding frames of the first chunk count as valid: 7 of them beyond the look-ahead are core.
    EXPECT_EQ(tooLong->state().fifoLength, 7);

    // A negative length keeps no embeddings: the update refuses the chunk instead of reading garbage.
    auto negative = makeDiarizer(st::bandRule, -5);
    // The error is expected from process itself, so the refusal must happen before any frames are
    // counted.
    try {
        negative->process(lowTone(24000));
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::insufficientChunkLength);
    }
}

TEST_F(SortformerDiarizerTest, CallsFromSeveralThreadsRunOneAfterAnother) {
    // Two producers push the same tone while a reader polls the timeline; with every operation under
    // the diarizer's lock the stream ends exactly as one producer pushing all of it would end it.
    constexpr std::size_t pieces = 150;
    // 320 samples each; the 300 pieces in all make 96000 samples, 6 s.
    const auto piece = lowTone(320);
    auto shared = makeDiarizer();
    std::atomic<bool> done = false;
    // The reader only calls accessors and discards their results, so that reads overlap the writes
    // while they happen.
    std::thread reader([&] {
        while (!done) {
            const auto timeline = shared->timeline();
            (void)timeline->numFrames();
            (void)shared->numFramesProcessed();
        }
    });
    std::vector<std::thread> producers;
    // Both producers push identical pieces, so the total audio is the same in whatever order the
    // lock lets them through, and the final counts must match those of a single producer.
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([&] {
            for (std::size_t i = 0; i < pieces; ++i) shared->process(piece);
        });
    for (auto& producer : producers) producer.join();
    // Finalizing after the joins ensures all 300 pieces are in before the flush.
    shared->finalizeSession();
    // done is set only after finalizing, so the reader overlaps the flush as well.
    done = true;
    reader.join();

    auto single = makeDiarizer();
    for (std::size_t i = 0; i < 2 * pieces; ++i) single->process(piece);
    single->finalizeSession();
    EXPECT_EQ(shared->numFramesProcessed(), single->numFramesProcessed());
    EXPECT_EQ(shared->timeline()->numFinalizedFrames(), single->timeline()->numFinalizedFrames());
}

// ---- Whole recordings

TEST_F(SortformerDiarizerTest, TheFeatureLoaderCutsNineteenChunksFromAThousandMelFrames) {
    // 159728 samples, exactly 1000 mel frames.
    const auto audio = lowTone(samplesForMelFrames(1000));
    SortformerFeatureLoader loader(config, audio);
    EXPECT_EQ(loader.featLength(), 1000);
    // Cores advance 48 mel frames per chunk: chunk 19 ends its look-ahead at 18 x 48 + 104 = 968
    // <= 1000, while a 20th would need 1016.
    EXPECT_EQ(loader.numChunks(), 19);
    std::int64_t count = 0;
    while (auto chunk = loader.next()) {
        SCOPED_TRACE(count);
        const std::int64_t expectedLength = count == 0 ? 104 : 112;
        EXPECT_EQ(chunk->leftOffset, count == 0 ? 0 : 8);
        EXPECT_EQ(chunk->rightOffset, 56);
        EXPECT_EQ(chunk->chunkLength, expectedLength);
        // 128 values per mel frame.
        EXPECT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>(expectedLength * 128));
        ++count;
    }
    EXPECT_EQ(count, 19);
    EXPECT_FALSE(loader.next().has_value());
    // Empty audio yields no chunks at all.
    EXPECT_EQ(SortformerFeatureLoader(config, {}).numChunks(), 0);
}

TEST_F(SortformerDiarizerTest, ProgressReportsTheSamplesOfTheCoresNeverMoreThanTheTotal) {
    auto diarizer = makeDiarizer();
    const auto audio = lowTone(samplesForMelFrames(1000));
    const auto total = static_cast<std::int64_t>(audio.size());
    std::vector<std::array<std::int64_t, 3>> calls;
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                              [&](std::int64_t done, std::int64_t all, std::int64_t chunks) {
                                  calls.push_back({done, all, chunks});
                              });
    ASSERT_EQ(calls.size(), 19u);
    // After 10 chunks, done = 10 cores x 48 mel frames x 160 samples = 76800, and all is the full
    // 159728.
    EXPECT_EQ(calls[9], (std::array<std::int64_t, 3>{76800, total, 10}));
    for (const auto& call : calls) EXPECT_LE(call[0], total);
    // 19 x 6 core frames plus the 7 look-ahead frames finalized at the end = 121.
    EXPECT_EQ(diarizer->numFramesProcessed(), 19 * 6 + 7);
}

TEST_F(SortformerDiarizerTest, ARecordingShorterThanOneChunkGivesAnEmptyTimeline) {
    auto diarizer = makeDiarizer();
    // 103 mel frames (16208 samples) is one short of the first chunk: no run and an empty
    // timeline.
    const auto timeline = diarizer->processComplete(lowTone(samplesForMelFrames(103)));
    EXPECT_TRUE(runs->empty());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_FALSE(timeline->hasSegments());
}

TEST_F(SortformerDiarizerTest, WithoutFinalizingTheLastLookAheadStaysTentative) {
    auto diarizer = makeDiarizer();
    // Passing false leaves the last chunk's 7 look-ahead frames tentative, though they still count
    // as processed.
    const auto timeline =
        diarizer->processComplete(lowTone(samplesForMelFrames(1000)), std::nullopt, std::nullopt, false);
    EXPECT_EQ(timeline->numFinalizedFrames(), 19 * 6);
    EXPECT_EQ(timeline->numTentativeFrames(), 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 19 * 6 + 7);
}

TEST_F(SortformerDiarizerTest, InDebugModeThePassPrintsItsSummaryLine) {
    config.debugMode = true;
    auto diarizer = makeDiarizer();
    ::testing::internal::CaptureStdout();
    diarizer->processComplete(lowTone(samplesForMelFrames(1000)));
    // totalProbs 484 is 121 frames x 4 slots; the line goes to stdout, not to the log.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[DEBUG] Phase 2 complete: diarizerChunks=19, totalProbs=484, totalFrames=121\n");
}

TEST_F(SortformerDiarizerTest, ACancelledCallerStopsThePassBeforeTheNextChunk) {
    auto diarizer = makeDiarizer();
    std::atomic<bool> go = false;
    const auto audio = lowTone(samplesForMelFrames(1000));
    // The body waits on go, so cancel() lands before processComplete starts.
    platform::Task<std::shared_ptr<DiarizerTimeline>> task([&] {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return diarizer->processComplete(audio);
    });
    task.cancel();
    go = true;
    try {
        // value() rethrows what the task ended with, which must be a cancellation.
        task.value();
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    // Cancellation is seen before the first chunk, so the model never runs.
    EXPECT_TRUE(runs->empty());
}

TEST_F(SortformerDiarizerTest, AFileIsReadAndConvertedBeforeThePass) {
    sonaric::testing::TemporaryDirectory directory;
    const auto audio = conversation(4.0);
    // The same recording at 44.1 kHz in a file and as samples with their rate.
    const AudioConverter converter(44100.0);
    // The 16 kHz clip is resampled to 44.1 kHz, and the same samples are written to a float WAV.
    const auto at44k = converter.resample(audio, 16000.0);
    sonaric::testing::writeWav(directory / "talk.wav", at44k, 1, 44100, sonaric::testing::WavSampleType::float32);
    auto fromFile = makeDiarizer();
    const auto fileTimeline = fromFile->processComplete(directory / "talk.wav");
    auto fromSamples = makeDiarizer();
    const auto sampleTimeline = fromSamples->processComplete(at44k, 44100.0);
    // More than 40 frames shows that a substantial part of the 4 s was diarized.
    EXPECT_GT(fileTimeline->numFrames(), 40);
    // Both paths must give identical predictions, so reading the file and passing samples with
    // their rate lead to the same conversion.
    EXPECT_EQ(fileTimeline->finalizedPredictions(), sampleTimeline->finalizedPredictions());
}

// ---- Enrolment and the keep rule

TEST_F(SortformerDiarizerTest, EnrolmentNamesTheSlotWithTheMostSpeechAndPrimesTheStream) {
    platform::logging::CaptureSink sink;
    auto diarizer = makeDiarizer();
    // 48000 samples of the low tone, 3.0 s, which the band rule gives to slot 0.
    const auto speaker = diarizer->enrollSpeaker(lowTone(48000), std::nullopt, "Ada", false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), 0);
    EXPECT_EQ(speaker->name(), "Ada");
    const auto timeline = diarizer->timeline();
    // Enrolment names a slot and primes the FIFO and cache, but adds no frames or segments to the
    // timeline.
    EXPECT_FALSE(timeline->hasSegments());
    EXPECT_EQ(timeline->speakers().size(), 1u);
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    const auto state = diarizer->state();
    EXPECT_GT(state.fifoLength, 0);
    const auto info = messages(sink, "SortformerDiarizerPipeline", platform::logging::LogType::info);
    EXPECT_TRUE(contains(info, "Enrolled speaker named 'Ada' with 48000 samples (3.0s), spkcache=" +
                                   std::to_string(state.spkcacheLength) +
                                   ", fifo=" + std::to_string(state.fifoLength)));

    // Right after enrolment the pass keeps the speaker and starts from the primed cache and FIFO.
    runs->clear();
    diarizer->processComplete(conversation(3.0));
    ASSERT_FALSE(runs->empty());
    // The pass's first chunk starts with the total cached context that enrolment left behind.
    EXPECT_EQ(runs->front().fifoLength + runs->front().spkcacheLength, state.fifoLength + state.spkcacheLength);
    ASSERT_EQ(timeline->speakers().count(0), 1u);
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Ada");

    // After streaming, the pass starts over: fresh state, no speakers kept.
    diarizer->reset();
    // This time streaming happens between enrolment and the pass, so the pass below must start
    // from empty state and drop the name.
    diarizer->enrollSpeaker(lowTone(48000), std::nullopt, "Ada", false);
    diarizer->process(lowTone(24000));
    runs->clear();
    // Only the high tone, three seconds of it.
    diarizer->processComplete(sonaric::testing::sines(48000, 16000, {4000.0}, 0.5f));
    ASSERT_FALSE(runs->empty());
    EXPECT_EQ(runs->front().fifoLength, 0);
    EXPECT_EQ(runs->front().spkcacheLength, 0);
    for (const auto& [slot, s] : timeline->speakers()) EXPECT_FALSE(s->name().has_value());
}

TEST_F(SortformerDiarizerTest, EnrolmentRefusalsReturnNothingWithTheirWarnings) {
    platform::logging::CaptureSink sink;
    auto diarizer = makeDiarizer();
    const auto warnings = [&] {
        return messages(sink, "SortformerDiarizerPipeline", platform::logging::LogType::error);
    };

    // Empty audio: nothing is touched.
    diarizer->process(lowTone(24000));
    const auto frames = diarizer->timeline()->numFrames();
    EXPECT_EQ(diarizer->enrollSpeaker({}, std::nullopt, "Ada", false), nullptr);
    EXPECT_TRUE(contains(warnings(), "Failed to enroll speaker named 'Ada' because no speech detected"));
    EXPECT_EQ(diarizer->timeline()->numFrames(), frames);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);

    // Less than one chunk.
    EXPECT_EQ(diarizer->enrollSpeaker(lowTone(samplesForMelFrames(103)), std::nullopt, std::nullopt, false), nullptr);
    // 1.04 s matches 104 mel frames at 160 samples, 10 ms, each.
    EXPECT_TRUE(contains(warnings(),
                         "Failed to enroll speaker (no name): not enough audio was provided. Please provide at least "
                         "1.04 seconds of speech."));
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // Silence.
    EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>(48000, 0.0f), std::nullopt, "Bo", false), nullptr);
    EXPECT_TRUE(contains(warnings(), "Failed to enroll speaker named 'Bo' because no speech detected"));
    ASSERT_EQ(diarizer->timeline()->speakers().size(), 1u);  // the unnamed speaker the stream found
    EXPECT_FALSE(diarizer->timeline()->speakers().at(0)->name().has_value());

    // A slot that already has a name, without permission to overwrite it.
    ASSERT_NE(diarizer->enrollSpeaker(lowTone(48000), std::nullopt, "Ada", false), nullptr);
    // The same tone matches slot 0 again, which already has a name.
    EXPECT_EQ(diarizer->enrollSpeaker(lowTone(48000), std::nullopt, "Cy", false), nullptr);
    EXPECT_TRUE(contains(warnings(),
                         "Failed to enroll speaker named 'Cy': diarizer matched existing speaker 'Ada' at index 0 "
                         "and overwritingAssignedSpeakerName=false"));
    ASSERT_EQ(diarizer->timeline()->speakers().size(), 1u);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Ada");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());

    // With permission the name is replaced.
    const auto renamed = diarizer->enrollSpeaker(lowTone(48000), std::nullopt, "Cy", true);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->name(), "Cy");
    EXPECT_TRUE(
        contains(warnings(), "Newly-enrolled speaker named 'Cy' will overwrite the old one named Ada at index 0"));
}

TEST_F(SortformerDiarizerTest, OnEqualSpeechTheLowestSlotIsEnrolled) {
    // Slots 1 and 2 speak exactly alike whenever the low band does.
    auto diarizer = makeDiarizer([](std::span<const float> e) {
        const float p = st::bandRule(e)[0];
        return std::array<float, 4>{0.0f, p, p, 0.0f};
    });
    const auto speaker = diarizer->enrollSpeaker(lowTone(48000), std::nullopt, "Ada", false);
    ASSERT_NE(speaker, nullptr);
    // A tie goes to the lower index, 1.
    EXPECT_EQ(speaker->index(), 1);
}

TEST_F(SortformerDiarizerTest, EnrolmentAtAnotherRateIsResampledFirst) {
    auto diarizer = makeDiarizer();
    // 144000 samples at 48 kHz is 3 s of the high tone, which lands in slot 1 after resampling.
    const auto at48k = sonaric::testing::sines(144000, 48000, {4000.0}, 0.5f);
    const auto speaker = diarizer->enrollSpeaker(at48k, 48000.0, "Hi", false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), 1);
}

// ---- The Diarizer contract

namespace {

std::vector<float> clip(double frequency) {
    // 0.3 s of silence before 40000 samples (2.5 s) of tone, 2.8 s in all.
    auto samples = std::vector<float>(4800, 0.0f);  // 0.3 s of silence first
    const auto voice = sonaric::testing::sines(40000, 16000, {frequency}, 0.5f);
    samples.insert(samples.end(), voice.begin(), voice.end());
    return samples;
}

diarizertest::DiarizerContractSubject sortformerSubject() {
    diarizertest::DiarizerContractSubject subject;
    subject.name = "Sortformer";
    // Each contract test gets a fresh diarizer with its own scripted model.
    subject.makeInitialized = [] {
        const auto config = SortformerConfig::fastV2_1();
        auto diarizer = std::make_unique<SortformerDiarizer>(config);
        diarizer->initialize(SortformerModels(config, st::makeScriptedStreamingModel(config).model, 0.0));
        return std::unique_ptr<Diarizer>(std::move(diarizer));
    };
    // Default-constructed with no models loaded.
    subject.makeUnloaded = [] { return std::unique_ptr<Diarizer>(new SortformerDiarizer()); };
    subject.firstSpeakerClip = [] { return clip(400.0); };
    subject.secondSpeakerClip = [] { return clip(4000.0); };
    subject.silence = [](double seconds) {
        return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
    };
    // 16208 samples, one mel frame short of the first chunk.
    subject.lessThanOneChunk = samplesForMelFrames(103);
    // Only a SortformerError with the invalidAudioData case counts as an input error.
    subject.isInputError = [](const std::exception& error) {
        const auto* sortformer = dynamic_cast<const SortformerError*>(&error);
        return sortformer && sortformer->errorCase() == SortformerError::Case::invalidAudioData;
    };
    return subject;
}

using diarizertest::DiarizerContractTest;
// The subject's name becomes the suffix of each instantiated test's name.
INSTANTIATE_TEST_SUITE_P(Sortformer, DiarizerContractTest, ::testing::Values(sortformerSubject()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
