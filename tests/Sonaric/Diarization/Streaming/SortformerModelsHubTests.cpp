/*
 * Loads Sortformer models through the model hub from a fakehub repository. The repository holds
 * tiny real bundles, written to a staging folder and published file by file. The tests check where
 * a downloaded bundle lands under the models folder and that only the requested bundle is fetched.
 * They check that a load in offline mode with the bundle already present makes no request, and
 * that a configuration without a variant fails before any request. They also check that a
 * corrupted cached bundle is deleted and downloaded again, and that a bundle absent from the
 * repository throws and leaves nothing on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerModels.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerModels.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerModelTestSupport.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Variant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

namespace {

constexpr std::int64_t kHubDims = SortformerConfig::preEncoderDims;

// Adds the files of a bundle written on disk to the hub repository under `name`.
void publish(fakehub::HubRepository& repository, const fs::path& bundle, const std::string& name) {
    // Walks the bundle recursively and publishes only regular files. Each file's key is `name`
    // plus its path relative to the bundle with forward slashes, so nested files keep their folder
    // layout.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        repository.addFile(name + "/" + entry.path().lexically_relative(bundle).generic_string(), std::move(content));
    }
}

SortformerConfig tinyHubStreaming(std::optional<Variant> variant, Precision precision = Precision::fp16) {
    // Uses the same tiny geometry as the model tests: 16 mel frames and 2 embedding frames per
    // chunk. The variant is a parameter, so a test can leave it empty.
    return SortformerConfig(variant, precision, 1, 0, 1, 2, 16, 1, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

class SortformerHubTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        models = directory / "Models";
        staging = directory / "staging";
        fs::create_directories(staging);
        AppLogger::setMirrorsToConsole(false);
    }

    // The repository with the tiny streaming bundle as fastV2 in `precision` and the tiny offline bundle.
    fakehub::HubRepository repository(Precision precision) {
        fakehub::HubRepository repo("Kestrow/diar-streaming-sortformer-coreml");
        publish(repo,
                sortformertest::writeStreamingBundle(
                    tinyHubStreaming(std::nullopt),
                    staging / (std::string(ModelNames::Sortformer::rawValue(precision)) + "-S.mlmodelc")),
                ModelNames::Sortformer::fileName(Variant::fastV2, precision));
        publish(repo,
                sortformertest::writeOfflineBundle(
                    staging / (std::string(ModelNames::Sortformer::rawValue(precision)) + "-O.mlmodelc")),
                ModelNames::Sortformer::offlineBundle(precision));
        // The first test checks that this README is never copied into the models folder.
        repo.addFile("README.md", "# not needed", false);
        return repo;
    }

    fs::path models, staging;
};

}  // namespace

TEST_F(SortformerHubTest, StreamingModelLoadsFromTheHubAndRuns) {
    hub->addRepository(repository(Precision::fp16));
    const SortformerConfig config = tinyHubStreaming(Variant::fastV2);
    // A fastV2 fp16 configuration should fetch only the streaming bundle, into
    // models/sortformer/v3/fp16. The offline bundle and the README stay on the hub.
    SortformerModels loaded = SortformerModels::loadFromHuggingFace(config, models, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(models / "sortformer/v3/fp16/Sortformer_v2.mlmodelc/model.mil"));
    EXPECT_FALSE(fs::exists(models / "sortformer/v3/fp16/SortformerOffline_v2.1.mlmodelc"));
    EXPECT_FALSE(fs::exists(models / "sortformer/README.md"));
    // The input is 16 mel frames of ones, a full cache of zeros and no FIFO. chunkLength is 16 / 8
    // = 2, and the predictions cover (16 cache + 2 FIFO + 2 chunk frames) × 4 speakers = 80
    // values.
    const auto output = loaded.runMainModel(std::vector<float>(16 * 128, 1.0f), 16,
                                            std::vector<float>(16 * kHubDims, 0.0f), 16, {}, 0, config);
    EXPECT_EQ(output.chunkLength, 2);
    EXPECT_EQ(output.predictions.size(), 80u);
    EXPECT_TRUE(
        loggedContaining("Downloading Sortformer models from HuggingFace from bundle: "
                         "v3/fp16/Sortformer_v2.mlmodelc...",
                         "SortformerModels"));
    EXPECT_TRUE(loggedContaining("Sortformer models loaded from HuggingFace in ", "SortformerModels"));

    // Offline with the bundle in place: no request at all.
    hub->reset();
    // After the hub is reset and offline mode is switched on, the load must be served from the
    // bundle already on disk, with no request at all.
    ModelHub::setOfflineMode(true);
    EXPECT_NO_THROW(SortformerModels::loadFromHuggingFace(config, models, MLComputeUnits::cpuOnly));
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(SortformerHubTest, ConfigurationWithoutVariantFailsBeforeAnyDownload) {
    hub->addRepository(repository(Precision::fp16));
    try {
        // With no variant there is no bundle name to fetch. The load throws before any request is
        // made, and the models folder is never created.
        SortformerModels::loadFromHuggingFace(tinyHubStreaming(std::nullopt), models);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorDescription(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(SortformerHubTest, BrokenCachedBundleIsDeletedAndFetchedAgain) {
    hub->addRepository(repository(Precision::palettized));
    const SortformerConfig config = tinyHubStreaming(Variant::fastV2, Precision::palettized);
    const fs::path bundle = models / "sortformer/v3/palettized/Sortformer_v2.mlmodelc";
    SortformerModels::loadFromHuggingFace(config, models, MLComputeUnits::cpuOnly);
    // Overwriting the program file breaks the cached bundle. The second load logs the first
    // failure, deletes the cache, downloads the bundle again and restores the real program.
    writeFile(bundle / "model.mil", "not a program");
    SortformerModels reloaded = SortformerModels::loadFromHuggingFace(config, models, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(loggedContaining("First load failed: "));
    EXPECT_TRUE(logged("Deleting cache and re-downloading…"));
    EXPECT_NE(readFile(bundle / "model.mil"), "not a program");
    // Empty inputs run through the restored model give chunk_lengths / 8 = 0 / 8 = 0.
    EXPECT_EQ(reloaded.runMainModel({}, 0, {}, 0, {}, 0, config).chunkLength, 0);
}

TEST_F(SortformerHubTest, OfflineModelLoadsFromThePrecisionsFolderAndRuns) {
    // Each precision gets its own repository and must land in its own precision folder under
    // sortformer.
    for (Precision precision : {Precision::fp16, Precision::palettized}) {
        SCOPED_TRACE(std::string(ModelNames::Sortformer::rawValue(precision)));
        hub->reset();
        hub->addRepository(repository(precision));
        OfflineSortformerConfig config(precision, 100);
        OfflineSortformerModels loaded = OfflineSortformerModels::loadFromHuggingFace(config, models);
        EXPECT_TRUE(fs::is_directory(models / "sortformer" / ModelNames::Sortformer::offlineBundle(precision)));
        EXPECT_EQ(loaded.config(), config);
        // One mel frame of 0.5 in every band with a length of 1. The output is always 384 frames ×
        // 4 speakers = 1536 values.
        const auto preds = loaded.runOffline(std::vector<float>(128, 0.5f), 1);
        // For speaker 0, each band averages 0.5 / 8 = 0.0625 and the 128 bands sum to 8. The
        // weight 1/128 then gives a logit of 0.0625.
        ASSERT_EQ(preds.size(), 1536u);
        // Output frame 0 averages one frame of 0.5 with seven zeros.
        EXPECT_NEAR(preds[0], 1.0 / (1.0 + std::exp(-0.0625)), 1e-5);
        EXPECT_TRUE(loggedContaining(
            "Downloading offline Sortformer model: " + ModelNames::Sortformer::offlineBundle(precision) + "...",
            "OfflineSortformerModels"));
    }
}

TEST_F(SortformerHubTest, MissingBundleOnTheHubIsThrownAfterTheRetry) {
    // The repository holds only a README, so the offline bundle cannot be found. The load throws,
    // and no partial bundle may remain in the models folder.
    fakehub::HubRepository empty("Kestrow/diar-streaming-sortformer-coreml");
    empty.addFile("README.md", "# nothing", false);
    hub->addRepository(empty);
    EXPECT_ANY_THROW(OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(), models));
    EXPECT_FALSE(fs::exists(models / "sortformer/v3/fp16/SortformerOffline_v2.1.mlmodelc"));
}
