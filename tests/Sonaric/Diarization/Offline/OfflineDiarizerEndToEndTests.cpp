// The offline diarizer on the tiny real bundle set, loaded from a local hub and run through the
// executor on generated recordings.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace {

using namespace sonaric;
namespace fs = std::filesystem;

// Fixture whose hub, staging folder and repository are created once for the suite and shared by
// all its tests, while each test gets its own models folder and log capture; SetUp registers the
// repository again for every test.
class OfflineDiarizerHubTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test: the repository is built from the tiny diarizer
    // bundles written into the staging folder, and the logger stops mirroring to the console.
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        hub = new fakehub::FakeHub();
        staging = new sonaric::testing::TemporaryDirectory();
        repository = new fakehub::HubRepository(tinydiarizer::hubRepository(staging->path()));
    }

    void SetUp() override {
        // Resetting the hub clears its request log, so download and request checks count only this
        // test's traffic; the repository is then added back.
        hub->reset();
        hub->addRepository(*repository);
        ModelHub::setOfflineMode(false);
        ModelRegistry::setBaseURL(hub->baseURL());
        ModelRegistry::setRevisionOverrides({});
        // Retries sleep through this no-op, so a retried request is repeated at once instead of
        // waiting.
        RetryPolicy::setSleepFunction([](double) {});
    }

    void TearDown() override {
        RetryPolicy::setSleepFunction(nullptr);
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetBaseURL();
    }

    // Only requests whose path contains "/resolve/" are counted, so other kinds of hub request
    // don't add to the total.
    std::size_t fileDownloads() const {
        std::size_t count = 0;
        for (const auto& request : hub->requests())
            if (request.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }

    static inline fakehub::FakeHub* hub = nullptr;
    static inline sonaric::testing::TemporaryDirectory* staging = nullptr;
    static inline fakehub::HubRepository* repository = nullptr;
    // Per-test folder holding the Models root and the generated recording.
    sonaric::testing::TemporaryDirectory models;
    testsupport::LogCapture log;
};

// The speaker label of each turn: the label whose segments cover most of the turn.
std::map<int, std::string> labelsOfTurns(const DiarizationResult& result, const std::vector<tinydiarizer::Turn>& turns,
                                         std::vector<double>& coverage) {
    // For each turn, overlap seconds are summed per speaker id and the largest sum wins; coverage
    // gets that overlap divided by the turn's length. Example: a turn of 1.0–5.0 s with S1 on
    // 1.2–4.8 and S2 on 4.8–5.0 gives S1 and coverage 3.6 / 4 = 0.9. A turn no segment touches
    // gets coverage 0 and no entry in labels, so the map can be smaller than turns. On a tie, the
    // first id in map order wins.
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
    // Mono, 16 kHz, float32 samples, 24 s long.
    sonaric::testing::writeWav(file, tinydiarizer::recording(turns, 24.0), 1, 16000,
                               sonaric::testing::WavSampleType::float32);

    OfflineDiarizerManager manager;
    // Downloads the bundles from the fake hub into Models under the test's folder, then loads
    // them.
    manager.prepareModels(models.path() / "Models");
    ASSERT_TRUE(manager.models().has_value());
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const DiarizationResult result =
        manager.process(file, [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });

    // Twelve windows of 10 s every 2 s over 24 s.
    ASSERT_EQ(progress.size(), 12u);
    // The callback reports windows done and the total, with done counting from 1 to 12.
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{1}, std::int64_t{12}));
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{12}, std::int64_t{12}));

    std::vector<double> coverage;
    const auto labels = labelsOfTurns(result, turns, coverage);
    // Every turn must get a label covering more than 90% of it; the first and third turns share a
    // voice and the second has the other.
    ASSERT_EQ(labels.size(), 3u);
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
    // Chunk embeddings are present only when the config asks to expose them, which the default
    // manager doesn't.
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
    // The temporary sample file of the run is gone.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(entry.path().filename().string().find("sonaric-streaming-" + std::to_string(::getpid())),
                  std::string::npos);
}

}  // namespace
