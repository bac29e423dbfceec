// The Kokoro model store: an empty cache filled from the hub and loaded, a stage missing everywhere,
// single-flight loading, cleanup during a load, voices before a load, and the test seam.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"

namespace kokoro_store_tests {

using namespace sonaric;
namespace fs = std::filesystem;

// The store logs under this category. countLogged and the loggedIn helpers filter captured
// messages by it, so a line logged under another category does not count.
const std::string category = "KokoroAneModelStore";

// The fixture builds on KokoroHubTest, which supplies the hub, the models, staging and directory
// folders, and the log capture used below.
class KokoroStoreTest : public kokorotest::KokoroHubTest {
protected:
    // Every store here uses CPU-only compute units and the English variant. The first test checks
    // that the CPU-only choice reaches each loaded model's configuration.
    std::unique_ptr<KokoroAneModelStore> makeStore() {
        return std::make_unique<KokoroAneModelStore>(models, KokoroAneComputeUnits::cpuOnly(),
                                                     KokoroAneVariant::english);
    }
    // Counts exact matches, not substrings; `m == message` adds 1 per equal line. An exact count
    // lets the concurrency test prove that the vocabulary was loaded by one load only.
    int countLogged(const std::string& message) const {
        int n = 0;
        for (const auto& m : messages(category)) n += m == message;
        return n;
    }
};

// An empty cache is filled from the hub, all seven stages load with the store's settings, and the
// loaded store synthesises. After that, a second load, cached voices and cleanup are checked in
// turn on the same store.
TEST_F(KokoroStoreTest, FillsAnEmptyCacheFromTheHubAndLoads) {
    hub->addRepository(kokorotest::englishRepository(staging));
    auto store = makeStore();
    EXPECT_FALSE(store->isLoaded());
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
    // The English variant lives in the repository folder's ANE subfolder under the models root.
    const fs::path folder = models / "kokoro-82m-coreml/ANE";
    EXPECT_EQ(store->repoDirectory(), folder);
    // The test vocabulary has 4 entries, which is also why the log line below reads "(4 entries)".
    EXPECT_EQ(store->vocabulary()->map.size(), 4u);
    for (auto stage : kokoroAneStageAllCases) {
        const auto model = store->model(stage);
        EXPECT_EQ(model->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
        EXPECT_TRUE(loggedContainingIn(category, "  loaded " + std::string(bundleName(stage)) + " in "));
    }
    // The count of 7 in these log lines matches the seven stages checked in the loop above.
    EXPECT_TRUE(loggedIn(category, "Loading 7 KokoroAne CoreML models from " + folder.string() + "..."));
    EXPECT_TRUE(loggedContainingIn(category, "All 7 KokoroAne models loaded in "));
    EXPECT_TRUE(loggedIn(category, "Loaded vocab (4 entries)"));
    EXPECT_TRUE(loggedIn(category, "Loaded voice pack 'af_heart'"));

    // The loaded models synthesise through the executor.
    const auto style = store->voicePack("af_heart")->slice(4);
    // Token ids and style slice 4 from the default voice run through every stage, and the output
    // is compared sample for sample with the expected chain audio.
    const auto result =
        KokoroAneSynthesizer::synthesize(kokorotest::chainIds, style.styleS, style.styleTimbre, 1.0f, *store);
    EXPECT_EQ(result.samples, kokorotest::chainAudio);

    // Loaded: no second load; the default voice is cached; another voice is fetched once.
    hub->reset();
    hub->addRepository([&] {
        auto r = kokorotest::englishRepository(staging);
        r.addFile("ANE/bf_emma.bin", kokorotest::voiceBinary(5));
        return r;
    }());
    // The store is already loaded, so this call must reach neither the hub nor the disk.
    store->loadIfNeeded();
    // The default voice was cached by the load, so reading it makes no request.
    EXPECT_EQ(store->voicePack("af_heart")->storage(), kokorotest::voiceValues(1));
    EXPECT_TRUE(hub->requests().empty());
    // The first lookup of bf_emma fetches it. The second returns an equal handle from the cache,
    // so exactly one request is logged.
    const auto emma = store->voicePack("bf_emma");
    EXPECT_EQ(store->voicePack("bf_emma"), emma);
    EXPECT_EQ(hub->requests().size(), 1u);

    // cleanup() empties everything but the settings; a later load starts over from the cache.
    store->cleanup();
    EXPECT_FALSE(store->isLoaded());
    EXPECT_EQ(store->repoDirectory(), std::nullopt);
    // After cleanup, asking for a model throws, and the error names the stage's bundle.
    EXPECT_EQ(kokorotest::caughtKokoroError([&] { store->model(KokoroAneStage::tail); }).texts(),
              std::vector<std::string>{"KokoroTail_v2.mlmodelc"});
    EXPECT_STREQ(kokorotest::caughtKokoroError([&] { store->vocabulary(); }).what(),
                 "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
    // The models root is a setting, so it survives cleanup and lets the next load find the files
    // already on disk.
    EXPECT_EQ(store->directory(), models);
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
}

// Every file of the noise bundle is removed from the hub. The load fails, and the store keeps no
// part of it: even albert, whose bundle is intact, is not available.
TEST_F(KokoroStoreTest, AStageMissingEverywhereLeavesTheStoreEmpty) {
    auto repo = kokorotest::englishRepository(staging);
    for (auto path : std::vector<std::string>{"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                                              "analytics/coremldata.bin"})
        repo.removeFile("ANE/KokoroNoise_v2.mlmodelc/" + path);
    hub->addRepository(repo);
    auto store = makeStore();
    EXPECT_THROW(store->loadIfNeeded(), DownloadError);
    EXPECT_FALSE(store->isLoaded());
    EXPECT_THROW(store->model(KokoroAneStage::albert), KokoroAneError);

    // Offline with the bundle still missing: the hub's refusal, nothing kept.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(store->loadIfNeeded(), DownloadError);
    EXPECT_FALSE(store->isLoaded());
}

TEST_F(KokoroStoreTest, ConcurrentLoadsShareOneLoad) {
    // The model folder is filled locally first, so the loads need no hub requests.
    kokorotest::fillLocalFolder(models / "kokoro-82m-coreml/ANE", ModelNames::KokoroAne::requiredModels(), true, true);
    auto store = makeStore();
    std::vector<platform::Task<>> tasks;
    // Four tasks call loadIfNeeded at once. value() waits for each task and rethrows any failure.
    for (int i = 0; i < 4; ++i) tasks.emplace_back([&] { store->loadIfNeeded(); });
    for (auto& t : tasks) t.value();
    EXPECT_TRUE(store->isLoaded());
    // The vocabulary line appears exactly once, so only one of the four calls did the load and the
    // other three waited for it.
    EXPECT_EQ(countLogged("Loaded vocab (4 entries)"), 1);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroStoreTest, CleanupDuringALoadCancelsItForEveryWaiter) {
    hub->addRepository(kokorotest::englishRepository(staging));
    // The vocabulary request is held, which stops the first load midway through its download.
    const std::string vocabPath = fakehub::FakeHub::resolvePath("Kestrow/kokoro-82m-coreml", "ANE/vocab.json");
    hub->enqueue(vocabPath, fakehub::Answer::held());
    auto store = makeStore();
    platform::Task<> first([&] { store->loadIfNeeded(); });
    // This waits until the held request arrives, so the first load is known to be in flight before
    // the second task starts.
    ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(30)));
    platform::Task<> second([&] { store->loadIfNeeded(); });
    // The pause gives the second task time to join the pending load. It is a timing allowance, not
    // a guarantee.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Cleanup runs while the transfer is held. Releasing the transfer afterwards lets it finish,
    // yet both waiters still end with CancellationError.
    store->cleanup();
    hub->releaseAllHeld();
    EXPECT_THROW(first.value(), platform::CancellationError);
    EXPECT_THROW(second.value(), platform::CancellationError);
    EXPECT_FALSE(store->isLoaded());
    EXPECT_EQ(store->repoDirectory(), std::nullopt);
    // A failed load can be retried.
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
}

// Before any load there is no repository folder, so a voice lookup throws with the "repo not
// initialized" wording.
TEST_F(KokoroStoreTest, VoicesNeedALoadAndTheSeamInstallsOne) {
    auto store = makeStore();
    EXPECT_STREQ(kokorotest::caughtKokoroError([&] { store->voicePack("af_heart"); }).what(),
                 "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
    const fs::path folder = directory / "seam";
    kokorotest::writeText(folder / "af_heart.bin", kokorotest::voiceBinary(7));
    KokoroAneVocab vocab;
    vocab.map["a"] = 1;
    // The seam installs no models, a one-entry vocabulary and a voice folder. isLoaded stays
    // false, but voices are read from that folder without any request.
    store->installLoadedForTesting({}, vocab, folder);
    EXPECT_FALSE(store->isLoaded());  // no models
    EXPECT_EQ(store->voicePack("af_heart")->storage(), kokorotest::voiceValues(7));
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace kokoro_store_tests
