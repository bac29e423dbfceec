// Loading the NeuTTS models against the fake hub (present files, one missing sample, a failing
// sample fetch, a caller's root, offline mode), and the manager speaking through tiny real prefill,
// stateful decode and codec bundles run by the executor.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsManager.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsModels.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "tests/Sonaric/TTS/NeuTTS/NeuTtsTestSupport.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"

namespace sonaric {
namespace neutts_models_tests {

namespace fs = std::filesystem;
namespace C = NeuTtsConstants;
namespace Names = ModelNames::NeuTts;

const std::string repoID = "Kestrow/neutts-wenlo-coreml";

class NeuTtsModelsTest : public ttshub::TtsHubTest {
protected:
    void SetUp() override {
        TtsHubTest::SetUp();
        staged = directory / "staged";
        neuttstest::writeTinyRepository(staged);
    }

    // The hub copy of the tiny repository: the staged files, byte for byte.
    void publish() {
        fakehub::HubRepository repository(repoID);
        for (const auto& entry : fs::recursive_directory_iterator(staged))
            if (entry.is_regular_file())
                repository.addFile(fs::relative(entry.path(), staged).generic_string(), readFile(entry.path()));
        hub->addRepository(std::move(repository));
    }

    // A local copy of the staged repository under `root`.
    fs::path copyTo(const fs::path& root) {
        const auto repoDir = root / "neutts-wenlo";
        fs::create_directories(root);
        fs::copy(staged, repoDir, fs::copy_options::recursive);
        return repoDir;
    }

    std::vector<std::string> samplePaths() const {
        std::vector<std::string> paths;
        for (const auto& path : filePaths())
            if (path.find("/samples/") != std::string::npos) paths.push_back(path);
        return paths;
    }

    static std::string samplePath(const std::string& speaker) {
        return fakehub::FakeHub::resolvePath(repoID, "samples/" + speaker + ".json");
    }

    fs::path defaultRoot() const { return directory / "home" / ".cache" / "sonaric" / "Models"; }

    fs::path staged;
};

TEST_F(NeuTtsModelsTest, CompleteCopyLoadsWithoutNetwork) {
    const auto repoDir = copyTo(directory / "root");
    const auto models = NeuTtsModels::load(directory / "root");
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(models.repoDir, repoDir);
    EXPECT_TRUE(loggedIn("NeuTtsModels", "NeuTTS-Wenlo assets found in cache at " + repoDir.string()));
    EXPECT_EQ(models.prefill->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(models.decode->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.codec->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.tokenizer->tokenId("<|speech_0|>"), neuttstest::speechZero);
    EXPECT_EQ(models.decode->modelDescription().stateDescriptions().size(), 56u);
}

TEST_F(NeuTtsModelsTest, OneMissingSampleRunsTheHubThenFetchesOnlyIt) {
    publish();
    const auto repoDir = copyTo(directory / "root");
    fs::remove(repoDir / "samples" / "paul.json");
    std::vector<double> fractions;
    NeuTtsModels::load(directory / "root",
                       [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted); });
    // The hub's reports reach the handler; the sample fetch adds none.
    EXPECT_FALSE(fractions.empty());
    EXPECT_TRUE(loggedIn("NeuTtsModels", "Downloading NeuTTS-Wenlo CoreML assets from HuggingFace\u2026"));
    EXPECT_FALSE(treeRequests().empty());
    EXPECT_EQ(samplePaths(), (std::vector<std::string>{samplePath("paul")}));
    EXPECT_EQ(readFile(repoDir / "samples" / "paul.json"), neuttstest::tinySample(1));
    EXPECT_TRUE(
        loggedIn("NeuTtsModels", "Fetching neutts samples/paul.json from " + hub->baseURL() + samplePath("paul")));
}

TEST_F(NeuTtsModelsTest, FailedSampleFetchKeepsEarlierSamples) {
    publish();
    hub->enqueue(samplePath("sophie"), fakehub::Answer::withStatus(404));
    try {
        NeuTtsModels::load(directory / "root");
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.errorDescription(),
                  "Unexpected response (status 404) while downloading neutts samples/sophie.json");
    }
    const auto samples = directory / "root" / "neutts-wenlo" / "samples";
    EXPECT_TRUE(fs::exists(samples / "emily.json"));
    EXPECT_TRUE(fs::exists(samples / "paul.json"));
    EXPECT_FALSE(fs::exists(samples / "sophie.json"));
    EXPECT_FALSE(fs::exists(samples / "steven.json"));
    // Nothing went to the default root, and no partial sample file remains.
    EXPECT_FALSE(fs::exists(defaultRoot()));
    for (const auto& entry : fs::directory_iterator(samples))
        EXPECT_TRUE(entry.path().filename() == "emily.json" || entry.path().filename() == "paul.json") << entry.path();

    // The next load resumes: the bundles are there, only the two samples are fetched.
    hub->reset();
    publish();
    const auto models = NeuTtsModels::load(directory / "root");
    EXPECT_EQ(samplePaths(), (std::vector<std::string>{samplePath("sophie"), samplePath("steven")}));
    EXPECT_EQ(models.repoDir, directory / "root" / "neutts-wenlo");
}

TEST_F(NeuTtsModelsTest, OfflineModeRefusesTheDownload) {
    publish();
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(NeuTtsModels::load(directory / "root"), DownloadError);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(NeuTtsModelsTest, SummaryLine) {
    NeuTtsSynthesizer::Result result;
    result.samples.assign(36000, 0.0f);
    result.codeCount = 75;
    result.prefillSeconds = 0.1239;
    result.decodeSeconds = 0.5;
    result.generatedTokenCount = 51;
    result.codecSeconds = 0.0429;
    EXPECT_EQ(NeuTtsManager::summary(result),
              "Synthesized 1.5s (75 codes): prefill 123ms, decode 9.80ms/token, codec 42ms");
    result.generatedTokenCount = 0;
    EXPECT_EQ(NeuTtsManager::summary(result),
              "Synthesized 1.5s (75 codes): prefill 123ms, decode 500.00ms/token, codec 42ms");
}

// The manager downloads into the default root on its first synthesis, then speaks with every
// preset speaker and emotion through the executor.
TEST_F(NeuTtsModelsTest, ManagerSpeaksEverySpeakerAndEmotionThroughRealBundles) {
    publish();
    NeuTtsManager manager;
    const auto first = manager.synthesize("hi", C::defaultSpeaker, C::defaultEmotion, C::temperature, C::topK, 7);
    ASSERT_TRUE(manager.models().has_value());
    EXPECT_EQ(manager.models()->repoDir, defaultRoot() / "neutts-wenlo");
    EXPECT_TRUE(fs::exists(defaultRoot() / "neutts-wenlo" / "samples" / "steven.json"));
    EXPECT_TRUE(loggedIn("NeuTtsManager", "NeuTTS-Wenlo models ready"));
    EXPECT_TRUE(loggedContainingIn("NeuTtsManager", "Synthesized 1.0s (50 codes): prefill "));
    // 50 codes of 5, each 480 samples of 0.05.
    EXPECT_EQ(first.sampleRate, 24000);
    ASSERT_EQ(first.samples.size(), 24000u);
    EXPECT_FLOAT_EQ(first.samples.front(), 0.05f);
    EXPECT_FLOAT_EQ(first.samples.back(), 0.05f);

    // Every speaker and every emotion once (emily with neutral was the first): speaker i % 4 with
    // emotion i. A synthesis moves a few hundred MB of caches, so the full product is not run.
    hub->reset();
    for (std::size_t i = 0; i < C::emotions.size(); ++i) {
        if (C::emotions[i] == C::defaultEmotion) continue;
        const auto speaker = C::speakers[i % C::speakers.size()];
        const auto audio = manager.synthesize("hello there.", speaker, C::emotions[i], C::temperature, C::topK, 11);
        EXPECT_EQ(audio.samples.size(), 24000u) << speaker << " " << C::emotions[i];
        EXPECT_EQ(audio.sampleRate, 24000);
    }
    EXPECT_TRUE(hub->requests().empty());

    // A second initialisation returns at once and logs nothing.
    const auto lines = messages("NeuTtsManager").size();
    const auto models = messages("NeuTtsModels").size();
    manager.initialize();
    EXPECT_EQ(messages("NeuTtsManager").size(), lines);
    EXPECT_EQ(messages("NeuTtsModels").size(), models);
}

TEST_F(NeuTtsModelsTest, FreshManagerLoadsBeforeReportingAnUnknownSpeaker) {
    copyTo(defaultRoot());
    NeuTtsManager manager;
    EXPECT_THROW(manager.synthesize("hi", "anna", "neutral", 1.0f, 50, 1), NeuTtsPrompt::PromptError);
    EXPECT_TRUE(manager.models().has_value());
    EXPECT_TRUE(hub->requests().empty());
    // A failed load leaves no models and tries again next time.
    NeuTtsManager second;
    fs::remove_all(defaultRoot() / "neutts-wenlo" / Names::codecFile);
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(second.initialize(), DownloadError);
    EXPECT_FALSE(second.models().has_value());
}

}  // namespace neutts_models_tests
}  // namespace sonaric
