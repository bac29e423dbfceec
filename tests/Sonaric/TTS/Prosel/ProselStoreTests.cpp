// Prosel's fixed values, variants and errors, the frame buckets, and the downloader and model store
// against the local fake hub: a complete folder asks nothing, a missing bundle fetches the
// repository once, buckets load on first request and again after unload() without a download.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Prosel/ProselManager.hpp"
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"
#include "Sonaric/TTS/Prosel/ProselResourceDownloader.hpp"
#include "tests/Sonaric/TTS/Prosel/ProselTestModels.hpp"

namespace prosel_store_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using proseltest::caught;

TEST(ProselTypesTest, ConstantsAndVariants) {
    EXPECT_EQ(ProselConstants::sampleRate, 24000);
    EXPECT_EQ(ProselConstants::hopLength, 256);
    EXPECT_EQ(ProselConstants::encoderTokens, 512);
    // The buckets ascend and the last equals maxFrames, so a pass that predicts more than 2048
    // frames has no bucket to run in and fails with durationOverflow.
    EXPECT_EQ(ProselConstants::frameBuckets, (std::array<int, 8>{256, 384, 512, 640, 768, 896, 1024, 2048}));
    EXPECT_EQ(ProselConstants::maxFrames, 2048);
    // A chunk of 240 symbols becomes 481 ids once blanks are interspersed, which stays within the
    // 512 encoder tokens.
    EXPECT_EQ(ProselConstants::maxPhonemeChunkChars, 240);
    EXPECT_EQ(ProselConstants::defaultNoiseScale, 0.667f);
    EXPECT_EQ(ProselConstants::defaultSpeed, 1.0f);
    // At 24000 samples per second, 5 ms is 120 samples, the longest edge fade that finishAudio
    // applies.
    EXPECT_EQ(ProselConstants::edgeFadeMs, 5.0);
    // interChannels is the latent's channel count, so the synthesizer tests expect micro latents
    // of shape 1 × 192 × bucket.
    EXPECT_EQ(ProselConstants::interChannels(ProselVariant::micro), 192);
    EXPECT_EQ(ProselConstants::interChannels(ProselVariant::nano), 128);
    EXPECT_EQ(ProselManager::sampleRate, 24000);

    // Tests that loop over every size follow this order, micro first.
    EXPECT_EQ(proselVariantAllCases, (std::array<ProselVariant, 2>{ProselVariant::micro, ProselVariant::nano}));
    EXPECT_EQ(subdirectory(ProselVariant::micro), "micro");
    EXPECT_EQ(rawValue(ProselVariant::nano), "nano");
    // This relative folder, under the models root, is where the downloader places each size.
    EXPECT_EQ(folderName(repo(ProselVariant::micro)), "prosel-v2-coreml/micro");
    EXPECT_EQ(folderName(repo(ProselVariant::nano)), "prosel-v2-coreml/nano");
    EXPECT_EQ(proselVariantFromRawValue("micro"), ProselVariant::micro);
    EXPECT_EQ(proselVariantFromRawValue("nano"), ProselVariant::nano);
    // Parsing is exact and case-sensitive with no trimming, so a capitalised name, an empty string
    // or a trailing space gives nullopt.
    for (const char* text : {"Nano", "MICRO", "", "micro "}) EXPECT_EQ(proselVariantFromRawValue(text), std::nullopt);
}

// Each case is checked two ways, and the user-facing text from errorDescription() must be the same
// as what() returns.
TEST(ProselTypesTest, ErrorDescriptionsAndValueTexts) {
    const std::vector<std::pair<ProselError, std::string>> cases{
        {ProselError::downloadFailed("x"), "Prosel model download failed: x"},
        {ProselError::modelFileNotFound("encoder.mlmodelc"), "Prosel model file not found: encoder.mlmodelc"},
        {ProselError::corruptedModel("A.mlmodelc", "bad"), "Prosel model A.mlmodelc failed to load: bad"},
        {ProselError::phonemizationFailed("p"), "Prosel phonemization failed: p"},
        {ProselError::inputProcessingFailed("y"), "Prosel input processing failed: y"},
        {ProselError::durationOverflow(2049, 2048),
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {ProselError::predictionFailed("z"), "Prosel CoreML prediction failed: z"},
        {ProselError::notInitialized(), "Prosel backend is not initialized; call initialize() first."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_EQ(std::string(error.what()), text);
    }
    // describing() gives the case name followed by its payload: quoted strings for text payloads,
    // labelled numbers for durationOverflow, and the bare name when the case has no payload.
    EXPECT_EQ(ProselError::durationOverflow(2049, 2048).describing(),
              "durationOverflow(frames: 2049, largestBucket: 2048)");
    EXPECT_EQ(ProselError::corruptedModel("A", "b").describing(), "corruptedModel(\"A\", \"b\")");
    EXPECT_EQ(ProselError::downloadFailed("x").describing(), "downloadFailed(\"x\")");
    EXPECT_EQ(ProselError::notInitialized().describing(), "notInitialized");
    // Equality compares both the case and the payload, so two errors carrying the same text but of
    // different cases are not equal.
    EXPECT_EQ(ProselError::predictionFailed("a"), ProselError::predictionFailed("a"));
    EXPECT_FALSE(ProselError::predictionFailed("a") == ProselError::inputProcessingFailed("a"));
}

// bucket() returns the smallest bucket at least as large as the frame count. Zero and negative
// counts fall to 256, 257 moves up to 384, and 1025 jumps to 2048 because no bucket lies between
// 1024 and 2048.
TEST(ProselBucketTest, SmallestBucketHoldingTheFrames) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {-7, 256},  {0, 256},   {1, 256},     {256, 256},   {257, 384},
        {640, 640}, {641, 768}, {1024, 1024}, {1025, 2048}, {2048, 2048},
    };
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(ProselModelStore::bucket(frames), bucket) << frames;
    // Past the largest bucket the error carries the frame count and the largest bucket, so callers
    // can read both numbers back.
    const auto error = caught([] { ProselModelStore::bucket(2049); });
    EXPECT_EQ(std::string(error.what()),
              "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.");
    EXPECT_EQ(error.frames(), 2049);
    EXPECT_EQ(error.largestBucket(), 2048);
}

TEST(ProselStoreStateTest, NewStoreHoldsNothingAndRefusesUse) {
    ProselModelStore store(ProselVariant::nano, fs::path("/nonexistent"), coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.logger().category(), "ProselModelStore");
    EXPECT_FALSE(store.hasEncoder());
    // Before any load the repository folder is an empty optional.
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_TRUE(store.loadedBuckets().empty());
    const std::string message = "Prosel backend is not initialized; call initialize() first.";
    EXPECT_EQ(std::string(caught([&] { store.encoder(); }).what()), message);
    // Bucket 300 maps to 384 without error, but with no folder and no encoder loaded the store
    // refuses to load anything.
    EXPECT_EQ(std::string(caught([&] { store.synthesizer(300); }).what()), message);
    // The bucket is checked before anything else.
    EXPECT_EQ(caught([&] { store.synthesizer(5000); }).errorCase(), ProselError::Case::durationOverflow);
}

// Publishes only the micro size, so each test in this fixture works in the micro folder under
// models.
class ProselStoreHubTest : public proseltest::ProselHubTest {
protected:
    void SetUp() override {
        ProselHubTest::SetUp();
        publishSizes({ProselVariant::micro});
    }

    fs::path folder() const { return models / "prosel-v2-coreml" / "micro"; }

    // Counts the store's exact "Loaded <bundle>" log lines, which tells a fresh load from disk
    // apart from a model already held in memory.
    std::size_t loadCount(const std::string& bundle) const {
        const auto all = messages("ProselModelStore");
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "Loaded " + bundle));
    }
};

TEST_F(ProselStoreHubTest, DownloadsOnceThenFindsTheCompleteFolder) {
    // With an empty root, ensureModels fetches the repository and returns the variant's folder.
    EXPECT_EQ(ProselResourceDownloader::ensureModels(ProselVariant::micro, models), folder());
    EXPECT_TRUE(loggedIn("ProselResourceDownloader", "Downloading Prosel micro CoreML models from HuggingFace\u2026"));
    for (const auto& name : ModelNames::Prosel::requiredModels()) EXPECT_TRUE(fs::exists(folder() / name)) << name;

    // The request count is taken here so the next load can be shown to make no hub requests at
    // all.
    const auto asked = hub->requests().size();
    ProselModelStore store(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    // A complete folder is only probed and logged as found in the cache; then the encoder is
    // loaded from it.
    store.loadIfNeeded();
    EXPECT_EQ(hub->requests().size(), asked);
    EXPECT_TRUE(loggedIn("ProselResourceDownloader", "Prosel micro models found in cache at " + folder().string()));
    EXPECT_TRUE(loggedIn("ProselModelStore", "Prosel micro encoder loaded from " + folder().string()));
    EXPECT_EQ(store.repoDirectory(), folder());
    ASSERT_TRUE(store.encoder());

    // A second load returns at once: no probe, no second encoder load.
    const auto probes = messages("ProselResourceDownloader").size();
    store.loadIfNeeded();
    EXPECT_EQ(messages("ProselResourceDownloader").size(), probes);
    EXPECT_EQ(loadCount("encoder.mlmodelc"), 1u);

    // One missing bundle: the whole repository once, which brings it back.
    fs::remove_all(folder() / "synthesizer_f896.mlmodelc");
    // A new store sees that the folder lacks one required bundle, so the downloader fetches the
    // repository again and the download line appears a second time.
    ProselModelStore other(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    other.loadIfNeeded();
    const auto lines = messages("ProselResourceDownloader");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloading Prosel micro CoreML models from HuggingFace\u2026"),
              2);
    EXPECT_GT(hub->requests().size(), asked);
    EXPECT_TRUE(fs::exists(folder() / "synthesizer_f896.mlmodelc" / "model.mil"));
}

TEST_F(ProselStoreHubTest, BucketsLoadOnceAndReloadAfterUnloadWithoutDownload) {
    ProselModelStore store(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    // 600 frames lies between 512 and 640, so the store serves bucket 640 and loads that bundle on
    // this first request.
    const auto first = store.synthesizer(600);
    EXPECT_EQ(first.bucket, 640);
    ASSERT_TRUE(first.model);
    // A later request for the same bucket returns the same model object without loading it again.
    EXPECT_EQ(store.synthesizer(640).model, first.model);
    EXPECT_EQ(store.synthesizer(0).bucket, 256);
    // The loaded buckets are listed in ascending order; 256 was added by the request for zero
    // frames.
    EXPECT_EQ(store.loadedBuckets(), (std::vector<std::int64_t>{256, 640}));
    EXPECT_EQ(loadCount("synthesizer_f640.mlmodelc"), 1u);
    EXPECT_TRUE(loggedIn("ProselModelStore", "Prosel micro synthesizer bucket f640 loaded"));

    const auto asked = hub->requests().size();
    // unload() drops the encoder and every bucket but keeps the folder, so a later bucket request
    // reloads from disk and makes no download.
    store.unload();
    EXPECT_FALSE(store.hasEncoder());
    EXPECT_TRUE(store.loadedBuckets().empty());
    EXPECT_EQ(store.repoDirectory(), folder());
    EXPECT_EQ(caught([&] { store.encoder(); }).errorCase(), ProselError::Case::notInitialized);
    // A bucket can still be loaded while encoder() refuses, because bucket loading needs only the
    // remembered folder.
    const auto again = store.synthesizer(600);
    EXPECT_EQ(again.bucket, 640);
    EXPECT_NE(again.model, first.model);
    EXPECT_EQ(loadCount("synthesizer_f640.mlmodelc"), 2u);
    EXPECT_EQ(hub->requests().size(), asked);
}

TEST_F(ProselStoreHubTest, MissingAndUnloadableBundles) {
    ProselModelStore store(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    // The store keeps the bundle it found missing, and requests only look on disk, so the missing
    // bundle is reported rather than fetched.
    fs::remove_all(folder() / "synthesizer_f256.mlmodelc");
    auto error = caught([&] { store.synthesizer(10); });
    EXPECT_EQ(error.errorCase(), ProselError::Case::modelFileNotFound);
    EXPECT_EQ(std::string(error.what()), "Prosel model file not found: synthesizer_f256.mlmodelc");

    fs::remove_all(folder() / "synthesizer_f384.mlmodelc");
    // An empty directory under the bundle's name counts as present, but it cannot be loaded, so
    // the error is corruptedModel with the bundle name as its text.
    fs::create_directories(folder() / "synthesizer_f384.mlmodelc");
    error = caught([&] { store.synthesizer(300); });
    EXPECT_EQ(error.errorCase(), ProselError::Case::corruptedModel);
    EXPECT_EQ(error.text(), "synthesizer_f384.mlmodelc");
    EXPECT_TRUE(std::string(error.what()).starts_with("Prosel model synthesizer_f384.mlmodelc failed to load: "));
    // A failure removes nothing that was loaded.
    EXPECT_TRUE(store.hasEncoder());

    // A present but unloadable encoder: the folder is remembered, the encoder stays absent.
    fs::remove_all(folder() / "encoder.mlmodelc");
    fs::create_directories(folder() / "encoder.mlmodelc");
    // Recreating this directory gives every bundle name removed above a directory again.
    fs::create_directories(folder() / "synthesizer_f256.mlmodelc");
    ProselModelStore broken(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    // The error is corruptedModel, not a download error, so loading got past the folder probe and
    // failed on the empty encoder directory.
    EXPECT_EQ(caught([&] { broken.loadIfNeeded(); }).errorCase(), ProselError::Case::corruptedModel);
    EXPECT_EQ(broken.repoDirectory(), folder());
    EXPECT_FALSE(broken.hasEncoder());
    // The folder was recorded before the encoder failed, so a bucket still loads: 2000 frames maps
    // to 2048.
    EXPECT_EQ(broken.synthesizer(2000).bucket, 2048);
}

TEST_F(ProselStoreHubTest, OfflineDownloadFailsAndTheDefaultRootLiesUnderHome) {
    // In offline mode the download fails before any request reaches the hub, and no folder is
    // recorded.
    sonaric::ModelHub::setOfflineMode(true);
    ProselModelStore store(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    const auto error = caught([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.errorCase(), ProselError::Case::downloadFailed);
    EXPECT_TRUE(std::string(error.what()).starts_with("Prosel model download failed: ")) << error.what();
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_TRUE(hub->requests().empty());

    sonaric::ModelHub::setOfflineMode(false);
    // A missing root falls back to .cache/sonaric/Models under the home directory, which here lies
    // inside the fixture's directory.
    const auto folder = ProselResourceDownloader::ensureModels(ProselVariant::micro, std::nullopt);
    EXPECT_EQ(folder, directory / "home" / ".cache" / "sonaric" / "Models" / "prosel-v2-coreml" / "micro");
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
}

}  // namespace prosel_store_tests
