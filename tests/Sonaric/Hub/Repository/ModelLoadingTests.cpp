/*
 * Checks loading compiled model bundles through the hub: loadModels installs a repository from the
 * fake hub into a models folder, opens each named bundle and reports progress; loadWithRecovery
 * wraps a caller's load step in a policy that either keeps or deletes the cache;
 * fetchMissingBundleFiles refills bundles that lost files. The bundles are real, built with
 * BundleWriter, so an opened model is proved by running one prediction and comparing it with a
 * value worked out from its seed. ModelLoadingTest adds a staging folder and a Models folder to
 * RepositoryTest. installVad installs the voice-activity repository and then resets the fake hub
 * and log, so later checks see only the test's own traffic. RecoveryTest starts every test from
 * that installed state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"

namespace {

using namespace sonaric;
using namespace repotest;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bundle the vad catalogue entry requires; realVad publishes it with seed 1, which gives the
// 7.0 first output expected throughout.
const std::string vadBundleName = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
// Published by realDiarizer with seeds 10 to 13 in this order, which is also the order of the
// compiling reports checked later.
const std::vector<std::string> diarizerBundles = {"Embedding.mlmodelc", "FBank.mlmodelc", "PldaRho.mlmodelc",
                                                  "Segmentation.mlmodelc"};

// A tiny real compiled bundle, y = x·Wᵀ + b with weights depending on `seed`, added to the hub
// repository file by file under `prefix`.
void addRealBundle(fakehub::HubRepository& repository, const std::string& prefix, const std::string& name, int seed,
                   const fs::path& staging) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    // The bundle has one linear op: input x of shape 1×4, weight 3×4, bias 3, output y.
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input("x", DataType::fp32, {1, 4});
    std::vector<double> weights(12);
    // Row i/4 of W holds (i % 5)·0.5 + seed; for seed 1 the first row is 1, 1.5, 2, 2.5.
    for (int i = 0; i < 12; ++i) weights[i] = (i % 5) * 0.5 + seed;
    auto w = main.constant("w", BundleWriter::tensor(DataType::fp32, {3, 4}, weights));
    // The first bias entry is 0, so y[0] depends on the first weight row alone.
    auto b = main.constant("b", BundleWriter::tensor(DataType::fp32, {3}, {0, 1, static_cast<double>(seed)}));
    main.output(main.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "y"));
    // The bundle is compiled into staging and then published file by file, so its files reach the
    // hub under prefix + name.
    fakehub::publishBundle(repository, prefix + name, writer, staging);
}

// y[0] for x = (1, 1, 1, 1): the sum of the first weight row plus its bias.
double firstOutput(const coreml::MLModel& model) {
    // All-ones input, so y[0] is the plain sum of row 0; for seed 1 that is 1 + 1.5 + 2 + 2.5 = 7.
    auto x =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 4}, coreml::MLMultiArrayDataType::Float32);
    for (int i = 0; i < 4; ++i) x->set(i, 1.0);
    coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"x", x}});
    auto output = model.prediction(input);
    return output->multiArray("y")->get(0).doubleValue();
}

// Collects every progress report in arrival order; the mutex guards reports in case the handler is
// called from more than one thread. The handler captures this, so the log must outlive the load
// that uses it.
struct LoadingProgressLog {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
};

class ModelLoadingTest : public RepositoryTest {
protected:
    // Models is only named, not created, so each test starts with no models folder on disk.
    void SetUp() override {
        RepositoryTest::SetUp();
        staging = directory / "staging";
        fs::create_directories(staging);
        models = directory / "Models";
    }

    // other.mlmodelc, seed 2, sits outside the catalogue's required set and is fetched only when a
    // test names it.
    fakehub::HubRepository realVad() {
        fakehub::HubRepository repo("Kestrow/silero-vad-coreml");
        addRealBundle(repo, "", vadBundleName, 1, staging);
        addRealBundle(repo, "", "other.mlmodelc", 2, staging);
        repo.addFile("config.json", "{}", false);
        return repo;
    }
    // Pinned to the catalogue's diarizer revision, so an install writes the .sonaric-revision
    // marker.
    fakehub::HubRepository realDiarizer() {
        fakehub::HubRepository repo("Kestrow/speaker-diarization-coreml", std::string(revision(Repo::diarizer)));
        int seed = 10;
        for (const auto& name : diarizerBundles) addRealBundle(repo, "", name, seed++, staging);
        repo.addFile("plda-parameters.json", "{\"rho\":[1,2,3]}", false);
        return repo;
    }

    // Installs the voice-activity repository and forgets the requests that took.
    void installVad() {
        // The returned models are dropped; only the files left on disk matter.
        ModelHub::loadModels(Repo::vad, {vadBundleName}, models, coreml::MLComputeUnits::cpuOnly);
        // reset removes repositories too, so vadRepo is added again and must already hold
        // realVad() when this runs.
        hub->reset();
        hub->addRepository(vadRepo);
        log->clear();
    }

    fs::path staging, models;
    fakehub::HubRepository vadRepo{"unset"};
};

TEST_F(ModelLoadingTest, FullInstallFromAnEmptyModelsDirectoryGivesWorkingModels) {
    auto repo = realDiarizer();
    hub->addRepository(repo);
    LoadingProgressLog progress;
    auto loaded =
        ModelHub::loadModels(Repo::diarizer, diarizerBundles, models, coreml::MLComputeUnits::cpuAndNeuralEngine,
                             "offline", DownloadConfig{}, progress.handler());
    // One entry per requested name, keyed by bundle name.
    ASSERT_EQ(loaded.size(), 4u);
    int seed = 10;
    for (const auto& name : diarizerBundles) {
        SCOPED_TRACE(name);
        ASSERT_NE(loaded[name], nullptr);
        EXPECT_EQ(loaded[name]->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(loaded[name]->configuration().allowLowPrecisionAccumulationOnGPU);
        // Row 0 of W is (0, 0.5, 1, 1.5) + seed; bias 0.
        EXPECT_NEAR(firstOutput(*loaded[name]), 3.0 + 4 * seed, 1e-5);
        ++seed;
    }
    const fs::path folder = models / "speaker-diarization";
    // The marker holds the revision followed by one newline.
    EXPECT_EQ(readFile(folder / ".sonaric-revision"), std::string(revision(Repo::diarizer)) + "\n");
    EXPECT_TRUE(fs::exists(folder / "plda-parameters.json"));
    EXPECT_TRUE(loggedContaining("Compiled model Embedding.mlmodelc in "));
    // The "not found in cache" line proves this load began from an empty folder.
    EXPECT_TRUE(logged("Models not found in cache at " + folder.string()));

    // Download half from 0 to 0.5, opening half from 0.5 to 1.0, never backwards.
    const auto& reports = progress.reports;
    ASSERT_FALSE(reports.empty());
    // Listing opens the run at 0.0 and a compiling report with an empty name closes it at exactly
    // 1.0.
    EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted) << i;
    std::vector<DownloadProgress> compiling;
    for (const auto& p : reports) {
        if (p.phase.kind == DownloadPhase::Kind::compiling)
            compiling.push_back(p);
        else
            EXPECT_LE(p.fractionCompleted, 0.5);
    }
    // The opening half is split evenly over the four bundles: each starts at 0.5 + k·0.125 for k =
    // 0..3.
    EXPECT_THAT(compiling, ElementsAre(DownloadProgress{0.5, DownloadPhase::compiling("Embedding.mlmodelc")},
                                       DownloadProgress{0.625, DownloadPhase::compiling("FBank.mlmodelc")},
                                       DownloadProgress{0.75, DownloadPhase::compiling("PldaRho.mlmodelc")},
                                       DownloadProgress{0.875, DownloadPhase::compiling("Segmentation.mlmodelc")},
                                       DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

// A second load of an installed repository finds every file and sends no request to the hub.
TEST_F(ModelLoadingTest, PresentFilesLoadWithoutTheNetwork) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    installVad();
    LoadingProgressLog progress;
    auto loaded = ModelHub::loadModels(Repo::vad, {vadBundleName}, models, coreml::MLComputeUnits::cpuOnly,
                                       std::nullopt, DownloadConfig{}, progress.handler());
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(logged("Found silero-vad locally, no download needed"));
    // With nothing to fetch, progress jumps straight to 0.5 with a downloading(0, 0) report before
    // the single bundle opens.
    EXPECT_THAT(progress.reports, ElementsAre(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)},
                                              DownloadProgress{0.5, DownloadPhase::compiling(vadBundleName)},
                                              DownloadProgress{1.0, DownloadPhase::compiling("")}));

    // No names to open: the catalogue's set is still checked, and 1.0 is reported.
    LoadingProgressLog none;
    // An empty name list returns an empty map yet still ends at 1.0.
    EXPECT_TRUE(ModelHub::loadModels(Repo::vad, {}, models, coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                     DownloadConfig{}, none.handler())
                    .empty());
    EXPECT_EQ(none.reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

// A name the catalogue lacks is fetched along with the catalogue's own required bundle.
TEST_F(ModelLoadingTest, NameOutsideTheCatalogueIsDownloadedAsAnExtra) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    auto loaded = ModelHub::loadModels(Repo::vad, {"other.mlmodelc"}, models, coreml::MLComputeUnits::cpuOnly);
    ASSERT_EQ(loaded.size(), 1u);
    // Seed 2: row 0 is 2, 2.5, 3, 3.5, so y[0] = 11 = 3 + 4·2.
    EXPECT_NEAR(firstOutput(*loaded.at("other.mlmodelc")), 3.0 + 4 * 2, 1e-5);
    EXPECT_TRUE(fs::exists(models / "silero-vad" / vadBundleName / "coremldata.bin"));
}

// Each kind of damage makes the first open fail; the load then deletes the whole repository
// folder, downloads again and opens the fresh copy.
TEST_F(ModelLoadingTest, CorruptCachesAreDeletedAndDownloadedAgain) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    const fs::path bundle = models / "silero-vad" / vadBundleName;
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"bundle without coremldata.bin", [&] { fs::remove(bundle / "coremldata.bin"); }},
        {"file blocking the bundle directory",
         [&] {
             fs::remove_all(bundle);
             // A plain file now sits where the bundle directory should be.
             writeFile(bundle, "not a bundle");
         }},
        {"truncated program", [&] { writeFile(bundle / "model.mil", "program(1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reinstalls first, so it damages a complete cache.
        installVad();
        c.damage();
        auto loaded = ModelHub::loadModels(Repo::vad, {vadBundleName}, models, coreml::MLComputeUnits::cpuOnly);
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_NEAR(firstOutput(*loaded.at(vadBundleName)), 7.0, 1e-5);
        EXPECT_TRUE(loggedContaining("First load failed: "));
        EXPECT_TRUE(logged("Deleting cache and re-downloading…"));
        EXPECT_TRUE(logged("Successfully deleted corrupted cache at " + (models / "silero-vad").string()));
        // The delete-and-download path is proved by file requests sent after installVad cleared
        // the log.
        EXPECT_FALSE(fileRequests().empty());
    }
}

// fetchMissingBundleFiles returns true once it has fetched something, and requests only the files
// the damaged bundle lacks.
TEST_F(ModelLoadingTest, ABundleThatLostAFileGetsBackOnlyWhatItLacks) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    const fs::path bundle = models / "silero-vad" / vadBundleName;
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::vector<std::string> fetched;  // hub paths
    };
    const std::vector<Case> cases = {
        {"weight file", [&] { fs::remove(bundle / "weights/weight.bin"); }, {vadBundleName + "/weights/weight.bin"}},
        {"weights folder", [&] { fs::remove_all(bundle / "weights"); }, {vadBundleName + "/weights/weight.bin"}},
        {"program", [&] { fs::remove(bundle / "model.mil"); }, {vadBundleName + "/model.mil"}},
        {"coremldata.bin", [&] { fs::remove(bundle / "coremldata.bin"); }, {vadBundleName + "/coremldata.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installVad();
        c.damage();
        EXPECT_TRUE(ModelHub::fetchMissingBundleFiles(Repo::vad, models));
        std::vector<std::string> fetched;
        for (const auto& request : fileRequests()) fetched.push_back(request.path);
        std::vector<std::string> expected;
        // resolvePath turns a repository id and hub path into the URL path that fileRequests
        // records.
        for (const auto& path : c.fetched) expected.push_back(fakehub::FakeHub::resolvePath(vadRepo.id(), path));
        EXPECT_EQ(fetched, expected);
        EXPECT_TRUE(loggedContaining("Bundles missing files at " + (models / "silero-vad").string() + ": [\"" +
                                     vadBundleName + "\"]"));
        // The load that follows finds everything and opens it; nothing is deleted.
        auto loaded = ModelHub::loadModels(Repo::vad, {vadBundleName}, models, coreml::MLComputeUnits::cpuOnly);
        EXPECT_NEAR(firstOutput(*loaded.at(vadBundleName)), 7.0, 1e-5);
        EXPECT_FALSE(loggedContaining("First load failed: "));
    }
}

// Each case here returns false and sends no request, leaving the work to a later load.
TEST_F(ModelLoadingTest, FetchingWhatBundlesLackLeavesEveryOtherCaseToTheLoad) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    const fs::path folder = models / "silero-vad";
    // Nothing installed: the load's own download brings the repository.
    EXPECT_FALSE(ModelHub::fetchMissingBundleFiles(Repo::vad, models));
    EXPECT_TRUE(hub->requests().empty());

    installVad();
    EXPECT_FALSE(ModelHub::fetchMissingBundleFiles(Repo::vad, models)) << "nothing lacks";
    EXPECT_TRUE(hub->requests().empty());

    // Offline, the damage stays for the load to report.
    ASSERT_TRUE(fs::remove(folder / vadBundleName / "weights/weight.bin"));
    // Offline mode blocks the repair fetch, so the missing weight stays missing.
    ModelHub::setOfflineMode(true);
    EXPECT_FALSE(ModelHub::fetchMissingBundleFiles(Repo::vad, models));
    ModelHub::setOfflineMode(false);
    EXPECT_TRUE(hub->requests().empty());

    // A required name missing altogether is the load's download's to fetch.
    ASSERT_TRUE(fs::remove_all(folder / vadBundleName) > 0);
    EXPECT_FALSE(ModelHub::fetchMissingBundleFiles(Repo::vad, models));
    EXPECT_TRUE(hub->requests().empty());

    // An extra name counts like the catalogue's own.
    ModelHub::loadModels(Repo::vad, {vadBundleName, "other.mlmodelc"}, models, coreml::MLComputeUnits::cpuOnly);
    ASSERT_TRUE(fs::remove(folder / "other.mlmodelc/weights/weight.bin"));
    // By default only the catalogue's required set is inspected, so damage to an extra bundle is
    // ignored until it is named.
    EXPECT_FALSE(ModelHub::fetchMissingBundleFiles(Repo::vad, models)) << "other.mlmodelc is not required";
    EXPECT_TRUE(ModelHub::fetchMissingBundleFiles(Repo::vad, models, std::nullopt, {"other.mlmodelc"}));
    EXPECT_TRUE(fs::exists(folder / "other.mlmodelc/weights/weight.bin"));

    // A name that leaves the repository folder throws ModelPathError instead of being looked up.
    EXPECT_THROW(ModelHub::fetchMissingBundleFiles(Repo::vad, models, std::nullopt, {"../escape.mlmodelc"}),
                 ModelPathError);
}

// Offline, missing bundles raise modelMissing with their names sorted, other.mlmodelc before the
// silero bundle; the folder keeps config.json and no request is made.
TEST_F(ModelLoadingTest, OfflineWithMissingFilesNamesThemAndDeletesNothing) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    writeFile(models / "silero-vad/config.json", "{}");
    ModelHub::setOfflineMode(true);
    try {
        ModelHub::loadModels(Repo::vad, {vadBundleName, "other.mlmodelc"}, models, coreml::MLComputeUnits::cpuOnly);
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::modelMissing);
        EXPECT_EQ(e.repo(), "silero-vad");
        EXPECT_THAT(e.missing(), ElementsAre("other.mlmodelc", vadBundleName));
    }
    EXPECT_TRUE(logged("Offline mode: required models missing at " + (models / "silero-vad").string() +
                       ": [\"other.mlmodelc\", \"" + vadBundleName + "\"]"));
    EXPECT_TRUE(loggedContaining("Offline mode: load failed and re-download blocked. "));
    EXPECT_TRUE(fs::exists(models / "silero-vad/config.json"));
    EXPECT_TRUE(hub->requests().empty());
}

// A cancelled load keeps what it already placed instead of treating the cache as corrupt.
TEST_F(ModelLoadingTest, CancellationDuringTheFirstAttemptKeepsWhatWasPlaced) {
    vadRepo = realVad();
    hub->addRepository(vadRepo);
    // config.json comes first in the listing; the bundle's first file is held until the task is cancelled.
    hub->setStandingAnswer(fakehub::FakeHub::resolvePath(vadRepo.id(), vadBundleName + "/coremldata.bin"),
                           fakehub::Answer::held());
    platform::Task<ModelHub::LoadedModels> task(
        [this] { return ModelHub::loadModels(Repo::vad, {vadBundleName}, models, coreml::MLComputeUnits::cpuOnly); });
    // Waits until the held request has reached the hub, so the cancel lands in the middle of the
    // download; the 20 s bound keeps a hung load from stalling the suite.
    ASSERT_TRUE(hub->waitForHeldRequests(1, 20s));
    task.cancel();
    try {
        task.value();
        FAIL() << "no error";
    } catch (...) {
        // Only a cancellation passes; any other exception fails the check.
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    EXPECT_TRUE(fs::exists(models / "silero-vad/config.json"));
    EXPECT_TRUE(loggedContaining("Load cancelled; preserving model cache. "));
    EXPECT_FALSE(loggedContaining("Deleting cache"));
}

// ---- The recovery policy around a family's own load step ----

class RecoveryTest : public ModelLoadingTest {
protected:
    void SetUp() override {
        ModelLoadingTest::SetUp();
        vadRepo = realVad();
        hub->addRepository(vadRepo);
        installVad();
    }
    // The set loadWithRecovery checks for presence before it runs the step.
    const ModelNames::FileNameSet required{vadBundleName};

    template <typename Load>
    auto load(Load&& step) {
        // No progress handler is passed, so these tests watch only the log, the files and the
        // requests.
        return ModelHub::loadWithRecovery(Repo::vad, models, required, std::nullopt, DownloadConfig{}, nullptr,
                                          std::forward<Load>(step));
    }
};

// Offline mode, cancellation and a transient network error each rethrow the step's own error after
// one call, leaving files and hub untouched.
TEST_F(RecoveryTest, FailuresThatKeepTheCache) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool offline;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"offline", std::make_exception_ptr(std::runtime_error("bad weights")), true,
         "Offline mode: load failed and re-download blocked. bad weights"},
        {"cancellation", std::make_exception_ptr(platform::CancellationError()), false,
         "Load cancelled; preserving model cache. "},
        {"transient",
         std::make_exception_ptr(platform::PlatformError(std::string(platform::ErrorDomain::url),
                                                         platform::URLErrorCode::timedOut, "timed out")),
         false, "Load failed with transient network error; preserving model cache for resume. timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        ModelHub::setOfflineMode(c.offline);
        int calls = 0;
        try {
            load([&]() -> int {
                ++calls;
                std::rethrow_exception(c.error);
            });
            FAIL() << "no error";
        } catch (...) {
            // Pointer equality of the exception_ptr shows the very exception the step threw comes
            // back out, not a wrapper.
            EXPECT_EQ(std::current_exception() == c.error, true);
        }
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(loggedContaining(c.logLine));
        EXPECT_TRUE(fs::exists(models / "silero-vad" / vadBundleName / "coremldata.bin"));
        EXPECT_TRUE(fileRequests().empty());
    }
}

// A plain error on the first call deletes the cache, downloads again and runs the step a second
// time, whose result is returned.
TEST_F(RecoveryTest, OtherFailureDeletesDownloadsAndLoadsAgain) {
    int calls = 0;
    auto result = load([&] {
        if (++calls == 1) throw std::runtime_error("corrupt");
        return coreml::MLModel::load(models / "silero-vad" / vadBundleName);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_NEAR(firstOutput(*result), 7.0, 1e-5);
    EXPECT_TRUE(logged("First load failed: corrupt"));
    EXPECT_TRUE(logged("Successfully deleted corrupted cache at " + (models / "silero-vad").string()));
    // Five requests: the bundle's four files plus config.json.
    EXPECT_EQ(fileRequests().size(), 5u);  // the bundle's four files and config.json, once more
}

// When the second call fails as well, its error is rethrown and the sizes on disk are compared
// with the hub's published sizes; here every file matches.
TEST_F(RecoveryTest, SecondFailureRunsTheSizeDiagnosisUnlessCancelled) {
    int calls = 0;
    try {
        load([&]() -> int { throw std::runtime_error("failure " + std::to_string(++calls)); });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failure 2");
    }
    EXPECT_TRUE(
        logged("Load still failing but all 4 required silero-vad files match their published HuggingFace sizes "
               "— the download is intact and re-downloading cannot fix this. The model likely cannot run on "
               "this hardware/OS; try a different precision or variant."));

    log->clear();
    calls = 0;
    // A cancellation on the second call skips the size comparison.
    EXPECT_THROW(load([&]() -> int {
                     if (++calls == 1) throw std::runtime_error("first");
                     throw platform::CancellationError();
                 }),
                 platform::CancellationError);
    EXPECT_FALSE(loggedContaining("Load still failing"));
}

// The presence check finds a file missing and downloads before the step runs; the 404 raises
// DownloadError, the step never runs and the files already there stay.
TEST_F(RecoveryTest, DownloadFailureBeforeTheFirstLoadDeletesNothing) {
    fs::remove(models / "silero-vad" / vadBundleName / "coremldata.bin");
    hub->setStandingAnswer(fakehub::FakeHub::resolvePath(vadRepo.id(), vadBundleName + "/coremldata.bin"),
                           fakehub::Answer::withStatus(404, {{"Content-Type", "application/json"}}, "{}"));
    int calls = 0;
    EXPECT_THROW(load([&] { return ++calls; }), DownloadError);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::exists(models / "silero-vad" / vadBundleName / "model.mil"));
    EXPECT_FALSE(loggedContaining("Deleting cache"));
}

// The marker decides what counts as present: "main" padded with spaces equals no marker, a
// different hash marks every required name missing, and a stray .partial file marks its bundle
// incomplete.
TEST_F(RecoveryTest, RevisionMarkerDecidesWhatCountsAsPresent) {
    ModelHub::setOfflineMode(true);
    const fs::path marker = models / "silero-vad/.sonaric-revision";
    const ModelNames::FileNameSet two{vadBundleName, "config.json"};
    auto missing = [&](const ModelNames::FileNameSet& names) -> std::vector<std::string> {
        try {
            ModelHub::loadWithRecovery(Repo::vad, models, names, std::nullopt, DownloadConfig{}, nullptr,
                                       [] { return 0; });
            return {};
        } catch (const DownloadError& e) {
            return e.missing();
        }
    };
    EXPECT_THAT(missing(two), ElementsAre());
    // Whitespace around main is ignored; the result matches a folder with no marker.
    writeFile(marker, "  main \n");
    EXPECT_THAT(missing(two), ElementsAre());
    writeFile(marker, "0123456789abcdef0123456789abcdef01234567\n");
    // Missing names come back sorted: config.json before the bundle.
    EXPECT_THAT(missing(two), ElementsAre("config.json", vadBundleName));
    EXPECT_TRUE(logged("Offline mode: required models missing or incomplete at " + (models / "silero-vad").string() +
                       ": [\"config.json\", \"" + vadBundleName + "\"]"));
    fs::remove(marker);
    writeFile(models / "silero-vad" / vadBundleName / "weights/weight.bin.partial", "stray");
    // With no marker again, only the bundle holding the .partial file counts as missing.
    EXPECT_THAT(missing(two), ElementsAre(vadBundleName));

    // A pinned revision without a marker counts as all missing, even with every file present.
    ModelRegistry::setRevisionOverrides({{"Kestrow/silero-vad-coreml", "0123456789abcdef0123456789abcdef01234567"}});
    fs::remove(models / "silero-vad" / vadBundleName / "weights/weight.bin.partial");
    // The override pins this repository to a hash, so a folder without a marker no longer counts,
    // even with every file in place.
    EXPECT_THAT(missing(two), ElementsAre("config.json", vadBundleName));
}

// Truncated files are listed with their on-disk and published sizes; offline, the diagnosis logs
// nothing; a failing listing logs that it is unavailable.
TEST_F(RecoveryTest, SizeDiagnosisNamesTruncatedFiles) {
    const fs::path weight = models / "silero-vad" / vadBundleName / "weights/weight.bin";
    const auto published = fs::file_size(weight);
    // 10 bytes on disk against the published size fills the "(10/N bytes)" part of the message.
    fs::resize_file(weight, 10);
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models, {vadBundleName, "config.json"});
    EXPECT_TRUE(
        logged("Load still failing and 1 silero-vad file(s) are smaller than their published HuggingFace size "
               "— the cache is truncated; clear it (ModelHub.clearCache) and re-download: " +
               vadBundleName + "/weights/weight.bin (10/" + std::to_string(published) + " bytes)"));

    log->clear();
    ModelHub::setOfflineMode(true);
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models, {vadBundleName});
    EXPECT_TRUE(messages().empty());
    ModelHub::setOfflineMode(false);

    // A standing 503 on the tree listing leaves no published sizes to compare with.
    hub->setStandingAnswer("/api/models/Kestrow/silero-vad-coreml/tree/main", fakehub::Answer::withStatus(503));
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models, {vadBundleName});
    EXPECT_TRUE(loggedContaining("Load-failure size diagnosis unavailable: "));
}

// Unsafe names throw ModelPathError before the step runs, before any request and before anything
// on disk is touched.
TEST_F(RecoveryTest, UnsafeNamesAreRefusedBeforeAnything) {
    int calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models, {"../../etc/passwd"}, std::nullopt, DownloadConfig{},
                                            nullptr, [&] { return ++calls; }),
                 ModelPathError);
    EXPECT_THROW(ModelHub::loadModels(Repo::vad, {"/abs.mlmodelc"}, models, coreml::MLComputeUnits::cpuOnly),
                 ModelPathError);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::exists(models / "silero-vad" / vadBundleName));
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
