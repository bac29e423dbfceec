// The Supertonic-3 downloader and model store against the local fake hub: a complete folder asks
// nothing, a missing bucket file triggers the repository download, one voice file is fetched alone,
// buckets are chosen and loaded once, and "tts.json" replaces the defaults only when sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace st3store {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// Name of the fake hub repository that SetUp publishes and the downloads read from.
const std::string kRepo = "Kestrow/supertonic-3-coreml";

// A one-op identity model, used for every bundle. The tests only need bundles that compile and
// load.
std::unique_ptr<coreml::BundleWriter> identityWriter() {
    auto writer = std::make_unique<coreml::BundleWriter>();
    auto& f = writer->function();
    auto x = f.input("x", coreml::mil::DataType::fp32, {1});
    f.output(f.op("identity", {{"x", x}}, "y"));
    return writer;
}

// Lists the shared files, the unquantized dynamic estimator, and for each quantization its dynamic
// estimator plus one estimator per ANE bucket.
std::vector<std::string> allBundles() {
    std::vector<std::string> names(Names::sharedModelFiles().begin(), Names::sharedModelFiles().end());
    names.push_back(Names::vectorEstimatorFile());
    for (auto q : supertonic3QuantizationAllCases) {
        names.push_back(Names::vectorEstimatorFile(rawValue(q)));
        for (auto b : Names::aneBuckets) names.push_back(Names::vectorEstimatorFile(rawValue(q), b));
    }
    return names;
}

class Supertonic3StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        fakehub::HubRepository repo(kRepo);
        const auto writer = identityWriter();
        for (const auto& name : allBundles()) fakehub::publishBundle(repo, name, *writer, staging.path());
        // The hub's tts.json says 44100 Hz, so a store reporting a local 24000 proves the local
        // file was used.
        repo.addFile(
            "tts.json",
            R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
            false);
        repo.addFile("unicode_indexer.json", "[0,1,2]", false);
        // These "{}" files are not valid voice styles, as oneVoiceFileIsFetchedAlone shows.
        repo.addFile("voice_styles/F1.json", "{}", false);
        repo.addFile("voice_styles/F2.json", "{}", false);
        hub.addRepository(repo);
        route = std::make_unique<tinydiarizer::HubRoute>(hub);
    }
    void TearDown() override { route.reset(); }

    // The store's folder under the models directory.
    fs::path folder() const { return models.path() / "supertonic-3"; }

    // A complete local folder for the variant, without the hub.
    void fillLocal(const VE& option) {
        // Writes only the files that are missing, so files written earlier, such as a custom
        // tts.json, survive. Bundles get the identity model; other files get "[]".
        const auto writer = identityWriter();
        for (const auto& name : Names::requiredFiles(option.veVariant())) {
            if (fs::exists(folder() / name)) continue;
            if (name.ends_with(".mlmodelc")) {
                fs::create_directories((folder() / name).parent_path());
                writer->writeCompiled(folder() / name);
            } else {
                std::ofstream(folder() / name) << "[]";
            }
        }
    }

    // Keeps each request's path after "/resolve/main/" (14 characters), sorted, so fetches can be
    // compared with repository paths.
    std::vector<std::string> fetchedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests()) {
            const auto at = request.path.find("/resolve/main/");
            if (at != std::string::npos) paths.push_back(request.path.substr(at + 14));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Counts the store's "Loaded <name>" log lines for one bundle.
    std::size_t loadCount(const std::string& name) const {
        const auto messages = log.messages("Supertonic3ModelStore");
        return std::count(messages.begin(), messages.end(), "Loaded " + name);
    }

    fakehub::FakeHub hub;
    std::unique_ptr<tinydiarizer::HubRoute> route;
    sonaric::testing::TemporaryDirectory home;
    sonaric::testing::TemporaryDirectory models;
    sonaric::testing::TemporaryDirectory staging;
    // HOME points at a temporary directory for the whole fixture.
    foundation_test::ScopedEnvironment homeVariable{"HOME", home.path().string()};
    testsupport::LogCapture log;
};

TEST_F(Supertonic3StoreTest, aCachedFolderAsksNothingAndBucketsLoadOnce) {
    const auto option = VE::aneBucketed(Q::int4);
    fillLocal(option);
    std::ofstream(folder() / "tts.json")
        << R"({"ae":{"sample_rate":24000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})";
    Supertonic3ModelStore store(models.path(), coreml::MLComputeUnits::cpuOnly, option);
    // Accessors throw until loadIfNeeded has run.
    EXPECT_THROW(store.textEncoder(), Supertonic3Error);
    EXPECT_THROW(store.vectorEstimator(1), Supertonic3Error);
    store.loadIfNeeded();
    // The folder is complete, so the hub is never asked.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store.config().ae.sampleRate, 24000);
    EXPECT_EQ(store.repoDir(), folder());
    EXPECT_EQ(store.unicodeIndexerURL(), folder() / "unicode_indexer.json");
    EXPECT_TRUE(store.textEncoder() && store.durationPredictor() && store.vocoder());

    // The smallest ANE bucket at least as long as the length: 1 → 128, 128 → 128, 129 → 256, 512 →
    // 512.
    for (const auto& [length, bucket] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 128}, {128, 128}, {129, 256}, {512, 512}}) {
        EXPECT_EQ(store.vectorEstimator(length).paddedLength, bucket) << length;
    }
    // Asked for lengths 1 and 128, the L128 bundle is loaded only once.
    EXPECT_EQ(loadCount("VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"), 1u);
    try {
        // 513 exceeds the largest bucket, 512.
        store.vectorEstimator(513);
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::inferenceFailed);
        EXPECT_EQ(e.text(), "vector_estimator");
        EXPECT_EQ(e.second(), "latent length 513 exceeds largest ANE bucket 512; use a dynamic VectorEstimator");
    }
    // Unloading drops the models, and the accessors throw again, but repoDir remains.
    store.unload();
    EXPECT_THROW(store.vocoder(), Supertonic3Error);
    EXPECT_EQ(store.repoDir(), folder());
}

TEST_F(Supertonic3StoreTest, dynamicEstimatorsKeepTheLengthAndBadConfigsFallBack) {
    for (const auto& option : {VE::dynamic(Q::int8), VE::fp16Dynamic()}) {
        fillLocal(option);
        // Zero sizes would divide by zero later: treated like an undecodable file.
        std::ofstream(folder() / "tts.json")
            << R"({"ae":{"sample_rate":24000,"base_chunk_size":0},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})";
        Supertonic3ModelStore store(models.path(), coreml::MLComputeUnits::all, option);
        store.loadIfNeeded();
        EXPECT_EQ(store.config(), Supertonic3Config::defaults());
        // Dynamic estimators use the requested length as paddedLength.
        EXPECT_EQ(store.vectorEstimator(700).paddedLength, 700);
        EXPECT_EQ(store.vectorEstimator(3).paddedLength, 3);
    }
    // A tts.json without its ttl section also falls back to the defaults.
    std::ofstream(folder() / "tts.json") << R"({"ae":{"sample_rate":24000,"base_chunk_size":512}})";
    Supertonic3ModelStore store(models.path(), coreml::MLComputeUnits::all, VE::fp16Dynamic());
    store.loadIfNeeded();
    EXPECT_EQ(store.config(), Supertonic3Config::defaults());
    const auto messages = log.messages("Supertonic3ModelStore");
    // At least three decode failures: the two zero-size files and the one missing ttl.
    EXPECT_GE(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Failed to decode tts.json ("); }),
              3);
}

TEST_F(Supertonic3StoreTest, missingAndCorruptedModels) {
    const auto option = VE::fp16Dynamic();
    fillLocal(option);
    fs::remove_all(folder() / "Vocoder.mlmodelc");
    // An empty directory, so the file counts as present but fails to load.
    fs::create_directories(folder() / "Vocoder.mlmodelc");  // present, so no download, but not loadable
    Supertonic3ModelStore store(models.path(), coreml::MLComputeUnits::cpuOnly, option);
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::corruptedModel);
        EXPECT_EQ(e.text(), "Vocoder.mlmodelc");
    }
    fs::remove_all(folder() / "Vocoder.mlmodelc");
    fillLocal(VE::aneBucketed(Q::int8));
    // Removing the L256 bundle leaves the folder incomplete.
    fs::remove_all(folder() / Names::vectorEstimatorFile("int8", 256));
    Supertonic3ModelStore bucketed(models.path(), coreml::MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
    // The folder lacks a bucket file, so the hub completes it.
    bucketed.loadIfNeeded();
    const auto fetched = fetchedPaths();
    // Only files of the missing L256 bundle are fetched.
    EXPECT_TRUE(std::all_of(fetched.begin(), fetched.end(), [](const std::string& p) {
        return p.starts_with("VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc/");
    }));
    EXPECT_FALSE(fetchedPaths().empty());
    // 200 falls in bucket 256, the bundle just downloaded.
    EXPECT_EQ(bucketed.vectorEstimator(200).paddedLength, 256);
    // Removed after loadIfNeeded, so the bucket's lazy load finds no file and no download is made.
    fs::remove_all(folder() / Names::vectorEstimatorFile("int8", 512));
    try {
        bucketed.vectorEstimator(300);
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::modelFileNotFound);
        EXPECT_EQ(e.text(), "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc");
    }
}

TEST_F(Supertonic3StoreTest, oneVoiceFileIsFetchedAlone) {
    const auto file = Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f1, models.path());
    EXPECT_EQ(file, folder() / "voice_styles" / "F1.json");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(folder() / "voice_styles" / "F2.json"));
    EXPECT_EQ(fetchedPaths(), std::vector<std::string>{"voice_styles/F1.json"});
    // A cached voice makes no new requests and logs a cache hit.
    const auto before = hub.requests().size();
    EXPECT_EQ(Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f1, models.path()), file);
    EXPECT_EQ(hub.requests().size(), before);
    const auto messages = log.messages("Supertonic3ResourceDownloader");
    EXPECT_EQ(messages.back(), "Supertonic-3 voice F1 found in cache");
    // The hub's file is not a voice style: the loader's error passes through.
    try {
        Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f1, models.path());
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::voiceStyleLoadFailed);
    }
    try {
        // M5 is not on the hub, so it is still missing after the download.
        Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m5, models.path());
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::downloadFailed);
        EXPECT_EQ(e.text(), "voice M5 missing after download");
    }
}

}  // namespace st3store
}  // namespace sonaric
