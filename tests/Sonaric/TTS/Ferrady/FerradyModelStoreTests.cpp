// The Ferrady store: refused compute units, files found without network, the repository fetched
// when one is missing, load failures, unload and reload.

#include <gtest/gtest.h>

#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/Ferrady/FerradyError.hpp"
#include "Sonaric/TTS/Ferrady/FerradyModelStore.hpp"
#include "tests/Sonaric/TTS/Ferrady/FerradyErrorCapture.hpp"
#include "tests/Sonaric/TTS/Ferrady/FerradyTestAssets.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"

namespace ferrady_store_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::MLComputeUnits;

// Each test keeps models under the hub test's directory. folder() is where the int8 variant's
// files are expected, and makeStore defaults to CPU-only units.
class FerradyStoreTest : public kokorotest::KokoroHubTest {
protected:
    fs::path folder() const { return models / "ferrady-8m-coreml" / "int8"; }
    FerradyModelStore makeStore(MLComputeUnits units = MLComputeUnits::cpuOnly) {
        return FerradyModelStore(FerradyVariant::int8, models, units);
    }
};

// Units that include the GPU are refused on the first load, before any hub request is made and
// before the models directory is created.
TEST_F(FerradyStoreTest, GpuUnitsAreRefusedBeforeDiskOrNetwork) {
    for (const auto& [units, name] : std::vector<std::pair<MLComputeUnits, std::string>>{
             {MLComputeUnits::cpuAndGPU, "cpuAndGPU"}, {MLComputeUnits::all, "all"}}) {
        auto store = makeStore(units);
        const auto error = ferradytest::caughtFerradyError([&] { store.loadIfNeeded(); });
        EXPECT_EQ(error.errorCase(), FerradyError::Case::unsupportedComputeUnits);
        // The error's text is the name of the refused units.
        EXPECT_EQ(error.text(), name);
    }
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(FerradyStoreTest, FilesInPlaceLoadOfflineAndReloadAfterUnload) {
    ferradytest::writeLocalFolder(folder());
    ModelHub::setOfflineMode(true);
    // cpuAndNeuralEngine is accepted, and the log line after loading names these units and the
    // folder.
    auto store = makeStore(MLComputeUnits::cpuAndNeuralEngine);
    // Before any load, asking for the models throws the not-initialized error.
    EXPECT_EQ(std::string(ferradytest::caughtFerradyError([&] { store.models(); }).what()),
              "Ferrady backend is not initialized; call initialize() first.");
    store.loadIfNeeded();
    EXPECT_TRUE(store.hasModels());
    // The fixture's vocabulary maps "a" to 5.
    EXPECT_EQ(store.vocabulary()->map.at("a"), 5);
    EXPECT_TRUE(
        loggedIn("FerradyModelStore", "Ferrady int8 loaded from " + folder().string() + " (cpuAndNeuralEngine)"));
    store.loadIfNeeded();  // complete: returns at once
    // Unload drops the models, so the vocabulary throws not initialized until the next load. That
    // load reads the same files again with no hub request.
    store.unload();
    EXPECT_FALSE(store.hasModels());
    EXPECT_EQ(ferradytest::caughtFerradyError([&] { store.vocabulary(); }).errorCase(),
              FerradyError::Case::notInitialized);
    store.loadIfNeeded();
    EXPECT_TRUE(store.hasModels());
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(FerradyStoreTest, AMissingFileFetchesTheRepositoryAndOfflineThatFails) {
    ferradytest::writeLocalFolder(folder());
    // One missing file is enough to make loading fetch the repository.
    fs::remove(folder() / "vocab.json");
    {
        // Offline, the fetch is still started and logged, then fails as downloadFailed.
        ModelHub::setOfflineMode(true);
        auto store = makeStore();
        const auto error = ferradytest::caughtFerradyError([&] { store.loadIfNeeded(); });
        EXPECT_EQ(error.errorCase(), FerradyError::Case::downloadFailed);
        EXPECT_TRUE(loggedIn("FerradyModelStore", "Downloading Ferrady int8 CoreML models from HuggingFace\u2026"));
        // Offline mode is switched back inside the block so the second store can reach the hub.
        ModelHub::setOfflineMode(false);
    }
    // Once the repository is published, loading restores vocab.json and succeeds.
    hub->addRepository(ferradytest::repository(staging));
    auto store = makeStore();
    store.loadIfNeeded();
    EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
    EXPECT_TRUE(store.hasModels());
}

TEST_F(FerradyStoreTest, LoadFailuresNameTheirFile) {
    ferradytest::writeLocalFolder(folder());
    // A bundle whose program does not parse.
    std::ofstream(folder() / "FerradyAcoustic.mlmodelc" / "model.mil", std::ios::trunc) << "not a program";
    ModelHub::setOfflineMode(true);
    auto store = makeStore();
    auto error = ferradytest::caughtFerradyError([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.errorCase(), FerradyError::Case::corruptedModel);
    EXPECT_EQ(error.text(), "FerradyAcoustic.mlmodelc");
    EXPECT_FALSE(store.hasModels());

    // The same store is loaded again after its failure, this time from a freshly written folder.
    fs::remove_all(folder());
    ferradytest::writeLocalFolder(folder());
    fs::remove(folder() / "vocab.json");
    fs::create_directories(folder() / "vocab.json");  // present, but not readable as a file
    error = ferradytest::caughtFerradyError([&] { store.loadIfNeeded(); });
    // A directory in place of vocab.json gives modelFileNotFound, whose text starts with the file
    // name and a colon.
    EXPECT_EQ(error.errorCase(), FerradyError::Case::modelFileNotFound);
    EXPECT_EQ(error.text().rfind("vocab.json: ", 0), 0u) << error.text();
}

}  // namespace ferrady_store_tests
