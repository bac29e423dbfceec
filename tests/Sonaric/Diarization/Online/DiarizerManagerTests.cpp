// The windowed online diarizer: window arithmetic, masks, speaker assignment and turns on scripted
// models, and one recording diarized end to end on tiny real bundles from a local hub.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/DiarizationDER.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"
#include "Sonaric/Diarization/Online/DiarizerManager.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/Diarization/Online/ScriptedOnlineModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"
#include "tests/Support/OnlineDiarizer/TinyOnlineDiarizer.hpp"

namespace {

using namespace sonaric;
using ::testing::Each;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Seconds per segmentation frame. Turn boundaries below are frame indices times this step plus the
// call's start time, so frame 100 lands at 1.6875 s.
constexpr double frameStep = 0.016875;

std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    // Values cycle through 997 steps from 0.1 to just under 1.1, so every sample is nonzero. That
    // lets the zero padding of a last window be told apart from real audio.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 997) / 997.0f + 0.1f;
    return samples;
}

// A unit direction per local speaker slot, so that different slots make different speakers.
std::vector<float> direction(int which, float length = 8.0f) {
    // Slot `which` fills its own 64-entry quarter of a 256-long vector with length/8 (1 with the
    // default length). The quarters never overlap, so different slots give orthogonal directions,
    // and only slots 0 to 3 fit.
    std::vector<float> values(256, 0.0f);
    for (std::size_t i = 0; i < 64; ++i) values[static_cast<std::size_t>(which) * 64 + i] = length / 8.0f;
    return values;
}

// Runs the call and returns the case of the DiarizerError it throws; any other exception
// propagates. A normal return records a failure and returns invalidAudioData.
DiarizerError::Case failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const DiarizerError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Case::invalidAudioData;
}

class DiarizerManagerTest : public ::testing::Test {
protected:
    // Console mirroring is switched off before each test; the LogCapture member still collects
    // messages for the log assertions.
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    // Frames won by `winner`; the embedding of a mask is the direction of the first slot it selects
    // (found from which frames are set, as `slotOfFrame` tells).
    DiarizerModels models(std::function<std::int64_t(int call, std::int64_t frame)> winner,
                          std::function<int(const std::vector<float>& mask)> slot = nullptr) {
        // The scripted segmentation scores winner(call, frame) highest for each frame. The
        // scripted embedding returns the direction of slot(mask), or of slot 0 when no slot
        // function is given. Both models share `calls`, and 1.5 is the compilation time the
        // timings later report.
        onlinescripted::SegmentationOptions segmentation;
        segmentation.scores = onlinescripted::winners(std::move(winner));
        onlinescripted::EmbeddingOptions embedding;
        embedding.make = [slot](const std::vector<float>&, const std::vector<float>& mask) {
            return direction(slot ? slot(mask) : 0);
        };
        return DiarizerModels{onlinescripted::segmentation(segmentation, calls),
                              onlinescripted::embedding(embedding, calls), 1.5};
    }

    // Shared with the scripted models so tests can read prediction counts and captured audio and
    // masks. A test that replaces it must do so before calling models().
    std::shared_ptr<onlinescripted::Calls> calls = std::make_shared<onlinescripted::Calls>();
    testsupport::LogCapture log;
};

TEST_F(DiarizerManagerTest, DiarizingNeedsModelsAndCleanupTakesThemAway) {
    // Before initialize, both diarizing entry points throw notInitialized. cleanup makes the
    // manager unavailable again but leaves the embedding extractor set, and diarizing still fails.
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.embeddingExtractor(), nullptr);
    const auto audio = ramp(16000);
    EXPECT_EQ(failureOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
    EXPECT_EQ(failureOf([&] { manager.extractSpeakerEmbedding(audio); }), DiarizerError::Case::notInitialized);
    manager.initialize(models([](int, std::int64_t) { return 0; }));
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_NE(manager.segmentationModel(), nullptr);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_NE(manager.embeddingExtractor(), nullptr);
    EXPECT_EQ(failureOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
    // Only these three messages, in this order, reach the Diarizer log across init and cleanup.
    EXPECT_THAT(log.messages("Diarizer"),
                ElementsAre("Initializing diarization system", "EmbeddingExtractor initialized with embedding model",
                            "Diarization resources cleaned up"));
    // Both thresholds derive from the default clustering threshold 0.7: speakerThreshold is 1.2
    // times it (0.84) and embeddingThreshold 0.8 times it (0.56).
    EXPECT_EQ(manager.speakerManager().speakerThreshold, 0.7f * 1.2f);
    EXPECT_EQ(manager.speakerManager().embeddingThreshold, 0.7f * 0.8f);
}

TEST_F(DiarizerManagerTest, WindowsStepThroughTheRecordingAndReportProgress) {
    struct Case {
        float chunkDuration, chunkOverlap;
        std::size_t samples;
        std::vector<double> progress;
        std::size_t lastWindowStart;
    };
    // After each window, progress is the next window's start over the sample count, capped at 1,
    // and a final 1.0 follows. With 160000-sample windows over 400000 samples that gives 0.4, 0.8,
    // 1.0, 1.0, so segmentation runs one time fewer than progress is reported.
    const std::vector<Case> cases = {
        {10.0f, 0.0f, 0, {1.0}, 0},
        {10.0f, 0.0f, 400000, {0.4, 0.8, 1.0, 1.0}, 320000},
        // 9.6 s rounds to 10 s and 2.5 s to 3 s: a step of 7 s.
        {9.6f, 2.5f, 400000, {0.28, 0.56, 0.84, 1.0, 1.0}, 336000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // Each case needs fresh counters, replaced before models() hands them to the scripted
        // models.
        calls = std::make_shared<onlinescripted::Calls>();
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        DiarizerManager manager(config);
        manager.initialize(models([](int, std::int64_t) { return 0; }));
        const auto audio = ramp(c.samples);
        std::vector<double> progress;
        const auto result =
            manager.performCompleteDiarization(audio, 16000, 0, [&](double value) { progress.push_back(value); });
        EXPECT_TRUE(result.segments.empty());
        ASSERT_EQ(progress.size(), c.progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(progress[i], c.progress[i], 1e-12);
        EXPECT_EQ(calls->segmentation, static_cast<int>(c.progress.size()) - 1);
        // Empty audio runs no window and reports only the final 1.0, so there is no captured audio
        // to compare.
        if (c.samples == 0) continue;
        // The last window: what remains of the recording, then zeros.
        const std::size_t remaining = c.samples - c.lastWindowStart;
        EXPECT_TRUE(std::equal(audio.begin() + static_cast<std::ptrdiff_t>(c.lastWindowStart), audio.end(),
                               calls->lastAudio.begin()));
        EXPECT_THAT(std::vector<float>(calls->lastAudio.begin() + static_cast<std::ptrdiff_t>(remaining),
                                       calls->lastAudio.end()),
                    Each(0.0f));
    }
}

TEST_F(DiarizerManagerTest, SettingsWithoutAForwardStepFailTheCall) {
    const auto audio = ramp(16000);
    // Each of these settings must fail with processingFailed: an overlap that rounds to the 10 s
    // window leaves a zero step, a sample rate of 0 gives zero-length windows, and a window of
    // float max seconds is also refused.
    DiarizerConfig equal;
    equal.chunkOverlap = 9.7f;  // rounds to the window length
    DiarizerManager manager(equal);
    manager.initialize(models([](int, std::int64_t) { return 0; }));
    EXPECT_EQ(failureOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::processingFailed);
    DiarizerManager zeroRate;
    zeroRate.initialize(models([](int, std::int64_t) { return 0; }));
    EXPECT_EQ(failureOf([&] { zeroRate.performCompleteDiarization(audio, 0); }), DiarizerError::Case::processingFailed);
    DiarizerConfig huge;
    huge.chunkDuration = std::numeric_limits<float>::max();
    DiarizerManager hugeWindow(huge);
    hugeWindow.initialize(models([](int, std::int64_t) { return 0; }));
    EXPECT_EQ(failureOf([&] { hugeWindow.performCompleteDiarization(audio); }), DiarizerError::Case::processingFailed);
    // A larger overlap than the window gives a negative step: nothing to do.
    DiarizerConfig backwards;
    backwards.chunkOverlap = 12.0f;
    DiarizerManager none(backwards);
    none.initialize(models([](int, std::int64_t) { return 0; }));
    EXPECT_TRUE(none.performCompleteDiarization(audio).segments.empty());
}

// Frames 100 to 199 win class 1, the first local speaker, so the one 10 s window holds a single
// 100-frame turn with the embedding of slot 0.
TEST_F(DiarizerManagerTest, ATurnBecomesASegmentOfItsDatabaseSpeaker) {
    DiarizerConfig config;
    // Debug mode adds the speaker database and timings to the result; chunk embeddings stay absent
    // even then.
    config.debugMode = true;
    DiarizerManager manager(config);
    manager.initialize(models([](int, std::int64_t f) { return f >= 100 && f < 200 ? 1 : 0; }));
    const auto audio = ramp(160000);
    // The second call at 30 s shifts the segment by that offset and matches the first call's
    // speaker, so the same id comes back.
    for (double atTime : {0.0, 30.0}) {
        SCOPED_TRACE(atTime);
        const auto result = manager.performCompleteDiarization(audio, 16000, atTime);
        ASSERT_EQ(result.segments.size(), 1u);
        const auto& segment = result.segments[0];
        EXPECT_EQ(segment.speakerId(), "1");
        EXPECT_FLOAT_EQ(segment.startTimeSeconds(), static_cast<float>(atTime + 100 * frameStep));
        EXPECT_FLOAT_EQ(segment.endTimeSeconds(), static_cast<float>(atTime + 200 * frameStep));
        // 100 active frames over a run of 100, times min(8 / 10, 1).
        EXPECT_FLOAT_EQ(segment.qualityScore(), 0.8f);
        EXPECT_EQ(segment.embedding(), direction(0));
        ASSERT_TRUE(result.speakerDatabase.has_value());
        EXPECT_EQ(result.speakerDatabase->size(), 1u);
        EXPECT_TRUE(result.speakerDatabase->contains("1"));
        ASSERT_TRUE(result.timings.has_value());
        EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
        EXPECT_EQ(result.timings->modelCompilationSeconds(), 1.5);
        EXPECT_FALSE(result.chunkEmbeddings.has_value());
    }
    EXPECT_EQ(manager.speakerManager().getAllSpeakers().size(), 1u);  // the second call matched the first

    // Without debug mode the same run still yields the segment but leaves both optional parts
    // empty.
    DiarizerManager plain;
    plain.initialize(models([](int, std::int64_t f) { return f >= 100 && f < 200 ? 1 : 0; }));
    const auto result = plain.performCompleteDiarization(audio);
    EXPECT_EQ(result.segments.size(), 1u);
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());
}

TEST_F(DiarizerManagerTest, ASpeakerNeedsMoreThanTheMinimumOfActiveFrames) {
    DiarizerConfig config;
    // Speech duration is lowered so the active-frame count alone decides: 10 frames are not
    // enough, while 11 make a speaker and a segment.
    config.minSpeechDuration = 0.1f;
    for (std::int64_t active : {10, 11}) {
        SCOPED_TRACE(active);
        DiarizerManager manager(config);
        manager.initialize(models([active](int, std::int64_t f) { return f < active ? 1 : 0; }));
        const auto result = manager.performCompleteDiarization(ramp(160000));
        EXPECT_EQ(result.segments.size(), active > 10 ? 1u : 0u);
        EXPECT_EQ(manager.speakerManager().getAllSpeakers().size(), active > 10 ? 1u : 0u);
    }
}

TEST_F(DiarizerManagerTest, OverlapIsLeftOutOfTheMasksButCountsForActivityAndTurns) {
    // Frames 0-99 speaker 0, 100-199 both (class 4), 200-299 speaker 1.
    const auto winner = [](int, std::int64_t f) -> std::int64_t {
        if (f < 100) return 1;
        if (f < 200) return 4;
        if (f < 300) return 2;
        return 0;
    };
    DiarizerManager manager;
    // Speaker 0's mask has frame 0 set, so it gets direction 0 and the other mask direction 1,
    // which makes two database speakers.
    manager.initialize(models(winner, [](const std::vector<float>& mask) { return mask[0] > 0 ? 0 : 1; }));
    const auto result = manager.performCompleteDiarization(ramp(160000));
    // Local speaker 2 never talks and costs no prediction.
    ASSERT_EQ(calls->maskRows0.size(), 2u);
    // Each mask row spans 589 frames, and the overlapped frames 100 to 199 are zero in both rows,
    // leaving each speaker only its solo frames.
    for (std::size_t s = 0; s < 2; ++s)
        for (std::int64_t f = 0; f < 589; ++f) {
            const float expected = (s == 0 && f < 100) || (s == 1 && f >= 200 && f < 300) ? 1.0f : 0.0f;
            ASSERT_EQ(calls->maskRows0[s][static_cast<std::size_t>(f)], expected) << s << " " << f;
        }
    // Turns still include the overlap: speaker 1 runs from frame 0 to 200 and speaker 2 from 100
    // to 300, so the segments share 100 frames.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].speakerId(), "1");
    EXPECT_FLOAT_EQ(result.segments[0].startTimeSeconds(), 0.0f);
    EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds(), static_cast<float>(200 * frameStep));
    EXPECT_EQ(result.segments[1].speakerId(), "2");
    EXPECT_FLOAT_EQ(result.segments[1].startTimeSeconds(), static_cast<float>(100 * frameStep));
    EXPECT_FLOAT_EQ(result.segments[1].endTimeSeconds(), static_cast<float>(300 * frameStep));
}

TEST_F(DiarizerManagerTest, OneVoiceKeepsItsIdAcrossWindowsAndCallsWithoutMerging) {
    DiarizerManager manager;
    // Every frame belongs to local speaker 0 in a 20 s recording, so each 10 s window yields one
    // segment. Both calls reuse database speaker 1, and the second window's segment starts at 10
    // s.
    manager.initialize(models([](int, std::int64_t) { return 1; }));
    const auto audio = ramp(320000);
    const auto first = manager.performCompleteDiarization(audio);
    const auto second = manager.performCompleteDiarization(audio, 16000, 20.0);
    ASSERT_EQ(first.segments.size(), 2u);  // one per window
    ASSERT_EQ(second.segments.size(), 2u);
    std::set<std::string> ids;
    for (const auto* result : {&first, &second})
        for (const auto& segment : result->segments) ids.insert(segment.speakerId());
    EXPECT_EQ(ids, std::set<std::string>{"1"});
    EXPECT_FLOAT_EQ(first.segments[1].startTimeSeconds(), 10.0f);
}

TEST_F(DiarizerManagerTest, AudioAndEmbeddingChecks) {
    // validateAudio needs no models. Duration is samples over 16000, and issues are listed in a
    // fixed order; empty audio collects all three.
    DiarizerManager manager;
    struct AudioCase {
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    const std::vector<AudioCase> audioCases = {
        {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
        {{}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.5f), 1.0f, {}},
        {std::vector<float>(32000, 0.005f), 2.0f, {"Audio too quiet or silent"}},
    };
    for (const auto& c : audioCases) {
        const auto result = manager.validateAudio(c.samples);
        EXPECT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
    EXPECT_FALSE(manager.validateEmbedding(std::vector<float>(256, 0.005f)));  // magnitude 0.08
    // At 0.01 per entry the norm is 16 × 0.01 = 0.16 and passes, so the cut lies between 0.08 and
    // 0.16. Empty and non-finite vectors are rejected.
    EXPECT_TRUE(manager.validateEmbedding(std::vector<float>(256, 0.01f)));
    EXPECT_FALSE(manager.validateEmbedding({}));
    EXPECT_FALSE(manager.validateEmbedding(std::vector<float>{1.0f, std::nanf("")}));
    EXPECT_FALSE(manager.validateEmbedding(std::vector<float>{1.0f, INFINITY}));
}

TEST_F(DiarizerManagerTest, AClipIsEmbeddedUnderOneFullMaskOfTheDeclaredFrames) {
    // A clip runs no segmentation: the frame count comes from the model's declared output shape,
    // and the single mask has every frame set.
    DiarizerManager manager;
    manager.initialize(models([](int, std::int64_t) { return 0; }));
    const auto embedding = manager.extractSpeakerEmbedding(ramp(16000));
    EXPECT_EQ(embedding, direction(0));
    ASSERT_EQ(calls->maskRows0.size(), 1u);
    EXPECT_THAT(calls->maskRows0[0], Each(1.0f));
    EXPECT_EQ(calls->segmentation, 0);

    // A model that declares no "segments" output cannot tell the frame count.
    DiarizerModels renamed = models([](int, std::int64_t) { return 0; });
    renamed.segmentationModel = onlinescripted::segmentation({.outputName = "logits"}, calls);
    manager.initialize(renamed);
    try {
        manager.extractSpeakerEmbedding(ramp(16000));
        FAIL() << "no error";
    } catch (const DiarizerError& error) {
        // The message is checked because it alone distinguishes this failure.
        EXPECT_EQ(error.message(), "Cannot determine segmentation frame count from model output shape");
    }
}

TEST_F(DiarizerManagerTest, AClipWithANonFiniteSampleIsInvalidAudio) {
    DiarizerManager manager;
    manager.initialize(models([](int, std::int64_t) { return 0; }));
    // Every non-finite variant is rejected before any embedding prediction runs, and the manager
    // still works afterwards.
    for (const auto& c : sonaric::testing::nonFiniteCases(ramp(16000))) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { manager.extractSpeakerEmbedding(c.samples); }),
                  DiarizerError::Case::invalidAudioData);
    }
    EXPECT_EQ(calls->embedding, 0);
    EXPECT_EQ(manager.extractSpeakerEmbedding(ramp(16000)), direction(0));
}

TEST_F(DiarizerManagerTest, KnownSpeakersAreAddedOnlyWhenNew) {
    DiarizerManager manager;
    // The first run creates speaker 1. initializeKnownSpeakers then skips the entry whose id
    // exists, keeping the old embedding, and adds only the new speaker.
    manager.initialize(models([](int, std::int64_t f) { return f < 100 ? 1 : 0; }));
    manager.performCompleteDiarization(ramp(160000));
    const auto existing = manager.speakerManager().getSpeaker("1");
    ASSERT_TRUE(existing.has_value());
    Speaker replacement = *existing;
    replacement.currentEmbedding = direction(2);
    manager.initializeKnownSpeakers({replacement, Speaker("Ada", std::nullopt, direction(3), 5.0f)});
    EXPECT_EQ(manager.speakerManager().getSpeaker("1")->currentEmbedding, existing->currentEmbedding);
    EXPECT_TRUE(manager.speakerManager().hasSpeaker("Ada"));
}

TEST_F(DiarizerManagerTest, AFailingWindowEndsTheCallButKeepsWhatEarlierWindowsAssigned) {
    onlinescripted::SegmentationOptions segmentation;
    segmentation.scores = onlinescripted::winners([](int, std::int64_t f) { return f < 100 ? 1 : 0; });
    onlinescripted::EmbeddingOptions embedding;
    // Two windows run on 320000 samples: the first window's embedding succeeds and registers
    // speaker 1, and the second window's prediction throws.
    embedding.make = [this](const std::vector<float>&, const std::vector<float>&) -> std::vector<float> {
        if (calls->embedding > 1) throw std::runtime_error("prediction failed");
        return direction(0);
    };
    DiarizerManager manager;
    manager.initialize(DiarizerModels{onlinescripted::segmentation(segmentation, calls),
                                      onlinescripted::embedding(embedding, calls), 0});
    std::vector<double> progress;
    EXPECT_ANY_THROW(
        manager.performCompleteDiarization(ramp(320000), 16000, 0, [&](double value) { progress.push_back(value); }));
    // Only the first window reported progress, yet the speaker it assigned stays in the database
    // after the throw.
    EXPECT_THAT(progress, ElementsAre(0.5));
    EXPECT_TRUE(manager.speakerManager().hasSpeaker("1"));

    // Without an extractor the call fails after the first window's segmentation.
    manager.setEmbeddingExtractor(nullptr);
    // The counter is reset so the check shows exactly one segmentation ran before the missing
    // extractor failed the call.
    calls->segmentation = 0;
    EXPECT_EQ(failureOf([&] { manager.performCompleteDiarization(ramp(16000)); }), DiarizerError::Case::notInitialized);
    EXPECT_EQ(calls->segmentation, 1);
}

// ----- End to end on real bundles -----

TEST(DiarizerManagerHubTest, ATwoVoiceRecordingIsDiarizedEndToEndFromTheLocalHub) {
    // The hub serves a tiny repository built in the staging directory, and downloadIfNeeded fills
    // the empty models directory from it before initialize.
    AppLogger::setMirrorsToConsole(false);
    testsupport::LogCapture log;
    sonaric::testing::TemporaryDirectory staging, models;
    fakehub::FakeHub hub;
    hub.addRepository(tinyonline::hubRepository(staging.path()));
    tinydiarizer::HubRoute route(hub);

    DiarizerManager manager;
    manager.initialize(DiarizerModels::downloadIfNeeded(models.path() / "speaker-diarization"));
    const auto turns = tinydiarizer::twoSpeakerTurns();
    const auto audio = tinydiarizer::recording(turns, 24.0);
    const auto result = manager.performCompleteDiarization(audio);

    std::vector<DERSpeakerSegment> reference, hypothesis;
    // Reference ids are the turns' speaker numbers while hypothesis ids are database ids, so the
    // DER computation has to pair them. The run must stay under 5% total error and under 5%
    // confusion, and find exactly two speakers.
    for (const auto& turn : turns) reference.push_back({std::to_string(turn.speaker), turn.start, turn.end});
    std::set<std::string> ids;
    for (const auto& segment : result.segments) {
        hypothesis.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
        ids.insert(segment.speakerId());
    }
    EXPECT_EQ(ids.size(), 2u);
    const auto der = DiarizationDER::compute(reference, hypothesis, 0.01, 0.5);
    EXPECT_LT(der.der, 0.05) << "miss " << der.miss << " fa " << der.falseAlarm << " conf " << der.confusion;
    EXPECT_LT(der.confusion, 0.05);
    // The same tone in the first and last turn is the same database speaker.
    EXPECT_EQ(result.segments.front().speakerId(), result.segments.back().speakerId());
}

}  // namespace
