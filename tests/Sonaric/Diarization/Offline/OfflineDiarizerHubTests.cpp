// The offline diarizer on the tiny real bundle set, loaded from a local hub and run through the
// executor on generated recordings.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "tests/Sonaric/Diarization/Offline/DiarizerHubTest.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace {

using namespace std::chrono_literals;

using namespace sonaric;
namespace fs = std::filesystem;

// Fixture built on the shared hub fixture, templated on the tiny repository; the hub, models
// folder, log capture, logged and resetHub come from that base. The helpers here name the model
// root and the diarization folder under it, count file downloads, and install the models ahead of
// a test.
class OfflineDiarizerHubTest : public tinydiarizer::DiarizerHubTest<tinydiarizer::hubRepository> {
protected:
    // Counts requests whose path contains "/resolve/", the ones that fetch file contents; other
    // requests are ignored.
    std::size_t fileDownloads() const {
        std::size_t count = 0;
        for (const auto& request : hub->requests())
            if (request.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }

    fs::path root() const { return models.path() / "Models"; }
    // The bundles and plda-parameters.json land in this folder under the root.
    fs::path folder() const { return root() / "speaker-diarization"; }

    // Installs the repository with a first manager and forgets what that logged and requested.
    void install() {
        // A separate manager downloads and loads the models. Resetting the hub and clearing the
        // log afterwards leave only the next manager's requests and messages for the assertions.
        OfflineDiarizerManager first;
        first.prepareModels(root());
        resetHub();
        log.clear();
    }
};

// The speaker label of each turn: the label whose segments cover most of the turn.
std::map<int, std::string> labelsOfTurns(const DiarizationResult& result, const std::vector<tinydiarizer::Turn>& turns,
                                         std::vector<double>& coverage) {
    // Same per-turn majority labelling: overlap seconds are summed per speaker id and the largest
    // is taken, and coverage is that overlap over the turn length. A turn that no segment touches
    // gets coverage 0 and no label.
    std::map<int, std::string> labels;
    coverage.clear();
    for (std::size_t t = 0; t < turns.size(); ++t) {
        std::map<std::string, double> overlap;
        for (const auto& segment : result.segments) {
            const double from = std::max<double>(segment.startTimeSeconds(), turns[t].start);
            const double to = std::min<double>(segment.endTimeSeconds(), turns[t].end);
            if (to > from) overlap[segment.speakerId()] += to - from;
        }
        auto best = std::max_element(overlap.begin(), overlap.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        if (best == overlap.end()) {
            coverage.push_back(0);
            continue;
        }
        coverage.push_back(best->second / (turns[t].end - turns[t].start));
        labels.emplace(static_cast<int>(t), best->first);
    }
    return labels;
}

TEST_F(OfflineDiarizerHubTest, AFileOfTwoSpeakersIsDiarizedEndToEndFromTheLocalHub) {
    const auto turns = tinydiarizer::twoSpeakerTurns();
    const fs::path file = models / "meeting.wav";
    // A 24 s mono 16 kHz float32 WAV of the generated tones.
    sonaric::testing::writeWav(file, tinydiarizer::recording(turns, 24.0), 1, 16000,
                               sonaric::testing::WavSampleType::float32);

    OfflineDiarizerManager manager;
    manager.prepareModels(models.path() / "Models");
    ASSERT_TRUE(manager.models().has_value());
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const DiarizationResult result =
        manager.process(file, [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });

    // Twelve windows of 10 s every 2 s over 24 s.
    ASSERT_EQ(progress.size(), 12u);
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{1}, std::int64_t{12}));
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{12}, std::int64_t{12}));

    std::vector<double> coverage;
    const auto labels = labelsOfTurns(result, turns, coverage);
    ASSERT_EQ(labels.size(), 3u);
    // Each turn must be over 90% covered by its label; turns 0 and 2 are the same voice and turn 1
    // is the other.
    for (double c : coverage) EXPECT_GT(c, 0.9);
    EXPECT_EQ(labels.at(0), labels.at(2));
    EXPECT_NE(labels.at(0), labels.at(1));
    std::set<std::string> speakers;
    for (const auto& segment : result.segments) speakers.insert(segment.speakerId());
    EXPECT_EQ(speakers.size(), 2u);
    // Turns start and end where the tones do, to within a few segmentation frames, and nothing is
    // attributed to the pauses.
    for (const auto& segment : result.segments) {
        bool insideATurn = false;
        for (const auto& turn : turns)
            if (segment.startTimeSeconds() >= turn.start - 0.35 && segment.endTimeSeconds() <= turn.end + 0.35)
                insideATurn = true;
        EXPECT_TRUE(insideATurn) << segment.speakerId() << " " << segment.startTimeSeconds() << "-"
                                 << segment.endTimeSeconds();
    }
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_GT(result.timings->audioLoadingSeconds(), 0.0);
    // Not exposed under the default config.
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
    // The temporary sample file of the run is gone.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(entry.path().filename().string().find("sonaric-streaming-" + std::to_string(::getpid())),
                  std::string::npos);
}

// The speaker of the segment that covers `seconds`, or "" where none does.
std::string speakerAt(const DiarizationResult& result, double seconds) {
    // The test is half-open, so a segment that ends exactly at seconds doesn't cover it; where
    // segments overlap, the first in result order wins.
    for (const auto& segment : result.segments)
        if (segment.startTimeSeconds() <= seconds && seconds < segment.endTimeSeconds()) return segment.speakerId();
    return "";
}

// The windows that reach past the end of a recording end in padding, and the pipeline re-centres
// their feature rows on the voiced frames alone: where those frames hold one voice only, an embedding
// read from the rows' mean levels is cancelled and the voice's last seconds went to another speaker.
TEST_F(OfflineDiarizerHubTest, ARecordingEndingInALongTurnKeepsThatVoiceToTheEnd) {
    struct Case {
        const char* name;
        std::vector<tinydiarizer::Turn> turns;  // the last one runs to the recording's end
    };
    // Each turn is (voice, start, end) in seconds. The recording is cut at the last turn's end, so
    // that turn runs into the final, padded windows.
    const std::vector<Case> cases = {
        {"8 s of the second voice, heard before", {{1, 0.5, 4.5}, {0, 5.5, 9.5}, {1, 10.5, 18.5}}},
        {"12 s of the first voice, heard before", {{0, 0.5, 4.5}, {1, 5.5, 9.5}, {0, 10.5, 22.5}}},
        {"10 s of a voice heard only there", {{0, 0.5, 7.5}, {1, 8.5, 18.5}}},
    };
    OfflineDiarizerManager manager;
    manager.prepareModels(root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& last = c.turns.back();
        // In-memory samples go straight to process, without a file.
        const auto result = manager.process(tinydiarizer::recording(c.turns, last.end));
        // The last voice's speaker is the one of its first turn (its first second where that is the
        // last turn itself); the other voice's turns have another.
        std::string expected;
        // Takes the label half a second into the last voice's first turn; in the third case that
        // first turn is the last one.
        for (const auto& turn : c.turns)
            if (turn.speaker == last.speaker) {
                expected = speakerAt(result, turn.start + 0.5);
                break;
            }
        // If nothing covers that instant, the test stops here rather than comparing against "".
        ASSERT_NE(expected, "");
        for (const auto& turn : c.turns) {
            if (turn.speaker == last.speaker) continue;
            // Each turn of the other voice is checked at its midpoint.
            EXPECT_NE(speakerAt(result, (turn.start + turn.end) / 2), expected) << "the other voice's turn";
        }
        // One probe per second, starting 0.5 s into the last turn. For 10.5–18.5 s that gives
        // 11.0, 12.0, …, 18.0: eight probes, the last one half a second before the recording ends.
        for (double t = last.start + 0.5; t < last.end; t += 1.0)
            EXPECT_EQ(speakerAt(result, t), expected) << "at " << t << " s of " << last.end << " s";
    }
}

}  // namespace

namespace {

// The first call downloads, loads and prewarms the models; a second call on the same manager does
// nothing but log.
TEST_F(OfflineDiarizerHubTest, TheFirstPreparationDownloadsLoadsAndWarmsUpAndTheSecondOnlyLogs) {
    OfflineDiarizerManager manager;
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    // The requested compute units reach segmentation, embedding and PLDA, while the fbank model is
    // loaded for the CPU only, as the checks and the ready message below show.
    manager.prepareModels(root(), configuration);
    ASSERT_TRUE(manager.models().has_value());
    EXPECT_GT(fileDownloads(), 0u);
    EXPECT_TRUE(fs::exists(folder() / "plda-parameters.json"));
    // The tiny bundle's psi is 128 ones.
    EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, 1.0));
    EXPECT_EQ(manager.models()->fbankModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.models()->segmentationModel->configuration().computeUnits,
              coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logged("OfflineDiarizerModels", "Loading offline diarization models from " + root().string()));
    EXPECT_TRUE(logged("OfflineDiarizerModels", "Offline diarization models ready (compile: "));
    const auto ready = log.messages("OfflineDiarizerModels").back();
    // The fixed text that follows the compile seconds in the ready message, naming the units of
    // each model.
    EXPECT_NE(ready.find("s, computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)"),
              std::string::npos)
        << ready;
    EXPECT_TRUE(logged("OfflineDiarizer", "Offline diarizer models loaded from " + root().string()));
    EXPECT_TRUE(logged("OfflineDiarizer", "Segmentation model prewarmed in "));
    EXPECT_TRUE(logged("OfflineDiarizer", "Embedding stack prewarmed in "));

    // Clears the request log so the empty check below covers only the second call.
    hub->reset();
    log.clear();
    manager.prepareModels(root());
    EXPECT_EQ(log.messages("OfflineDiarizer"),
              std::vector<std::string>{"Offline diarizer models already prepared; skipping load"});
    EXPECT_TRUE(hub->requests().empty());
}

// A local file that can't be decoded makes the first load fail. The manager logs that error, falls
// back to a fresh download and compile, and ends with working models.
TEST_F(OfflineDiarizerHubTest, ACorruptCacheIsDeletedAndDownloadedAgainByTheFallback) {
    install();
    // The models load, but the parameters file is damaged: only a fresh download repairs it.
    std::ofstream(folder() / "plda-parameters.json", std::ios::trunc) << "{\"tensors\": 7}";
    OfflineDiarizerManager manager;
    manager.prepareModels(root());
    ASSERT_TRUE(manager.models().has_value());
    // The 128 psi values come from the freshly downloaded copy.
    EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
    EXPECT_EQ(
        log.messages("OfflineDiarizer", platform::logging::LogType::error),
        std::vector<std::string>{
            "Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA psi parameters"});
    EXPECT_TRUE(logged("OfflineDiarizer", "Attempting fallback download and compilation"));
    EXPECT_TRUE(logged("OfflineDiarizer", "Fallback download + compile completed in "));
    EXPECT_GT(fileDownloads(), 0u);
}

// The third argument forces a fresh download even though a prepared set is already installed.
TEST_F(OfflineDiarizerHubTest, ForcedRedownloadReplacesInstalledModelsFromAFreshFolder) {
    install();
    OfflineDiarizerManager manager;
    manager.prepareModels(root());
    const auto previous = manager.models()->segmentationModel;
    // The reset empties the request log, and the repository is registered again so the forced
    // download can be served and counted.
    hub->reset();
    hub->addRepository(*repository);
    manager.prepareModels(root(), std::nullopt, true);
    // A new segmentation model object shows the models were reloaded rather than kept.
    EXPECT_NE(manager.models()->segmentationModel, previous);
    EXPECT_GT(fileDownloads(), 0u);
}

// The local parameters are broken and the hub serves broken ones too, so the fallback load fails
// as well. Its error is the one thrown, while the first error is only logged.
TEST_F(OfflineDiarizerHubTest, BothLoadsFailingLeaveNoModelsAndReportTheSecondError) {
    install();
    std::ofstream(folder() / "plda-parameters.json", std::ios::trunc) << "{}";
    hub->updateRepository(repository->id(),
                          [](fakehub::HubRepository& r) { r.addFile("plda-parameters.json", "[]", false); });
    OfflineDiarizerManager manager;
    try {
        manager.prepareModels(root());
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "Failed to decode PLDA psi parameters");
    }
    // No partial model set is kept after both loads fail.
    EXPECT_FALSE(manager.models().has_value());
    EXPECT_TRUE(logged("OfflineDiarizer", "Fallback offline diarizer model load failed: "));
}

// A failed load that cannot be repaired by downloading again must not cost the installed models: the
// speech service runs offline, and a cancelled job must not uninstall the diarizer.
TEST_F(OfflineDiarizerHubTest, OfflineModeKeepsTheCacheAfterAFailedLoad) {
    // In offline mode no fallback download is tried: the load error is thrown as a PlatformError,
    // the hub sees no request, and the installed bundles stay on disk.
    install();
    std::ofstream(folder() / "plda-parameters.json", std::ios::trunc) << "not json";
    ModelHub::setOfflineMode(true);
    OfflineDiarizerManager manager;
    EXPECT_THROW(manager.prepareModels(root()), platform::PlatformError);
    EXPECT_FALSE(manager.models().has_value());
    EXPECT_TRUE(fs::exists(folder() / "Segmentation.mlmodelc" / "model.mil"));
    EXPECT_FALSE(logged("OfflineDiarizer", "Attempting fallback download and compilation"));
    EXPECT_TRUE(hub->requests().empty());

    // A missing bundle offline is the hub's error after one attempt; the rest of the folder stays.
    fs::remove_all(folder() / "FBank.mlmodelc");
    EXPECT_ANY_THROW(manager.prepareModels(root()));
    EXPECT_TRUE(fs::exists(folder() / "Segmentation.mlmodelc" / "model.mil"));
    EXPECT_TRUE(hub->requests().empty());
}

// A download held by the hub is cancelled midway. The error must be a cancellation, and the
// installed files must survive without a fallback attempt.
TEST_F(OfflineDiarizerHubTest, ACancelledPreparationKeepsTheCache) {
    install();
    // Removing one bundle forces the preparation to download it again.
    fs::remove_all(folder() / "FBank.mlmodelc");
    hub->setStandingAnswer(
        fakehub::FakeHub::resolvePath(repository->id(), "FBank.mlmodelc/weights/weight.bin", repository->revision()),
        fakehub::Answer::held());
    OfflineDiarizerManager manager;
    platform::Task<void> task([&] { manager.prepareModels(root()); });
    // Waits up to 20 s until the weight download is actually held, so the cancel lands during the
    // download.
    ASSERT_TRUE(hub->waitForHeldRequests(1, 20s));
    // Cancelling before releasing means the held request finishes only after cancellation was
    // requested.
    task.cancel();
    hub->releaseAllHeld();
    try {
        task.value();
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    EXPECT_FALSE(manager.models().has_value());
    EXPECT_TRUE(fs::exists(folder() / "Segmentation.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(folder() / "plda-parameters.json"));
    EXPECT_FALSE(logged("OfflineDiarizer", "Attempting fallback download and compilation"));
}

// The hub answers 503 to the removed bundle's weights. The retryable error reaches the caller, no
// fallback is attempted, and the rest of the folder stays.
TEST_F(OfflineDiarizerHubTest, ATransientNetworkFailureKeepsTheCache) {
    install();
    fs::remove_all(folder() / "FBank.mlmodelc");
    hub->setStandingAnswer(
        fakehub::FakeHub::resolvePath(repository->id(), "FBank.mlmodelc/weights/weight.bin", repository->revision()),
        fakehub::Answer::withStatus(503));
    OfflineDiarizerManager manager;
    try {
        manager.prepareModels(root());
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isRetryable(std::current_exception()));
    }
    EXPECT_TRUE(fs::exists(folder() / "Segmentation.mlmodelc" / "model.mil"));
    EXPECT_FALSE(logged("OfflineDiarizer", "Attempting fallback download and compilation"));
}

// A manager that was never prepared prepares itself on the first process call, under the default
// root derived from XDG_DATA_HOME, and keeps the models afterwards.
TEST_F(OfflineDiarizerHubTest, ARunWithoutModelsPreparesThemFromTheDefaultRootAndKeepsThem) {
    const std::string previous = platform::ProcessInfo::environmentValue("XDG_DATA_HOME").value_or("");
    ::setenv("XDG_DATA_HOME", (models.path() / "data").c_str(), 1);
    OfflineDiarizerManager manager;
    const auto samples = tinydiarizer::recording({{0, 0.5, 4.0}}, 5.0);
    const auto result = manager.process(samples);
    // The variable is restored before the assertions, so a failed check below doesn't leave it
    // pointing at the test's folder.
    if (previous.empty())
        ::unsetenv("XDG_DATA_HOME");
    else
        ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    ASSERT_TRUE(manager.models().has_value());
    // The default root is Sonaric/Models under the data home.
    EXPECT_TRUE(fs::exists(models.path() / "data" / "Sonaric" / "Models" / "speaker-diarization"));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId(), "S1");
    // A 0.15 s tolerance around the tone's 0.5–4.0 s span.
    EXPECT_NEAR(result.segments[0].startTimeSeconds(), 0.5, 0.15);
    EXPECT_NEAR(result.segments[0].endTimeSeconds(), 4.0, 0.15);
    // In-memory samples have no loading time.
    EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
}

}  // namespace
