// The FSMN detector: the frame state machine, the chunk loop with its two-frame overlap and scorer
// buckets, untrusted model outputs, and finding the models in a folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/VAD/FsmnVadManager.hpp"
#include "tests/Sonaric/VAD/VadTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace {

// Scores for `frames` frames: voiced (0.1) over the [start, end) frame ranges, 0.9 elsewhere.
std::vector<float> voicedFrames(std::size_t frames, const std::vector<std::pair<std::size_t, std::size_t>>& voiced) {
    std::vector<float> scores(frames, 0.9f);
    for (const auto& [start, end] : voiced)
        for (std::size_t t = start; t < std::min(end, frames); ++t) scores[t] = 0.1f;
    return scores;
}

TEST(FsmnFrameStateMachineTest, SegmentsFromScores) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<FsmnVadSegment> expected;
    };
    std::vector<float> boundary(40, 0.2f);  // a score of exactly 0.2 is voiced
    const std::vector<Case> cases = {
        {"no frames", {}, {}},
        {"all scores above 0.2", std::vector<float>(500, 0.2001f), {}},
        {"fourteen voiced frames are not enough", voicedFrames(300, {{0, 14}}), {}},
        // The window turns voiced at frame 14 (14 - 35 is below 0). With exactly 15 votes it then
        // flickers (16 to stay, 15 to turn) until frame 0 leaves the ring: the last voiced window is
        // frame 18, so the silence counted from 19 ends the segment at frame 98, 70 frames back.
        {"fifteen voiced frames at the start", voicedFrames(300, {{0, 15}}), {{0, 280}}},
        // Voiced at 114, start 79; unvoiced from 304 (16 of the last 20 no longer hold), end 9 frames later.
        {"a speech followed by a long pause", voicedFrames(1000, {{100, 300}}), {{790, 3130}}},
        {"a speech running to the end", voicedFrames(210, {{100, 200}}), {{790, 2100}}},
        {"a pause shorter than 80 frames keeps the segment",
         voicedFrames(1000, {{100, 200}, {250, 300}}),
         {{790, 3130}}},
        // Cut at startFrame + 6000; the next frame opens a new segment 35 frames back.
        {"a speech longer than 60 s", voicedFrames(7000, {{0, 7000}}), {{0, 60000}, {59660, 70000}}},
        {"scores of exactly 0.2", boundary, {{0, 400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FsmnVadManager::segments(c.scores), c.expected);
    }
}

class FsmnVadManagerTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    FsmnVadManager manager(vadtest::FsmnScript script = {}) {
        return FsmnVadManager(
            {vadtest::scriptedFsmnPreprocessor(script, calls), vadtest::scriptedFsmnScorer(script, calls)});
    }

    std::shared_ptr<vadtest::FsmnCalls> calls = std::make_shared<vadtest::FsmnCalls>();
};

TEST_F(FsmnVadManagerTest, ChunksOverlapByTwoFramesAndPadToTheNextBucket) {
    // Every frame holds its own index (scaled) in all its samples, so each score names its frame.
    const std::size_t n = 1000000;
    std::vector<float> audio(n);
    for (std::size_t i = 0; i < n; ++i) audio[i] = static_cast<float>(i / 160) * 1e-7f;
    auto detector = manager();
    const auto scores = detector.frameScores(audio);
    ASSERT_EQ(scores.size(), n / 160);
    for (std::size_t t = 0; t < scores.size(); ++t)
        if (scores[t] != static_cast<float>(t) * 1e-7f) FAIL() << "frame " << t << " scored " << scores[t];
    EXPECT_EQ(calls->waveformLengths, (std::vector<std::int64_t>{488320, 488320, 1000000 - 976000}));
    EXPECT_EQ(calls->buckets, (std::vector<std::int64_t>{3072, 3072, 512}));
}

TEST_F(FsmnVadManagerTest, DetectTurnsScoresIntoSegments) {
    // 0.1 (voiced) over frames 100...299 of 1000, 0.9 elsewhere.
    std::vector<float> audio(160000, 0.9f);
    std::fill(audio.begin() + 100 * 160, audio.begin() + 300 * 160, 0.1f);
    auto detector = manager();
    EXPECT_EQ(detector.detect(audio), (std::vector<FsmnVadSegment>{{790, 3130}}));
    EXPECT_EQ(calls->buckets, std::vector<std::int64_t>{1024});
}

TEST_F(FsmnVadManagerTest, ShortAndEmptyAudio) {
    auto detector = manager();
    EXPECT_TRUE(detector.detect(std::vector<float>{}).empty());
    EXPECT_TRUE(calls->waveformLengths.empty());
    EXPECT_TRUE(detector.detect(std::vector<float>(159, 0.0f)).empty());  // no whole frame
    EXPECT_TRUE(calls->buckets.empty());
    EXPECT_EQ(detector.frameScores(std::vector<float>(160 * 512, 0.0f)).size(), 512u);
    EXPECT_EQ(calls->buckets, std::vector<std::int64_t>{512});
}

TEST_F(FsmnVadManagerTest, MalformedOutputsFailTheWholeDetection) {
    struct Case {
        const char* name;
        vadtest::FsmnScript script;
        std::size_t samples;
        std::string message;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, auto edit, std::size_t samples, std::string message) {
        vadtest::FsmnScript script;
        edit(script);
        cases.push_back({name, script, samples, std::move(message)});
    };
    add(
        "no features", [](auto& s) { s.omitFeatures = true; }, 16000, "FSMN-VAD preprocessor produced no `features`");
    add(
        "no scores", [](auto& s) { s.omitScores = true; }, 16000, "FSMN-VAD scorer produced no `scores`");
    add(
        "more frames than the largest scorer input", [](auto& s) { s.frames = [](std::int64_t) { return 3073; }; },
        16000, "FSMN-VAD preprocessor produced 3073 `features` frames, more than the scorer's largest input of 3072");
    add(
        "fewer score rows than frames", [](auto& s) { s.scoreRows = [](std::int64_t) { return 99; }; }, 16000,
        "FSMN-VAD scorer `scores` do not hold a score for each of the 100 frames");
    add(
        "features of too few dimensions", [](auto& s) { s.featureShapeOverride = {100}; }, 16000,
        "FSMN-VAD preprocessor `features` have fewer than 2 dimensions");
    add(
        "features too small for their frame count",
        [](auto& s) {
            s.featureShapeOverride = {1, 100, 4};
        },
        16000, "FSMN-VAD preprocessor `features` hold fewer than 40000 values");
    // Two frames for a whole chunk would start the next chunk at sample 0 again.
    add(
        "too few frames to move on", [](auto& s) { s.frames = [](std::int64_t) { return 2; }; }, 600000,
        "FSMN-VAD preprocessor produced too few `features` frames (2 for 488320 samples)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto detector = manager(c.script);
        try {
            detector.detect(std::vector<float>(c.samples, 0.0f));
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error, ASRError::processingFailed(c.message));
        }
    }
}

TEST(FsmnVadModelsTest, MissingModelsAreNamed) {
    AppLogger::setMirrorsToConsole(false);
    testing::TemporaryDirectory folder;
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder.path()));
    try {
        FsmnVadModels::load(folder.path());
        FAIL() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error, ASRError::processingFailed("FSMN-VAD model not found: FsmnVadPreprocessor"));
    }
    vadtest::writeFsmnBundles(folder.path());
    std::filesystem::remove_all(folder / "FsmnVad.mlmodelc");
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder.path()));
    try {
        FsmnVadModels::load(folder.path());
        FAIL() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error, ASRError::processingFailed("FSMN-VAD model not found: FsmnVad"));
    }
}

}  // namespace
}  // namespace sonaric
