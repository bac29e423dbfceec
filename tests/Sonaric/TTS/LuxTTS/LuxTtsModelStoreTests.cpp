/*
 * Checks LuxTtsModelStore against the fake hub that TtsHubTest provides. publish() puts a gpu
 * repository at the hub root and an ane variant under ane/. Each test builds a store over a models
 * directory and calls loadIfNeeded. It then checks compute units per variant, log lines, use of a
 * cached repository, vocoder bucket lookup and unload, and which LuxTtsError case each failure
 * becomes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "tests/Sonaric/TTS/LuxTTS/LuxTtsTestBundles.hpp"
#include "tests/Sonaric/TTS/LuxTTS/LuxTtsTestModels.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"

namespace sonaric {
namespace luxtts_store_tests {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

// models is where stores download to or read from; staging holds the trees that publish() serves.
class LuxTtsStoreTest : public ttshub::TtsHubTest {
protected:
    void SetUp() override {
        TtsHubTest::SetUp();
        models = directory / "Models";
        staging = directory / "staging";
    }
    // The hub's "Kestrow/luxtts-coreml" with both variants.
    void publish() {
        // The gpu repository becomes the hub root. Only the ane subfolder of the second tree is
        // grafted in, as ane/.
        luxtts_test_bundles::writeRepository(staging, "gpu", luxtts_test_models::tokensText);
        luxtts_test_bundles::writeRepository(directory / "staging-ane", "ane", luxtts_test_models::tokensText);
        fakehub::HubRepository repository("Kestrow/luxtts-coreml");
        repository.addTree("", staging);
        repository.addTree("ane", directory / "staging-ane" / "ane");
        hub->addRepository(repository);
    }
    // Returns the error from loadIfNeeded. A load that succeeds records a failure, and
    // notInitialized is returned only as a value to compare.
    LuxTtsError loadFailure(LuxTtsModelStore& store) {
        try {
            store.loadIfNeeded();
        } catch (const LuxTtsError& error) {
            return error;
        }
        ADD_FAILURE() << "loaded";
        return LuxTtsError::notInitialized();
    }
    fs::path models, staging;
};

TEST_F(LuxTtsStoreTest, DownloadsLoadsAndPicksUnitsPerVariant) {
    publish();
    // ane puts the text encoder and decoder on the neural engine but the vocoder on GPU. An
    // override applies to all three.
    const struct {
        const char* variant;
        std::optional<MLComputeUnits> override;
        MLComputeUnits stage, vocoder;
    } cases[] = {
        {"ane", std::nullopt, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU},
        {"gpu", std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
        {"ane", MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        LuxTtsModelStore store(models, c.variant, c.override);
        EXPECT_EQ(store.loadedTokenizer(), nullptr);
        store.loadIfNeeded();
        EXPECT_EQ(store.repoDirectory(), models / "luxtts");
        EXPECT_EQ(store.textEncoder()->configuration().computeUnits, c.stage) << c.variant;
        EXPECT_EQ(store.fmDecoder()->configuration().computeUnits, c.stage) << c.variant;
        EXPECT_EQ(store.vocoder(282)->configuration().computeUnits, c.vocoder) << c.variant;
        EXPECT_EQ(store.tokenizer()->padId(), 0);
    }
    EXPECT_TRUE(loggedIn("LuxTtsResourceDownloader", "Downloading LuxTTS CoreML assets (ane/) from HuggingFace\u2026"));
    EXPECT_TRUE(loggedIn("LuxTtsModelStore", "Loaded ane/TextEncoder.mlmodelc"));
    EXPECT_TRUE(loggedIn("LuxTtsModelStore",
                         "Loading LuxTTS CoreML models (gpu/) from " + (models / "luxtts").string() + "\u2026"));
    EXPECT_TRUE(loggedContainingIn("LuxTtsModelStore", "LuxTTS models loaded in "));
    EXPECT_TRUE(fs::exists(models / "luxtts/ane/FmDecoder.mlmodelc"));
}

TEST_F(LuxTtsStoreTest, CachedRepositoryNeedsNoHubAndLoadsOnce) {
    luxtts_test_bundles::writeRepository(models / "luxtts", "gpu", luxtts_test_models::tokensText);
    LuxTtsModelStore store(models, "gpu", std::nullopt);
    store.loadIfNeeded();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(
        loggedIn("LuxTtsResourceDownloader", "LuxTTS assets found in cache at " + (models / "luxtts").string()));
    const auto encoder = store.textEncoder();
    // A second load does nothing, not even the file check.
    fs::remove_all(models / "luxtts" / "config.json");
    log->clear();
    store.loadIfNeeded();
    EXPECT_TRUE(messages("LuxTtsResourceDownloader").empty());
    EXPECT_EQ(store.textEncoder(), encoder);

    // Bucket 300 loads the 555 vocoder and caches it under 300; the cache hands the same model back.
    const auto vocoder = store.vocoder(300);
    // Bucket 300 is above 282, so the 555 vocoder serves it.
    EXPECT_EQ(vocoder->url(), models / "luxtts/vocoder/Vocoder555.mlmodelc");
    EXPECT_EQ(store.vocoder(300), vocoder);
    EXPECT_TRUE(loggedIn("LuxTtsModelStore", "Loaded vocoder/Vocoder555.mlmodelc"));

    // unload drops the models but keeps the repository path, and each accessor then throws
    // notInitialized.
    store.unload();
    EXPECT_EQ(store.repoDirectory(), models / "luxtts");
    for (const auto& accessor :
         {+[](LuxTtsModelStore& s) { s.textEncoder(); }, +[](LuxTtsModelStore& s) { s.fmDecoder(); },
          +[](LuxTtsModelStore& s) { s.tokenizer(); }}) {
        try {
            accessor(store);
            ADD_FAILURE() << "loaded after unload";
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error, LuxTtsError::notInitialized());
        }
    }
}

TEST_F(LuxTtsStoreTest, MissingConfigStartsADownload) {
    luxtts_test_bundles::writeRepository(models / "luxtts", "gpu", luxtts_test_models::tokensText);
    fs::remove(models / "luxtts" / "config.json");
    publish();
    LuxTtsModelStore store(models, "gpu", std::nullopt);
    store.loadIfNeeded();
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_TRUE(fs::exists(models / "luxtts" / "config.json"));
}

TEST_F(LuxTtsStoreTest, Failures) {
    // Before any load there is no repository to find a vocoder in.
    LuxTtsModelStore fresh(models, "gpu", std::nullopt);
    try {
        fresh.vocoder(282);
        ADD_FAILURE();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error, LuxTtsError::notInitialized());
    }

    // Offline with nothing cached: the hub's refusal becomes downloadFailed.
    ModelHub::setOfflineMode(true);
    const auto offline = loadFailure(fresh);
    EXPECT_EQ(offline.errorCase(), LuxTtsError::Case::downloadFailed);
    ModelHub::setOfflineMode(false);

    // A decoder that is not a bundle: corruptedModel; the text encoder stays loaded.
    luxtts_test_bundles::writeRepository(models / "luxtts", "gpu", luxtts_test_models::tokensText);
    fs::remove_all(models / "luxtts/gpu/FmDecoder.mlmodelc");
    fs::create_directories(models / "luxtts/gpu/FmDecoder.mlmodelc");
    LuxTtsModelStore broken(models, "gpu", std::nullopt);
    const auto corrupted = loadFailure(broken);
    EXPECT_EQ(corrupted.errorCase(), LuxTtsError::Case::corruptedModel);
    EXPECT_EQ(corrupted.text(), "gpu/FmDecoder.mlmodelc");
    EXPECT_NO_THROW(broken.textEncoder());
    EXPECT_THROW(broken.fmDecoder(), LuxTtsError);
    broken.loadIfNeeded();  // counts as loaded on the text encoder alone
    // The tokenizer stays unloaded because loading stopped at the decoder.
    EXPECT_THROW(broken.tokenizer(), LuxTtsError);

    // A missing vocoder bundle: modelFileNotFound with its relative path.
    fs::remove_all(models / "luxtts/vocoder/Vocoder282.mlmodelc");
    try {
        broken.vocoder(282);
        ADD_FAILURE();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error, LuxTtsError::modelFileNotFound("vocoder/Vocoder282.mlmodelc"));
    }

    // A malformed tokens.txt fails the load with the tokenizer's error.
    const fs::path other = directory / "Other";
    // The only entry is "a", so the table has no '_' pad and loading fails.
    luxtts_test_bundles::writeRepository(other / "luxtts", "gpu", "a\t1\n");
    LuxTtsModelStore noPad(other, "gpu", std::nullopt);
    EXPECT_EQ(loadFailure(noPad), LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'"));
}

}  // namespace luxtts_store_tests
}  // namespace sonaric
