// The StyleTTS2 resource downloader against the local fake hub: a complete cache asks nothing, only
// the missing bucket pair is fetched, the lexicon always lands in the default root, and every
// download failure (offline, invalid address, missing file) becomes downloadFailed with its prefix.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2ResourceDownloader.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace downloader_tests {

namespace fs = std::filesystem;
namespace D = StyleTTS2ResourceDownloader;

// Repository ids served by the fake hub; kStylePrefix is the folder under which every StyleTTS2
// bundle sits in its repository, while the local cache keeps the bundles directly under styletts2.
const std::string kKokoroRepo = "Kestrow/kokoro-82m-coreml";
const std::string kStyleRepo = "Kestrow/StyleTTS-2-coreml";
const std::string kStylePrefix = "iteration_3/compiled/";
const std::string kLexicon = "us_lexicon_cache.json";
// The exact lexicon body, compared byte for byte after download.
const std::string kLexiconText = R"({"lower":{"a":["A"]},"caseSensitive":{}})";

// A bundle as the hub publishes it: enough files for the cache to count it complete.
void addBundle(fakehub::HubRepository& repository, const std::string& path) {
    // Each file's content includes the bundle path, so files from different bundles never have
    // identical bodies.
    repository.addFile(path + "/coremldata.bin", "coreml " + path);
    repository.addFile(path + "/model.mil", "program " + path);
}

// Writes only coremldata.bin; the complete-cache test shows that this one file is enough for the
// downloader to treat a bundle as present.
void makeLocalBundle(const fs::path& bundle) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin") << "cached";
}

// Each test starts with a hub holding the kokoro repository (G2P bundles, vocab, lexicon and a
// voice file that no call should fetch) and the StyleTTS2 repository with every bundle from
// allModels, and with HOME inside a temporary folder.
class StyleTTS2ResourceDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        fakehub::HubRepository kokoro(kKokoroRepo);
        addBundle(kokoro, "G2PEncoder.mlmodelc");
        addBundle(kokoro, "G2PDecoder.mlmodelc");
        kokoro.addFile("g2p_vocab.json", R"({"grapheme_to_id":{},"id_to_phoneme":{}})", false);
        kokoro.addFile(kLexicon, kLexiconText, false);
        kokoro.addFile("voices/af_heart.bin", "not needed");
        hub.addRepository(kokoro);
        fakehub::HubRepository style(kStyleRepo);
        for (const auto& name : ModelNames::StyleTTS2::allModels()) addBundle(style, kStylePrefix + name);
        hub.addRepository(style);
        // The route is created only after both repositories are registered, and TearDown releases
        // it before any member is destroyed.
        route = std::make_unique<tinydiarizer::HubRoute>(hub);
    }
    void TearDown() override { route.reset(); }

    // Because homeVariable points HOME at the temporary home, the default root is
    // HOME/.cache/sonaric/Models inside the test's own folder.
    fs::path defaultRoot() const { return home.path() / ".cache" / "sonaric" / "Models"; }

    // The files fetched, as repository paths.
    std::vector<std::string> fetchedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests()) {
            const auto at = request.path.find("/resolve/main/");
            if (at != std::string::npos) paths.push_back(request.path.substr(at + 14));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Passes only if call throws a StyleTTS2Error whose case is downloadFailed and whose text
    // starts with prefix, since rfind(prefix, 0) returns 0 only for a match at the start; any
    // other exception type propagates and fails the test.
    void expectDownloadFailure(const std::string& prefix, const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no error, expected " << prefix;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::downloadFailed) << error.what();
            EXPECT_EQ(error.text().rfind(prefix, 0), 0u) << error.text();
        }
    }

    fakehub::FakeHub hub;
    std::unique_ptr<tinydiarizer::HubRoute> route;
    sonaric::testing::TemporaryDirectory home;
    sonaric::testing::TemporaryDirectory models;
    // Members are initialised in declaration order, so home already has its path when HOME is set
    // from it.
    foundation_test::ScopedEnvironment homeVariable{"HOME", home.path().string()};
    testsupport::LogCapture log;
};

// The G2P set and every StyleTTS2 bundle are placed in the given root, and the lexicon in the
// default root, so none of the four calls may reach the hub and the only log line is the
// found-in-cache one.
TEST_F(StyleTTS2ResourceDownloaderTest, ACompleteCacheAsksNothing) {
    const fs::path root = models.path();
    for (const auto& name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) makeLocalBundle(root / "kokoro" / name);
    std::ofstream(root / "kokoro" / "g2p_vocab.json") << "{}";
    for (const auto& name : ModelNames::StyleTTS2::allModels()) makeLocalBundle(root / "styletts2" / name);
    fs::create_directories(defaultRoot() / "kokoro");
    std::ofstream(defaultRoot() / "kokoro" / kLexicon) << "cached";

    D::ensureG2PAssets(root);
    EXPECT_EQ(D::ensureLexiconCache(), defaultRoot() / "kokoro");
    EXPECT_EQ(D::ensureDefaultModels(root), root / "styletts2");
    // The bucket bundles belong to allModels, so makeLocalBundle above already created them for
    // 64, 128 and 256.
    for (const std::int64_t t : {64, 128, 256}) D::ensureBucket(t, root / "styletts2");

    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(log.messages("StyleTTS2ResourceDownloader"),
              std::vector<std::string>{"StyleTTS2 default models found in cache at " + (root / "styletts2").string()});

    // Offline changes nothing while everything is there.
    ModelHub::setOfflineMode(true);
    D::ensureG2PAssets(root);
    EXPECT_EQ(D::ensureLexiconCache(), defaultRoot() / "kokoro");
    D::ensureDefaultModels(root);
    D::ensureBucket(64, root / "styletts2");
}

// The first call fetches only requiredModels, with no bucket bundles; after that, a bucket call
// fetches just its own two bundles.
TEST_F(StyleTTS2ResourceDownloaderTest, DefaultModelsThenOnlyTheRequestedBucket) {
    const fs::path root = models.path();
    EXPECT_EQ(D::ensureDefaultModels(root), root / "styletts2");
    for (const auto& name : ModelNames::StyleTTS2::requiredModels())
        EXPECT_TRUE(fs::exists(root / "styletts2" / name / "coremldata.bin")) << name;
    EXPECT_FALSE(fs::exists(root / "styletts2" / "bert_fp16_t64.mlmodelc"));
    EXPECT_EQ(log.messages("StyleTTS2ResourceDownloader").front(),
              "Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");

    // The defaults are there: found at once, and a bucket fetches its own pair only.
    hub.reset();
    fakehub::HubRepository style(kStyleRepo);
    for (const auto& name : ModelNames::StyleTTS2::allModels()) addBundle(style, kStylePrefix + name);
    hub.addRepository(style);
    log.clear();
    EXPECT_EQ(D::ensureDefaultModels(root), root / "styletts2");
    EXPECT_TRUE(fetchedPaths().empty());
    D::ensureBucket(64, root / "styletts2");
    const auto fetched = fetchedPaths();
    ASSERT_FALSE(fetched.empty());
    // Every fetched path must belong to a T=64 bundle, and the log reports exactly two bundles:
    // bert and the fused diffusion sampler.
    for (const auto& path : fetched) EXPECT_TRUE(path.find("_t64.mlmodelc/") != std::string::npos) << path;
    EXPECT_TRUE(fs::exists(root / "styletts2" / "bert_fp16_t64.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(root / "styletts2" / "fused_diffusion_sampler_fp16_t64.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(root / "styletts2" / "bert_fp16_t128.mlmodelc"));
    const auto lines = log.messages("StyleTTS2ResourceDownloader");
    EXPECT_EQ(lines.back(), "Fetching StyleTTS2 bucket T=64 (2 bundles)");

    // A trailing separator names the same folder.
    D::ensureBucket(128, fs::path((root / "styletts2").string() + "/"));
    EXPECT_TRUE(fs::exists(root / "styletts2" / "bert_fp16_t128.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(root / "bert_fp16_t128.mlmodelc"));
}

// Only the bucket sizes 64, 128 and 256 are accepted. 100 and 57 fall between or below them, 0 and
// -64 are not positive, and 512 is above the largest; each throws noBucketAvailable carrying the
// same count, before any request is made.
TEST_F(StyleTTS2ResourceDownloaderTest, BucketSizesOnly) {
    for (const std::int64_t t : {100, 57, 0, -64, 512}) {
        try {
            D::ensureBucket(t, models.path() / "styletts2");
            ADD_FAILURE() << t;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error, StyleTTS2Error::noBucketAvailable(t));
        }
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(StyleTTS2ResourceDownloaderTest, G2PAssetsInTheCustomRootLexiconInTheDefaultRoot) {
    const fs::path root = models.path() / "custom";
    D::ensureG2PAssets(root);
    EXPECT_TRUE(fs::exists(root / "kokoro" / "G2PEncoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(root / "kokoro" / "G2PDecoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(root / "kokoro" / "g2p_vocab.json"));
    EXPECT_FALSE(fs::exists(root / "kokoro" / "voices"));
    EXPECT_EQ(log.messages("StyleTTS2ResourceDownloader").front(),
              "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");

    // The lexicon ignores the custom root: it is fetched into the default one.
    const auto lexiconPath = fakehub::FakeHub::resolvePath(kKokoroRepo, kLexicon);
    const auto before = hub.requestsFor(lexiconPath).size();
    const auto folder = D::ensureLexiconCache();
    EXPECT_EQ(folder, defaultRoot() / "kokoro");
    std::ifstream in(folder / kLexicon);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kLexiconText);
    EXPECT_EQ(hub.requestsFor(lexiconPath).size(), before + 1);

    // Without a root, the G2P assets go to the default root too.
    D::ensureG2PAssets();
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "g2p_vocab.json"));
}

// A manager's English front end from an empty machine: whatever root the manager was given, the
// G2P set ends in the default root, where the shared network reads it, beside the lexicon.
TEST_F(StyleTTS2ResourceDownloaderTest, EnglishFrontEndAssetsReachTheDefaultRootWhateverTheRoot) {
    // The cache and the custom root are wiped in every round, so both the root-less call and the
    // custom-root call start from an empty machine and must fetch everything into the default
    // root.
    const std::vector<std::optional<fs::path>> roots{std::nullopt, models.path() / "custom"};
    for (const auto& root : roots) {
        fs::remove_all(home.path() / ".cache");
        fs::remove_all(models.path() / "custom");
        EXPECT_EQ(D::ensureEnglishFrontEndAssets(root), defaultRoot() / "kokoro");
        for (const auto* name : {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin",
                                 "g2p_vocab.json", "us_lexicon_cache.json"})
            EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / name)) << name << " with root " << root.value_or("none");
        if (root) EXPECT_TRUE(fs::exists(*root / "kokoro" / "g2p_vocab.json")) << "the caller's own copy stays";
    }

    // A complete default root asks nothing more of the hub.
    const auto requests = hub.requests().size();
    D::ensureEnglishFrontEndAssets(models.path() / "custom");
    EXPECT_EQ(hub.requests().size(), requests);
}

TEST_F(StyleTTS2ResourceDownloaderTest, FailuresBecomeDownloadFailedWithTheirPrefix) {
    const fs::path root = models.path();
    // A hub address that forms no URL.
    ModelRegistry::setBaseURL("http://hub.test:port");
    expectDownloadFailure("us_lexicon_cache.json: Invalid URL construction: ", [] { D::ensureLexiconCache(); });
    EXPECT_TRUE(fs::is_directory(defaultRoot() / "kokoro"));
    ModelRegistry::setBaseURL(hub.baseURL());

    // A missing file on the hub leaves nothing behind.
    hub.updateRepository(kKokoroRepo, [](fakehub::HubRepository& repository) { repository.removeFile(kLexicon); });
    // Only the prefix up to the file name is checked here, and the failed download must leave no
    // lexicon file behind.
    expectDownloadFailure("us_lexicon_cache.json: ", [] { D::ensureLexiconCache(); });
    EXPECT_FALSE(fs::exists(defaultRoot() / "kokoro" / kLexicon));

    // Both files of the T=128 bert bundle are removed, so that bucket fails with a "bucket T=128 —
    // " prefix.
    hub.updateRepository(kStyleRepo, [](fakehub::HubRepository& repository) {
        repository.removeFile(kStylePrefix + "bert_fp16_t128.mlmodelc/coremldata.bin");
        repository.removeFile(kStylePrefix + "bert_fp16_t128.mlmodelc/model.mil");
    });
    expectDownloadFailure("bucket T=128 \u2014 ", [&] { D::ensureBucket(128, root / "styletts2"); });

    // In offline mode, every entry point fails with its own prefix, and the StyleTTS2 calls carry
    // the networkDisabled form of the transport error.
    ModelHub::setOfflineMode(true);
    expectDownloadFailure("kokoro G2P assets: ", [&] { D::ensureG2PAssets(root); });
    expectDownloadFailure("us_lexicon_cache.json: ", [] { D::ensureLexiconCache(); });
    expectDownloadFailure("networkDisabled(operation: ", [&] { D::ensureDefaultModels(root); });
    expectDownloadFailure("bucket T=256 \u2014 networkDisabled(operation: ",
                          [&] { D::ensureBucket(256, root / "styletts2"); });
    try {
        D::ensureDefaultModels(root);
    } catch (const StyleTTS2Error& error) {
        // errorDescription puts "StyleTTS2 download failed: " in front of the wrapped text.
        EXPECT_EQ(error.errorDescription().rfind("StyleTTS2 download failed: networkDisabled(", 0), 0u);
    }
}

// Failures in finding the root or creating the folder arrive as PlatformError and are not wrapped
// into StyleTTS2Error; the lambda fails the test both when nothing is thrown and when the error is
// wrapped.
TEST_F(StyleTTS2ResourceDownloaderTest, RootAndFolderErrorsPassThroughUnchanged) {
    const auto expectPlatformError = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const StyleTTS2Error& error) {
            ADD_FAILURE() << "wrapped: " << error.what();
        } catch (const platform::PlatformError&) {
        }
    };
    {
        // A relative HOME cannot produce a default root; the scope puts back the fixture's HOME at
        // the closing brace.
        foundation_test::ScopedEnvironment unusableHome("HOME", "relative/home");
        expectPlatformError([] { D::ensureLexiconCache(); });
        expectPlatformError([] { D::ensureDefaultModels(); });
        expectPlatformError([] { D::ensureG2PAssets(); });
    }
    // A file where the kokoro folder must be.
    fs::create_directories(defaultRoot());
    // A regular file named kokoro blocks the lexicon folder, and the error must come before any
    // request to the hub.
    std::ofstream(defaultRoot() / "kokoro") << "in the way";
    expectPlatformError([] { D::ensureLexiconCache(); });
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace downloader_tests
}  // namespace sonaric
