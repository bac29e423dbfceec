// The online diarizer's model set: configuration, local bundles, and the hub-backed load with its
// recovery decisions against a local hub.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Diarization/Online/DiarizerModels.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "tests/Sonaric/Diarization/Offline/DiarizerHubTest.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"
#include "tests/Support/OnlineDiarizer/TinyOnlineDiarizer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sonaric;
namespace fs = std::filesystem;

// Sets or removes "CI" for one scope, restoring what was there.
class CIVariable {
public:
    // Any existing CI value is saved before it is changed so the destructor can put it back. When
    // present is true, CI is set to an empty string, which the tests rely on to show that presence
    // alone counts.
    explicit CIVariable(bool present) {
        if (const char* value = std::getenv("CI")) saved_ = value;
        if (present)
            ::setenv("CI", "", 1);
        else
            ::unsetenv("CI");
    }
    // A saved value is restored. Otherwise CI is removed, so a variable that was absent before the
    // scope is absent again, even when the constructor set it.
    ~CIVariable() {
        if (saved_)
            ::setenv("CI", saved_->c_str(), 1);
        else
            ::unsetenv("CI");
    }

private:
    // Empty when CI was unset at construction. This keeps "unset" apart from "set to an empty
    // string".
    std::optional<std::string> saved_;
};

// defaultConfiguration is expected to pick cpuAndNeuralEngine with low-precision GPU accumulation
// when CI exists, and all units when it does not.
TEST(DiarizerModelsTest, TheDefaultConfigurationFollowsThePresenceOfCI) {
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (ModelNames::FileNameSet{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(),
              MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer));
    {
        CIVariable ci(true);  // an empty value counts
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    // The inner scope has already restored the original CI. This second guard saves that original
    // and restores it when the test ends.
    CIVariable ci(false);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::all);
}

// Loading two explicit bundle paths must pass the given configuration through unchanged: cpuOnly
// comes back from the embedding model.
TEST(DiarizerModelsTest, TwoLocalBundlesLoadAsTheyAreAndAMissingOneFails) {
    // Keeps log lines from being mirrored to the console during the test.
    AppLogger::setMirrorsToConsole(false);
    sonaric::testing::TemporaryDirectory directory;
    tinyonline::writeBundleSet(directory.path());
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const auto models = DiarizerModels::load(directory / "pyannote_segmentation.mlmodelc",
                                             directory / "wespeaker_v2.mlmodelc", configuration);
    ASSERT_NE(models.segmentationModel, nullptr);
    ASSERT_NE(models.embeddingModel, nullptr);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    // GE rather than GT, so a zero duration for these small local bundles still passes.
    EXPECT_GE(models.compilationDuration, 0.0);
    EXPECT_TRUE(models.segmentationModel->modelDescription().outputDescriptionsByName().contains("segments"));
    // writeBundleSet writes no bundle under this name, so the configuration-less overload must
    // throw.
    EXPECT_ANY_THROW(DiarizerModels::load(directory / "pyannote_segmentation.mlmodelc", directory / "absent.mlmodelc"));
}

// Hub-backed fixture over tinyonline::hubRepository. The models directory, hub, repository and log
// capture it uses come from the base.
class DiarizerModelsHubTest : public tinydiarizer::DiarizerHubTest<tinyonline::hubRepository> {
protected:
    // The given directory's own name plays no part: the hub works in its parent.
    fs::path given() const { return models.path() / "anything"; }
    // The repository folder the test expects: "speaker-diarization" beside given(), under the same
    // parent.
    fs::path folder() const { return models.path() / "speaker-diarization"; }
    // One file inside the segmentation bundle. While it exists, the test counts the cache as kept.
    fs::path modelFile() const { return folder() / "pyannote_segmentation.mlmodelc" / "model.mil"; }

    // Downloads the set once, then resets the hub and clears the log. Later checks on requests and
    // log lines then see only what the test's own load does.
    void install() {
        DiarizerModels::download(given());
        resetHub();
        log.clear();
    }

    // The hub path of a repository file at the repository's revision. It is the key that
    // setStandingAnswer matches requests against.
    std::string resolvePath(const std::string& file) const {
        return fakehub::FakeHub::resolvePath(repository->id(), file, repository->revision());
    }
};

// With CI present, the first load should use cpuAndNeuralEngine and place files in folder(), never
// in given() itself.
TEST_F(DiarizerModelsHubTest, TheSetIsDownloadedIntoTheParentsRepositoryFolderWithTheDefaultUnits) {
    CIVariable ci(true);
    const auto set = DiarizerModels::downloadIfNeeded(given());
    ASSERT_NE(set.segmentationModel, nullptr);
    ASSERT_NE(set.embeddingModel, nullptr);
    EXPECT_EQ(set.segmentationModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_GT(set.compilationDuration, 0.0);
    EXPECT_TRUE(fs::exists(modelFile()));
    EXPECT_FALSE(fs::exists(given()));
    EXPECT_EQ(log.messages("DiarizerModels").front(), "Checking for diarizer models...");
    // This guard nests inside ci. It saves the empty CI that ci set, and the two restore in
    // reverse order when the test ends.
    CIVariable none(false);
    EXPECT_EQ(DiarizerModels::load(given()).embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::all);
}

TEST_F(DiarizerModelsHubTest, OfflineCancelledAndTransientFailuresKeepTheCache) {
    install();
    const fs::path embedding = folder() / "wespeaker_v2.mlmodelc";
    // Removing the embedding bundle means the next load cannot succeed from the cache alone.
    fs::remove_all(embedding);
    // Offline mode blocks the re-download, so the load must throw while the segmentation file
    // stays.
    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(DiarizerModels::load(given()));
    EXPECT_TRUE(logged("DiarizerModels", "Offline mode: load failed and re-download blocked. "));
    EXPECT_TRUE(fs::exists(modelFile()));
    // Switched off again before the next step, or the later loads would hit the same block.
    ModelHub::setOfflineMode(false);

    // Every request for this file answers 503. The resulting error must count as retryable, and
    // the cache must survive.
    hub->setStandingAnswer(resolvePath("wespeaker_v2.mlmodelc/model.mil"), fakehub::Answer::withStatus(503));
    try {
        DiarizerModels::load(given());
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isRetryable(std::current_exception()));
    }
    EXPECT_TRUE(
        logged("DiarizerModels", "Load failed with transient network error; preserving model cache for resume. "));
    EXPECT_TRUE(fs::exists(modelFile()));

    fs::remove_all(embedding);  // what the interrupted download left
    // A held answer parks the request in the hub, so the load is still in flight when it is
    // cancelled.
    hub->setStandingAnswer(resolvePath("wespeaker_v2.mlmodelc/model.mil"), fakehub::Answer::held());
    // The load runs as a Task so this thread can wait for the held request and cancel it.
    platform::Task<void> task([&] { DiarizerModels::load(given()); });
    ASSERT_TRUE(hub->waitForHeldRequests(1, 20s));
    // Cancel comes before release: when the parked request completes, the load already sees the
    // cancellation.
    task.cancel();
    hub->releaseAllHeld();
    try {
        // value() rethrows the task's error, which must be a cancellation.
        task.value();
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    EXPECT_TRUE(logged("DiarizerModels", "Load cancelled; preserving model cache. "));
    EXPECT_TRUE(fs::exists(modelFile()));
    // None of the three failures may take the delete-and-retry path that logs "First load failed:
    // ".
    EXPECT_FALSE(logged("DiarizerModels", "First load failed: "));
}

TEST_F(DiarizerModelsHubTest, AHardFailureDeletesOnlyTheRepositoryFolderAndTheRetryReturnsTheSet) {
    install();
    // A file in a sibling folder under the same parent. Its survival shows deletion stops at the
    // repository folder.
    const fs::path neighbour = models.path() / "other-repository" / "keep.txt";
    fs::create_directories(neighbour.parent_path());
    std::ofstream(neighbour) << "kept";
    // Text in place of the model program makes the load fail for a reason that is neither network
    // nor cancellation, which takes the delete-and-re-download path.
    std::ofstream(modelFile(), std::ios::trunc) << "not a program";
    const auto set = DiarizerModels::load(given());
    EXPECT_NE(set.segmentationModel, nullptr);
    EXPECT_TRUE(logged("DiarizerModels", "First load failed: "));
    EXPECT_TRUE(logged("DiarizerModels", "Deleting cache and re-downloading…"));
    EXPECT_TRUE(fs::exists(neighbour));
    // The reset in install() cleared the request list, so any request here came from the retry.
    EXPECT_FALSE(hub->requests().empty());
}

TEST_F(DiarizerModelsHubTest, TwoFailuresThrowTheSecondErrorAfterOneDiagnosis) {
    install();
    std::ofstream(modelFile(), std::ios::trunc) << "not a program";
    // The hub now serves an equally broken file, so the re-download cannot rescue the load and the
    // second error is thrown.
    hub->updateRepository(repository->id(), [](fakehub::HubRepository& r) {
        r.addFile("pyannote_segmentation.mlmodelc/model.mil", "still not a program", true);
    });
    EXPECT_ANY_THROW(DiarizerModels::load(given()));
    EXPECT_TRUE(logged("DiarizerModels", "First load failed: "));
    // rfind(prefix, 0) == 0 is a prefix test. Exactly one DownloadUtils line may start with either
    // diagnosis prefix.
    int diagnoses = 0;
    for (const auto& message : log.messages("DownloadUtils"))
        if (message.rfind("Load still failing", 0) == 0 || message.rfind("Load-failure size diagnosis", 0) == 0)
            ++diagnoses;
    EXPECT_EQ(diagnoses, 1);
}

}  // namespace
