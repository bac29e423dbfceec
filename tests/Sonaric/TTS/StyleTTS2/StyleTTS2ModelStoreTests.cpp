// The StyleTTS2 model store on tiny real bundles in a local repository folder (the downloader finds
// them present and fetches nothing): load order and logging, compute units per model, a partial
// load, corrupted bundles, bucket choice and bucket loading, unload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2ScriptedChain.hpp"
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2TinyBundles.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace store_tests {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Slot = StyleTTS2ModelStore::Slot;
using testsupport::LogCapture;

// One repository for the whole suite: writing bundles is the slow part.
class StyleTTS2ModelStoreTest : public ::testing::Test {
protected:
    // The suite's TemporaryDirectory is created once here and deleted in TearDownTestSuite. It
    // holds the default bundles and bucket 128 only.
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        root_ = new testing::TemporaryDirectory();
        styletts2test::writeTinyDefaultBundles(repo());
        styletts2test::writeTinyBucket(repo(), 128);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static fs::path root() { return root_->path(); }
    static fs::path repo() { return root() / "styletts2"; }

    static testing::TemporaryDirectory* root_;
};
// The static member is defined here and set and cleared only by the suite hooks.
testing::TemporaryDirectory* StyleTTS2ModelStoreTest::root_ = nullptr;

// Before loadIfNeeded, both a stage accessor and repoDir refuse with notInitialized.
TEST_F(StyleTTS2ModelStoreTest, LoadsTheEightModelsInOrderOnceAndLogsThem) {
    LogCapture logs;
    StyleTTS2ModelStore store(root(), MLComputeUnits::all);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.textEncoder(); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.repoDir(); }), StyleTTS2Error::Case::notInitialized);
    store.loadIfNeeded();
    EXPECT_EQ(store.repoDir(), repo());
    for (std::size_t i = 0; i < StyleTTS2ModelStore::slotCount; ++i)
        EXPECT_NE(store.model(static_cast<Slot>(i)), nullptr);

    const auto lines = logs.messages("StyleTTS2ModelStore");
    // Ten lines: a start line, one "Loaded" line per model in slot order, and a timing line. The
    // text encoder comes first and the decoder upsample last.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "Loading StyleTTS2 CoreML models from " + repo().string() + "\u2026");
    EXPECT_EQ(lines[1], "Loaded text_encoder_fp16.mlmodelc");
    EXPECT_EQ(lines[8], "Loaded decoder_upsample_fp16.mlmodelc");
    EXPECT_EQ(lines.back().rfind("StyleTTS2 default models loaded in ", 0), 0u);
    EXPECT_EQ(lines.back().back(), 's');

    // Loading again logs nothing and keeps the same model objects.
    logs.clear();
    const auto first = store.textEncoder();
    store.loadIfNeeded();
    EXPECT_TRUE(logs.messages("StyleTTS2ModelStore").empty());
    EXPECT_EQ(store.textEncoder(), first);

    // unload drops the models but keeps repoDir. Reloading creates new model objects.
    store.unload();
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.decoderPre(); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(store.repoDir(), repo());
    store.loadIfNeeded();
    EXPECT_NE(store.textEncoder(), first);
}

// Each row lists the caller's units, the units expected for each slot in load order, and the units
// expected for bucket models.
TEST_F(StyleTTS2ModelStoreTest, ComputeUnitsFollowTheTablePerModel) {
    struct Row {
        MLComputeUnits caller;
        std::vector<MLComputeUnits> expected;  // load order
        MLComputeUnits bucket;
    };
    const std::vector<Row> rows{
        {MLComputeUnits::cpuOnly, std::vector<MLComputeUnits>(8, MLComputeUnits::cpuOnly), MLComputeUnits::cpuOnly},
        {MLComputeUnits::cpuAndGPU,
         {MLComputeUnits::cpuOnly, MLComputeUnits::all, MLComputeUnits::cpuAndGPU, MLComputeUnits::all,
          MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine,
          MLComputeUnits::cpuOnly},
         MLComputeUnits::all},
    };
    // A count of 100 resolves to bucket 128, the only bucket bundle in the suite's repository.
    for (const auto& row : rows) {
        StyleTTS2ModelStore store(root(), row.caller);
        store.loadIfNeeded();
        for (std::size_t i = 0; i < StyleTTS2ModelStore::slotCount; ++i)
            EXPECT_EQ(store.model(static_cast<Slot>(i))->configuration().computeUnits, row.expected[i])
                << "slot " << i << " for caller " << *coreml::name(row.caller);
        EXPECT_EQ(store.bertModel(100)->configuration().computeUnits, row.bucket);
        EXPECT_EQ(store.samplerModel(100)->configuration().computeUnits, row.bucket);
    }
}

TEST_F(StyleTTS2ModelStoreTest, BucketChoiceAndBucketLoading) {
    // Any count up to 64, including negative ones and zero, resolves to 64. Counts 65..128 resolve
    // to 128, and 129..256 to 256.
    for (const auto& [count, bucket] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-3, 64}, {0, 64}, {57, 64}, {58, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}})
        EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(count), bucket) << count;
    try {
        // 257 is past the largest bucket, and the error carries the count.
        StyleTTS2ModelStore::resolveBucket(257);
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), 257);
    }

    StyleTTS2ModelStore store(root(), MLComputeUnits::cpuOnly);
    // Bucket lookups refuse with notInitialized before the default load.
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.bertModel(100); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.bertModel(57); }), StyleTTS2Error::Case::notInitialized);
    store.loadIfNeeded();
    // At 57 tokens the default bert and sampler objects are returned, not bucket models.
    EXPECT_EQ(store.bertModel(57), store.bert());
    EXPECT_EQ(store.samplerModel(57), store.fusedDiffusionSampler());
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.bertModel(257); }), StyleTTS2Error::Case::noBucketAvailable);

    LogCapture logs;
    // 65 tokens load the t128 bert. 128 reuses it, and 100 tokens load the matching t128 sampler.
    // Exactly two "Loaded" lines prove each bundle was loaded once.
    const auto bert = store.bertModel(65);
    EXPECT_EQ(bert->url()->filename(), "bert_fp16_t128.mlmodelc");
    EXPECT_EQ(store.bertModel(128), bert);
    EXPECT_EQ(store.samplerModel(100)->url()->filename(), "fused_diffusion_sampler_fp16_t128.mlmodelc");
    EXPECT_EQ(logs.messages("StyleTTS2ModelStore"),
              (std::vector<std::string>{"Loaded bert_fp16_t128.mlmodelc",
                                        "Loaded fused_diffusion_sampler_fp16_t128.mlmodelc"}));
    // unload also empties both bucket caches.
    store.unload();
    EXPECT_TRUE(store.bucketBertModelsForTesting().empty());
    EXPECT_TRUE(store.bucketSamplerModelsForTesting().empty());
}

TEST(StyleTTS2ModelStoreFailures, PartialLoadKeepsTheModelsBeforeTheMissingBundle) {
    AppLogger::setMirrorsToConsole(false);
    testing::TemporaryDirectory root;
    const auto repo = root.path() / "styletts2";
    // The decoder-pre bundle is left out so that its name can take the dangling link below.
    styletts2test::writeTinyDefaultBundles(repo, Slot::decoderPre);
    // A dangling link: the downloader counts it present, the store finds no bundle behind it.
    fs::create_directory_symlink(root.path() / "nowhere", repo / "decoder_pre_fp16.mlmodelc");

    LogCapture logs;
    StyleTTS2ModelStore store(root.path(), MLComputeUnits::all);
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::modelFileNotFound);
        EXPECT_EQ(error.text(), "decoder_pre_fp16.mlmodelc");
    }
    const auto lines = logs.messages("StyleTTS2ModelStore");
    // The start line plus six "Loaded" lines, ending at fused_f0n_har_source. The slots before
    // decoder pre stay loaded, and decoder pre and decoder upsample do not.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines.back(), "Loaded fused_f0n_har_source.mlmodelc");
    EXPECT_NE(store.fusedF0nHarSource(), nullptr);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.decoderPre(); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.decoderUpsample(); }), StyleTTS2Error::Case::notInitialized);
    // The text encoder counts as loaded: a second load returns at once.
    store.loadIfNeeded();
    // The second load made no new attempt, so decoder pre is still missing.
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.decoderPre(); }), StyleTTS2Error::Case::notInitialized);
    // unload clears the partly loaded slots as well.
    store.unload();
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store.textEncoder(); }), StyleTTS2Error::Case::notInitialized);
}

// A bert bundle with junk model data must fail as corruptedModel, naming the file and giving a
// non-empty second text.
TEST(StyleTTS2ModelStoreFailures, CorruptedBundlesNameTheFile) {
    AppLogger::setMirrorsToConsole(false);
    testing::TemporaryDirectory root;
    const auto repo = root.path() / "styletts2";
    styletts2test::writeTinyDefaultBundles(repo, Slot::bert);
    fs::create_directories(repo / "bert_fp16.mlmodelc");
    std::ofstream(repo / "bert_fp16.mlmodelc" / "coremldata.bin") << "not a model";
    // A bucket "bundle" that is a plain file.
    std::ofstream(repo / "bert_fp16_t64.mlmodelc") << "not a bundle";
    fs::create_directories(repo / "fused_diffusion_sampler_fp16_t64.mlmodelc");

    StyleTTS2ModelStore store(root.path(), MLComputeUnits::all);
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::corruptedModel);
        EXPECT_EQ(error.text(), "bert_fp16.mlmodelc");
        EXPECT_FALSE(error.second().empty());
    }
    // The slots loaded before bert remain usable after the failure.
    EXPECT_NE(store.textEncoder(), nullptr);
    try {
        // Sixty tokens reach the t64 bucket, whose bert fails as corruptedModel under its own file
        // name.
        store.bertModel(60);
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::corruptedModel);
        EXPECT_EQ(error.text(), "bert_fp16_t64.mlmodelc");
    }
    // A bucket that fails to load is not kept in the cache.
    EXPECT_TRUE(store.bucketBertModelsForTesting().empty());
}

}  // namespace store_tests
}  // namespace sonaric
