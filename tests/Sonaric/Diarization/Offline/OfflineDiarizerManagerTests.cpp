/*
 * Exercises OfflineDiarizerManager against scripted models that run in-process, with the hub put
 * in offline mode for every test. The pipeline tests drive prepare and process on in-memory
 * samples, sample sources and files. They check progress, error cases, worker failure and
 * cancellation, timings, and the debug-mode profiling lines on standard error. The clustering
 * tests skip segmentation by handing cluster a PreparedDiarization built by hand, and the last
 * test calls the manager's static clustering helpers on small vectors. Each fixture shares a Calls
 * record with the scripted models, locked through its mutex when read after a run, and a log
 * capture read by category and level.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/Diarization/Offline/ScriptedDiarizerModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

using namespace sonaric;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Case = OfflineDiarizationError::Case;

// Every scripted model writes into the same Calls record, and the window length and frame count of
// the segmentation options also shape the fbank and embedding fakes. The 0.25 s compilation
// duration reappears as the run's model compilation time. When embed is given, it decides each
// embedding from its frame weights.
OfflineDiarizerModels scriptedModels(std::shared_ptr<scripted::Calls> calls, scripted::SegmentationOptions options,
                                     std::function<std::vector<float>(const std::vector<float>&)> embed = nullptr) {
    OfflineDiarizerModels models;
    models.segmentationModel = scripted::segmentation(options, calls);
    models.fbankModel = scripted::fbank(options.windowSamples, calls);
    models.embeddingModel = scripted::embedding(options.windowSamples, options.frames, calls, std::move(embed));
    models.pldaRhoModel = scripted::pldaRho(calls);
    models.pldaPsi = std::vector<double>(128, 1.0);
    models.compilationDuration = 0.25;
    return models;
}

// Runs `body` with standard error sent to a file of its own, and returns what was written there.
std::string captureStandardError(const std::function<void()>& body) {
    // Flushing first keeps text buffered before the redirect out of the file, and flushing again
    // before the restore keeps the run's own text in it.
    std::fflush(stderr);
    const auto file =
        std::filesystem::temp_directory_path() / ("offline-diarizer-stderr-" + std::to_string(::getpid()));
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // The original standard error is saved on a spare descriptor and restored afterwards;
    // descriptor 2 points at the file in between.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // A throwing body becomes a test failure instead of escaping, so standard error is put back in
    // either case.
    try {
        body();
    } catch (...) {
        ADD_FAILURE() << "the run failed";
    }
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    // Reads what was written, with a 1 MiB limit, then deletes the file.
    std::string text = platform::FileIO::readRegularFile(file, std::size_t{1} << 20);
    std::filesystem::remove(file);
    return text;
}

// One-second windows match the 16000-sample windows of the scripted segmentation at 16 kHz.
OfflineDiarizerConfig oneSecondWindows() {
    OfflineDiarizerConfig config;
    config.segmentation.windowDurationSeconds = 1.0;
    return config;
}

// Local speaker 0 everywhere, 2 ms per window of segmentation: long runs take a while to segment.
scripted::SegmentationOptions slowSpeech() {
    scripted::SegmentationOptions options{.windowSamples = 16000, .frames = 10};
    // Answers class 1 for every input after sleeping 200 µs.
    options.winner = [](const std::vector<float>&, std::int64_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 1;
    };
    return options;
}

class PipelineDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        // Nothing here may reach a hub.
        ModelHub::setOfflineMode(true);
    }
    // Offline mode is switched off again so it doesn't carry over into other suites.
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // A fresh record per test; the scripted models write their calls here, including from worker
    // threads.
    std::shared_ptr<scripted::Calls> calls = std::make_shared<scripted::Calls>();
    testsupport::LogCapture log;
};

TEST_F(PipelineDriverTest, ProgressCountsAnalysisWindowsOnly) {
    OfflineDiarizerManager manager;
    // With default options the scripted segmentation picks class 0, so nothing counts as speech.
    manager.initialize(scriptedModels(calls, {}));
    // 32000 samples fit in one analysis window and one more sample needs a second, so the reported
    // total goes from 1 to 2 and done counts up to it.
    for (auto [samples, expected] :
         {std::pair<std::size_t, std::vector<std::pair<std::int64_t, std::int64_t>>>{32000, {{1, 1}}},
          {32001, {{1, 2}, {2, 2}}}}) {
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        const auto prepared =
            manager.prepare(std::vector<float>(samples, 0.1f),
                            [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
        EXPECT_EQ(progress, expected);
        EXPECT_EQ(prepared.segmentationChunkCount(), static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(prepared.embeddingCount(), 0);  // class 0 wins everywhere: nobody speaks
        // Samples passed as a vector involve no loading.
        EXPECT_EQ(prepared.audioLoadingSeconds, 0.0);
        EXPECT_GE(prepared.prepareWallSeconds, 0.0);
    }
    EXPECT_THAT(log.messages("OfflineDiarizer"), Contains(HasSubstr("Embedding extraction produced 0 vectors in ")));
}

// No samples means no windows, so the run ends in noSpeechDetected without calling the progress
// callback once.
TEST_F(PipelineDriverTest, AnEmptyRecordingFindsNoSpeechWithoutProgress) {
    OfflineDiarizerManager manager;
    manager.initialize(scriptedModels(calls, {}));
    int progress = 0;
    try {
        manager.process(std::vector<float>{}, [&](std::int64_t, std::int64_t) { ++progress; });
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), Case::noSpeechDetected);
    }
    EXPECT_EQ(progress, 0);
}

TEST_F(PipelineDriverTest, AnInvalidConfigurationFailsBeforeAnyModelIsLoaded) {
    OfflineDiarizerConfig config;
    // Validation rejects a threshold of 3, and the check runs before any model is loaded or logged
    // about.
    config.clustering.threshold = 3;
    OfflineDiarizerManager manager(config);
    try {
        manager.prepare(std::vector<float>(100, 0.1f));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), Case::invalidConfiguration);
    }
    EXPECT_FALSE(manager.models().has_value());
    EXPECT_TRUE(log.messages("OfflineDiarizerModels").empty());
}

TEST_F(PipelineDriverTest, AFailingEmbeddingWorkerFailsTheRunAndCancelsSegmentation) {
    OfflineDiarizerManager manager(oneSecondWindows());
    const auto options = slowSpeech();
    // The embedding fails as soon as a window has a local speaker with weight, which the class-1
    // winner gives every window.
    manager.initialize(scriptedModels(calls, options, [](const std::vector<float>& weights) -> std::vector<float> {
        float total = 0;
        for (float w : weights) total += w;
        if (total > 0) throw std::runtime_error("embedding broke");
        return std::vector<float>(256, 0.0f);
    }));
    // 500 windows in 16 batches of 32, each taking about 64 ms to segment.
    try {
        // 100 s at 16 kHz, that is 1,600,000 samples.
        manager.process(std::vector<float>(100 * 16000, 0.1f));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "embedding broke");
    }
    // Worker threads record batches under this mutex.
    std::lock_guard lock(calls->mutex);
    EXPECT_LT(calls->segmentationBatches.size(), 17u);
}

// Cancelling the task that runs process must stop both workers and surface as a cancellation.
TEST_F(PipelineDriverTest, CancellingTheCallerCancelsBothWorkers) {
    OfflineDiarizerManager manager(oneSecondWindows());
    const auto options = slowSpeech();
    manager.initialize(scriptedModels(calls, options));
    platform::Task<DiarizationResult> run([&] { return manager.process(std::vector<float>(100 * 16000, 0.1f)); });
    while (calls->embedding.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.cancel();
    try {
        run.value();
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    std::lock_guard lock(calls->mutex);
    EXPECT_LT(calls->segmentationBatches.size(), 17u);
}

TEST_F(PipelineDriverTest, ASourceRunReportsItsLoadingTimeAndConsistentTimings) {
    OfflineDiarizerConfig config;
    config.segmentation.windowDurationSeconds = 1.0;
    scripted::SegmentationOptions options{.windowSamples = 16000, .frames = 10};
    options.winner = [](const std::vector<float>&, std::int64_t) { return 1; };
    OfflineDiarizerManager manager(config);
    manager.initialize(scriptedModels(calls, options));
    // 48000 samples is 3 s; the 2.5 s passed in is reported as the audio loading time.
    const auto result = manager.process(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(48000, 0.1f)), 2.5);
    ASSERT_TRUE(result.timings.has_value());
    const auto& t = *result.timings;
    EXPECT_EQ(t.audioLoadingSeconds(), 2.5);
    EXPECT_EQ(t.modelCompilationSeconds(), 0.25);
    EXPECT_GE(t.postProcessingSeconds(), 0.0);
    // Total processing minus post-processing equals the sum of the staged times to within 1e-9,
    // with compilation taken from the scripted models' 0.25 s.
    EXPECT_NEAR(t.totalProcessingSeconds() - t.postProcessingSeconds(),
                t.audioLoadingSeconds() + t.modelCompilationSeconds() + t.segmentationSeconds() +
                    t.embeddingExtractionSeconds() + t.speakerClusteringSeconds(),
                1e-9);
    ASSERT_FALSE(result.segments.empty());
    // Class 1 everywhere makes a single speaker, S1.
    EXPECT_EQ(result.segments.front().speakerId(), "S1");
}

// Each stage logs its timing summary at debug level; standard error (a service's log) gets it as a
// "[Profiling] " line only when debug mode asks for it.
TEST_F(PipelineDriverTest, TimingSummariesReachStandardErrorOnlyInDebugMode) {
    scripted::SegmentationOptions options{.windowSamples = 16000, .frames = 10};
    options.winner = [](const std::vector<float>&, std::int64_t) { return 1; };
    // Each pass uses a new manager, and the log is cleared so each pass checks only its own
    // messages.
    for (const bool debugMode : {false, true}) {
        SCOPED_TRACE(debugMode ? "debug mode" : "default");
        OfflineDiarizerConfig config = oneSecondWindows();
        config.debugMode = debugMode;
        OfflineDiarizerManager manager(config);
        manager.initialize(scriptedModels(calls, options));
        log.clear();
        const std::string written = captureStandardError([&] { manager.process(std::vector<float>(48000, 0.1f)); });
        EXPECT_THAT(log.messages("OfflineSegmentation", platform::logging::LogType::debug),
                    Contains(HasSubstr("Segmentation timings: windows=")));
        EXPECT_THAT(log.messages("OfflineEmbedding", platform::logging::LogType::debug),
                    Contains(HasSubstr("Embedding timings: ")));
        if (debugMode) {
            EXPECT_THAT(written, HasSubstr("[Profiling] Segmentation timings: windows="));
            EXPECT_THAT(written, HasSubstr("[Profiling] Embedding timings: "));
        } else {
            // Without debug mode, nothing at all reaches standard error.
            EXPECT_EQ(written, "");
        }
    }
}

TEST_F(PipelineDriverTest, AFileThatCannotBeDecodedFailsWithTheFactorysError) {
    OfflineDiarizerManager manager;
    manager.initialize(scriptedModels(calls, {}));
    sonaric::testing::TemporaryDirectory directory;
    // Six bytes: a RIFF tag and a truncated size, not a decodable WAV.
    sonaric::testing::writeFile(directory / "broken.wav", {'R', 'I', 'F', 'F', 0, 0});
    EXPECT_ANY_THROW(manager.process(directory / "broken.wav"));
    // Decoding fails before any segmentation batch runs.
    EXPECT_TRUE(calls->segmentationBatches.empty());
}

// ---- The clustering phase ----

class ClusteringStageTest : public PipelineDriverTest {
protected:
    // `windows` windows of 10 frames; each embedding is (chunk, local speaker, direction sign).
    PreparedDiarization prepared(std::int64_t windows, const std::vector<std::tuple<int, int, float>>& embeddings) {
        // Window w starts at w seconds and has 10 frames of 0.1 s, 3 local speakers, and 7
        // log-prob classes all at -1. Each listed embedding sets its local speaker's weight to 1
        // over the whole window. Its 256 values are sign·(1, 2, 3, 1, 2, 3, …) and its 128 rho
        // values are sign·16/√128, a vector of length 16. Equal signs therefore give equal vectors
        // and opposite signs give opposite ones.
        PreparedDiarization p;
        p.segmentation.numChunks = windows;
        p.segmentation.numFrames = 10;
        p.segmentation.numSpeakers = 3;
        p.segmentation.frameDuration = 0.1;
        for (std::int64_t w = 0; w < windows; ++w) {
            p.segmentation.chunkOffsets.push_back(static_cast<double>(w));
            p.segmentation.logProbs.push_back(std::vector<std::vector<float>>(10, std::vector<float>(7, -1.0f)));
            p.segmentation.speakerWeights.push_back(std::vector<std::vector<float>>(10, std::vector<float>(3, 0.0f)));
        }
        for (const auto& [chunk, speaker, sign] : embeddings) {
            auto& weights = p.segmentation.speakerWeights[static_cast<std::size_t>(chunk)];
            for (std::size_t t = 0; t < weights.size(); ++t) weights[t][static_cast<std::size_t>(speaker)] = 1.0f;
            TimedEmbedding e;
            e.chunkIndex = chunk;
            e.speakerIndex = speaker;
            e.endFrame = 9;
            e.frameWeights.assign(10, 1.0f);
            e.startTime = chunk;
            e.endTime = chunk + 1.0;
            e.embedding256.assign(256, 0.0f);
            for (std::size_t i = 0; i < 256; ++i) e.embedding256[i] = sign * (1.0f + static_cast<float>(i % 3));
            e.rho128.assign(128, sign * 16.0 / std::sqrt(128.0));
            p.timedEmbeddings.push_back(e);
        }
        return p;
    }

    OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}) {
        OfflineDiarizerManager m(config);
        // Initialized with scripted models on default options, so cluster has models to use.
        m.initialize(scriptedModels(calls, {}));
        return m;
    }
};

TEST_F(ClusteringStageTest, WithoutModelsOrEmbeddingsThereIsNothingToCluster) {
    try {
        // A manager without models fails with modelNotLoaded for "offline-diarizer" even when
        // there are embeddings; with models but no embeddings, the case is noSpeechDetected.
        OfflineDiarizerManager().cluster(prepared(1, {{0, 0, 1}}));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error, OfflineDiarizationError::modelNotLoaded("offline-diarizer"));
    }
    try {
        manager().cluster(prepared(1, {}));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), Case::noSpeechDetected);
    }
}

TEST_F(ClusteringStageTest, OneEmbeddingIsOneSpeaker) {
    const auto result = manager().cluster(prepared(1, {{0, 0, 1}}));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId(), "S1");
    EXPECT_EQ(result.speakerDatabase->size(), 1u);
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

TEST_F(ClusteringStageTest, OppositeEmbeddingsBecomeTwoSpeakersAcrossWindows) {
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    // Windows 0 and 2 carry the positive vector and window 1 the negative one, so the first and
    // last embeddings share a speaker.
    const auto result = manager(config).cluster(prepared(3, {{0, 0, 1}, {1, 0, -1}, {2, 1, 1}}));
    ASSERT_TRUE(result.chunkEmbeddings.has_value());
    std::vector<std::string> ids;
    for (const auto& c : *result.chunkEmbeddings) ids.push_back(c.speakerId);
    EXPECT_THAT(ids, ElementsAre("S1", "S2", "S1"));
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
}

TEST_F(ClusteringStageTest, ANonFiniteEmbeddingIsLeftOutOfClusteringButStillAssigned) {
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    auto p = prepared(3, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}});
    // One NaN drops that embedding from clustering, yet all three still get a chunk assignment.
    p.timedEmbeddings[1].embedding256[5] = std::numeric_limits<float>::quiet_NaN();
    const auto result = manager(config).cluster(p);
    EXPECT_THAT(log.messages("OfflineDiarizer"), Contains("Clustering will use 2/3 embeddings (NaN filtered)"));
    EXPECT_EQ(result.chunkEmbeddings->size(), 3u);

    // Infinity isn't filtered: every embedding now holds one, and the count stays at 3/3.
    for (auto& e : p.timedEmbeddings) e.embedding256[0] = std::numeric_limits<float>::infinity();
    manager(config).cluster(p);
    EXPECT_THAT(log.messages("OfflineDiarizer"), Contains("Clustering will use 3/3 embeddings (NaN filtered)"));
}

TEST_F(ClusteringStageTest, ConstrainedAssignmentGivesEachLocalSpeakerOfAWindowItsOwnSpeaker) {
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    // Window 0 holds three local speakers for two speakers: one of them stays unassigned.
    auto result = manager(config).cluster(prepared(2, {{0, 0, 1}, {0, 1, -1}, {0, 2, 1}, {1, 0, -1}}));
    std::vector<std::string> ids;
    for (const auto& c : *result.chunkEmbeddings) ids.push_back(c.speakerId);
    EXPECT_EQ(std::count(ids.begin(), ids.begin() + 3, "S-1"), 1);
    EXPECT_NE(ids[0], ids[1]);

    // An exact speaker count of 1 re-clusters, after which the nearest centroid decides.
    config.clustering.numSpeakers = 1;
    result = manager(config).cluster(prepared(2, {{0, 0, 1}, {0, 1, -1}, {1, 0, -1}}));
    for (const auto& c : *result.chunkEmbeddings) EXPECT_EQ(c.speakerId, "S1");
}

TEST_F(ClusteringStageTest, AnExportIntoAMissingFolderFailsTheCall) {
    OfflineDiarizerConfig config;
    config.exportSettings.embeddingsPath = "/nonexistent-folder-of-the-test/embeddings.json";
    EXPECT_ANY_THROW(manager(config).cluster(prepared(1, {{0, 0, 1}})));
}

TEST(ClusteringHelpers, HandleDegenerateInput) {
    using M = OfflineDiarizerManager;
    // With no centroids every embedding gets 0. With centroids the most similar one wins: {1,0}
    // matches the second centroid {1,0}, giving 1, and {0,1} matches the first, giving 0.
    EXPECT_THAT(M::nearestCentroidAssignments({{1, 0}, {0, 1}}, {}), ElementsAre(0, 0));
    EXPECT_THAT(M::nearestCentroidAssignments({{1, 0}, {0, 1}}, {{0, 1}, {1, 0}}), ElementsAre(1, 0));
    EXPECT_TRUE(M::nearestCentroidAssignments({}, {{1}}).empty());
    // One embedding with two labels gives nothing. With labels {1,1,0}, centroid 0 is {5,5} and
    // centroid 1 is the mean of {1,0} and {3,2}, which is {2,1}.
    EXPECT_TRUE(M::labelMeanCentroids({{1, 0}}, {0, 1}).empty());
    EXPECT_EQ(M::labelMeanCentroids({{1, 0}, {3, 2}, {5, 5}}, {1, 1, 0}),
              (std::vector<std::vector<double>>{{5, 5}, {2, 1}}));
    EXPECT_EQ(M::meanCentroid({{1, 0}, {3, 2}}), (std::vector<std::vector<double>>{{2, 1}}));
    EXPECT_TRUE(M::meanCentroid({}).empty());
    // A zero vector, a length mismatch ({2,0} against {1,0,0}) or an empty vector each score 0,
    // while {2,0} against {1,1} scores 2/(2·√2) = √0.5.
    const auto scores = M::cosineScores({{0, 0}, {2, 0}, {}}, {{1, 1}, {1, 0, 0}});
    EXPECT_EQ(scores[0][0], 0.0);
    EXPECT_NEAR(scores[1][0], std::sqrt(0.5), 1e-12);
    EXPECT_EQ(scores[1][1], 0.0);
    EXPECT_EQ(scores[2][0], 0.0);

    VBxOutput vbx;
    vbx.gamma = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    // The third cluster, with weight 1e-7 and no gamma mass, yields no centroid, leaving {2,0} and
    // {0,4} from the two gamma rows.
    vbx.pi = {0.5, 0.5, 1e-7};
    EXPECT_EQ(M::speakerCentroids({{2, 0}, {0, 4}}, vbx, {0, 0}), (std::vector<std::vector<double>>{{2, 0}, {0, 4}}));
    vbx.pi = {};
    // Without cluster weights, the embeddings are averaged into the single centroid {1,2}.
    EXPECT_EQ(M::speakerCentroids({{2, 0}, {0, 4}}, vbx, {0, 0}), (std::vector<std::vector<double>>{{1, 2}}));
    vbx.wasAdjusted = true;
    vbx.centroids = {{9, 9}};
    // Adjusted output returns its own centroids unchanged.
    EXPECT_EQ(M::speakerCentroids({{2, 0}}, vbx, {0}), (std::vector<std::vector<double>>{{9, 9}}));

    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 2;
    std::vector<TimedEmbedding> timed(4);
    timed[0].chunkIndex = 0;
    timed[1].chunkIndex = 1, timed[1].speakerIndex = 1;
    timed[2].chunkIndex = 5;  // outside the windows
    timed[3].chunkIndex = 1, timed[3].speakerIndex = 1;
    // Rows are windows and columns are local speakers, and a slot that no embedding fills is -2.
    // Embedding 2 names window 5, outside the two windows, and changes nothing. Embedding 3, with
    // label 7, lands on the slot that embedding 1 set to 1, and the slot keeps 1.
    EXPECT_EQ(M::chunkSpeakerAssignments(segmentation, timed, {0, 1, 0, 7}, 2),
              (std::vector<std::vector<std::int64_t>>{{0, -2}, {-2, 1}}));
}

}  // namespace
