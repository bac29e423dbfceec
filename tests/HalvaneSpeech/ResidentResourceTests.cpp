/*
 * Tests OfflineSpeechResidentResource, which loads a shared model through its loader when first
 * asked and hands back the same instance until it is unloaded, when the model goes through the
 * cleanup callback. warm loads the model and records a lease per UUID in owners.
 * unloadUnlessLeased does nothing while any lease remains, releasing the last lease unloads, and
 * unload drops the model but keeps the leases. A failed or cancelled load must leave no lease and
 * no kept model. The last two tests check that loadRecognizer refuses a directory without
 * installed models and loads a marked install while the hub is offline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/ResidentRecognizer.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/HalvaneSpeech/InstalledModels.hpp"

namespace halvane::speech {
namespace {

struct Model {
    int generation = 0;
};

// A holder whose loads and cleanups are counted, and whose next load can be made to fail.
struct CountingResource {
    int loads = 0;
    int cleanups = 0;
    bool failNextLoad = false;
    OfflineSpeechResidentResource<Model> holder{[this] {
                                                    // std::exchange clears the flag as it reads it, so
                                                    // only the one next load throws and later loads
                                                    // succeed.
                                                    if (std::exchange(failNextLoad, false))
                                                        throw OfflineSpeechError::unavailable();
                                                    // generation takes the running load count, so the
                                                    // first model is 1 and a reload is 2; the tests read
                                                    // it to tell a reload from a reuse.
                                                    return std::make_shared<Model>(Model{++loads});
                                                },
                                                [this](const std::shared_ptr<Model>&) { ++cleanups; }};
};

TEST(OfflineSpeechResidentResource, LoadsOnceWhileLoadedAndAgainAfterAnUnload) {
    CountingResource r;
    auto first = r.holder.get();
    EXPECT_EQ(r.holder.get(), first);
    EXPECT_EQ(r.loads, 1);
    r.holder.unloadUnlessLeased();
    EXPECT_EQ(r.cleanups, 1);
    EXPECT_EQ(r.holder.get()->generation, 2) << "without a lease each job loads again";
}

TEST(OfflineSpeechResidentResource, LeasesKeepTheModelUntilTheLastWarmConnectionCloses) {
    CountingResource r;
    // The test relies on each default-constructed UUID being a separate lease: after one is
    // released the model stays, and it unloads only once two is released too.
    const platform::UUID one, two, never;
    r.holder.warm(one);
    r.holder.warm(two);
    EXPECT_EQ(r.loads, 1);
    r.holder.releaseLease(never);
    EXPECT_EQ(r.cleanups, 0) << "a connection that never warmed up unloads nothing while leases exist";
    // With two leases held this unload is refused, which is what keeps a warmed model alive
    // between jobs.
    r.holder.unloadUnlessLeased();
    EXPECT_TRUE(r.holder.resource);
    r.holder.releaseLease(one);
    EXPECT_TRUE(r.holder.resource);
    r.holder.releaseLease(two);
    EXPECT_FALSE(r.holder.resource);
    EXPECT_EQ(r.cleanups, 1);
    r.holder.releaseLease(never);
    EXPECT_EQ(r.cleanups, 1) << "nothing loaded: nothing to clean up";
}

TEST(OfflineSpeechResidentResource, DownloadStyleUnloadKeepsTheLeases) {
    CountingResource r;
    const platform::UUID lease;
    r.holder.warm(lease);
    // The lease outlives the unload, so the next get loads a fresh model with generation 2.
    r.holder.unload();
    EXPECT_FALSE(r.holder.resource);
    EXPECT_EQ(r.holder.owners.count(lease), 1u);
    EXPECT_EQ(r.holder.get()->generation, 2);
}

TEST(OfflineSpeechResidentResource, AFailedWarmUpLeavesNoLeaseAndNothingLoaded) {
    CountingResource r;
    r.failNextLoad = true;
    // The loader's error passes straight out of warm, and no lease is recorded for the failed
    // load.
    EXPECT_THROW(r.holder.warm(platform::UUID()), OfflineSpeechError);
    EXPECT_TRUE(r.holder.owners.empty());
    EXPECT_FALSE(r.holder.resource);
}

TEST(OfflineSpeechResidentResource, ACancelledJobNeitherLoadsNorKeepsALoad) {
    CountingResource r;
    const platform::UUID lease;
    // Cancelled before it asks: no load at all, no lease.
    auto cancelled = platform::Task<>::detached([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        r.holder.warm(lease);
    });
    cancelled.cancel();
    EXPECT_THROW(cancelled.value(), platform::CancellationError);
    EXPECT_EQ(r.loads, 0);
    EXPECT_TRUE(r.holder.owners.empty());

    // Cancelled while loading: the fresh load is cleaned up and not kept.
    OfflineSpeechResidentResource<Model>* holder = nullptr;
    // The flag makes the main thread cancel only once the loader is running, so the cancellation
    // arrives mid-load.
    std::atomic<bool> loading{false};
    int cleanups = 0;
    OfflineSpeechResidentResource<Model> slow(
        [&] {
            loading = true;
            while (!platform::Task<>::isCancelled()) std::this_thread::yield();
            // The loader returns normally after the cancel, so get itself must pass the new model
            // to cleanup and throw rather than keep it.
            return std::make_shared<Model>();
        },
        [&](const std::shared_ptr<Model>&) { ++cleanups; });
    holder = &slow;
    auto job = platform::Task<>::detached([&] { holder->get(); });
    while (!loading) std::this_thread::yield();
    job.cancel();
    EXPECT_THROW(job.value(), platform::CancellationError);
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(slow.resource);
}

TEST(ResidentRecognizer, RefusesToLoadWithoutInstalledModels) {
    // The directory is never created, so no models or marker can be found there.
    const auto empty = std::filesystem::path(::testing::TempDir()) / "no-models";
    try {
        loadRecognizer(empty);
        FAIL() << "expected unavailable";
    } catch (const OfflineSpeechError& error) {
        EXPECT_EQ(error.errorCase(), OfflineSpeechError::Case::unavailable);
    }
}

}  // namespace
}  // namespace halvane::speech

namespace halvane::speech {
namespace {

TEST(ResidentRecognizer, LoadsTheInstalledReleaseWithoutTheNetwork) {
    const auto models =
        std::filesystem::path(::testing::TempDir()) / ("installed-models-" + std::to_string(::getpid()));
    std::filesystem::remove_all(models);
    testing::installTinyModels(models, false);
    EXPECT_FALSE(installed(models)) << "no marker yet";
    // The marker is written only after the files, and installed turns true only once it exists.
    std::ofstream(models / installMarkerName) << installMarkerContent;
    ASSERT_TRUE(installed(models));

    // Offline mode makes any network access during the load fail; it is switched off again after
    // the catch, so a throwing load cannot leave it on for later tests.
    sonaric::ModelHub::setOfflineMode(true);
    try {
        auto manager = loadRecognizer(models);
        EXPECT_TRUE(manager);
        cleanupRecognizer(manager);
    } catch (const std::exception& error) {
        ADD_FAILURE() << platform::describing(error) << ": " << error.what();
    }
    sonaric::ModelHub::setOfflineMode(false);
    // The files are kept when the test fails so the install can be inspected.
    if (!HasFailure()) std::filesystem::remove_all(models);
}

}  // namespace
}  // namespace halvane::speech
