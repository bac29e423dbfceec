/*
 * Tests the PocketTTS resource downloader against the fake hub and a temporary cache. It covers
 * which repository paths are skipped for a placement's required models, and downloading a pack
 * once before finding it in the cache. It also covers offline refusal and the default cache
 * location, and backfills of missing files in a cached pack whose failures are logged rather than
 * thrown. The remaining tests cover removal of the other precision's step bundle, voice-name
 * cleaning, shared versus per-language Mimi encoders, a single retry for a corrupt encoder, and
 * cancellation passed through to the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsHubTest.hpp"

namespace sonaric {
namespace downloader_tests {

namespace fs = std::filesystem;
namespace tinypack = pockettts_testing::tinypack;
namespace Downloader = PocketTtsResourceDownloader;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

// Log category the downloader writes under; the log assertions filter on it.
constexpr const char* category = "PocketTtsResourceDownloader";

TEST(PocketTtsDownloaderSkipRule, KeepsOnlyThePlacementsBundlesAndThePacksOtherFiles) {
    const auto gpu = ModelNames::PocketTTS::requiredModels(Precision::fp16, Placement::gpu);
    const auto state = ModelNames::PocketTTS::requiredModels(Precision::fp16, Placement::aneState);
    struct Case {
        std::string path;
        bool skipGpu, skipState;
    };
    const std::vector<Case> cases = {
        {"v2.1/english/cond_prefill.mlmodelc/model.mil", false, true},
        {"v2.1/english/cond_prefill.mlmodelc", false, true},
        {"v2.1/english/flowlm_step_ane.mlmodelc/weights/weight.bin", true, true},
        {"v2.1/english/flowlm_stepv2.mlmodelc/coremldata.bin", true, true},
        {"v2.1/english/pocket_state.mlmodelc/model.mil", true, false},
        {"v2.1/english/mimi_encoderv3.mlmodelc/model.mil", true, true},
        {"v2.1/english/constants_bin/alba.safetensors", false, false},
        {"v2.1/english/constants/table.bin", true, true},
        {"v2.1/english/constants", true, true},
        {"v2.1/english/mimi_decoder.mlmodelc/constants/x", true, true},
        {"v2.1/english/verify.wav", true, true},
        {"v2.1/english/sub/.DS_Store", true, true},
        {"v2.1/english/model.mlpackage", true, true},
        {"v2.1/english/model.mlpackage/Manifest.json", true, true},
        {"v2.1/english/notes.txt", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Downloader::shouldSkip(c.path, gpu), c.skipGpu) << c.path;
        EXPECT_EQ(Downloader::shouldSkip(c.path, state), c.skipState) << c.path;
    }
}

class PocketTtsDownloaderTest : public pockettts_testing::PocketTtsHubTest {};

// A GPU fp16 download fetches only that placement's bundles plus the pack's constants_bin files.
// The other placements' bundles and the skipped kinds of entries are absent.
TEST_F(PocketTtsDownloaderTest, DownloadsOnlyThePlacementsFilesThenFindsThemInTheCache) {
    hub->addRepository(repository());
    const auto root = Downloader::ensureModels(Language::english, base(), Precision::fp16, Placement::gpu);
    EXPECT_EQ(root, languageRoot(Language::english));
    for (const char* present :
         {"cond_prefill.mlmodelc/coremldata.bin", "flowlm_step.mlmodelc/model.mil", "flow_decoder_fused.mlmodelc",
          "mimi_decoder.mlmodelc", "constants_bin/alba.safetensors", "constants_bin/bos_before_voice.bin"})
        EXPECT_TRUE(fs::exists(root / present)) << present;
    for (const char* absent : {"flowlm_stepv2.mlmodelc", "cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc",
                               "pocket_state.mlmodelc", "constants", "verify.wav", ".DS_Store", "extra.mlpackage"})
        EXPECT_FALSE(fs::exists(root / absent)) << absent;
    EXPECT_TRUE(
        loggedIn(category, "Downloading PocketTTS english (fp16) language pack from HuggingFace (v2.1/english)..."));
    // english is a 6-layer pack: no reprojection matrix.
    EXPECT_FALSE(fs::exists(repoRoot() / "encoder_recover_pinv.bin"));

    // The second call finds every required file in the cache and sends no request.
    hub->reset();
    EXPECT_EQ(Downloader::ensureModels(Language::english, base(), Precision::fp16, Placement::gpu), root);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(loggedIn(category, "PocketTTS english (fp16) models found in cache"));
}

// Offline mode throws DownloadError before any request. With no base given, the pack lands under
// the fixture's home directory in the synthesis cache path below.
TEST_F(PocketTtsDownloaderTest, OfflineRefusesTheDownloadAndTheDefaultBaseIsTheSynthesisCache) {
    hub->addRepository(repository());
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(Downloader::ensureModels(Language::english, base(), Precision::fp16, Placement::gpu), DownloadError);
    EXPECT_TRUE(hub->requests().empty());
    ModelHub::setOfflineMode(false);
    const auto root = Downloader::ensureModels(Language::english, std::nullopt, Precision::int8, Placement::gpu);
    EXPECT_EQ(root, directory / "home" / ".cache" / "sonaric" / "Models" / "pocket-tts" / "v2.1" / "english");
    // int8 selects flowlm_stepv2 and never fetches the fp16 step bundle.
    EXPECT_TRUE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlmodelc"));
}

TEST_F(PocketTtsDownloaderTest, CachedPackBackfillsAndTheirFailures) {
    // english, missing bos_before_voice.bin, the hub answering 404.
    cachePack(Language::english,
              {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc"},
              false);
    // An empty repository answers 404 for every file, so the backfill fails. ensureModels still
    // returns the root and logs the failure.
    fakehub::HubRepository empty(repoID);
    hub->addRepository(empty);
    EXPECT_EQ(Downloader::ensureModels(Language::english, base(), Precision::fp16, Placement::gpu),
              languageRoot(Language::english));
    EXPECT_TRUE(loggedIn(category,
                       "Failed to backfill bos_before_voice.bin for english: Unexpected response (status 404) while "
                       "downloading bos_before_voice.bin (english). Cloned-voice v1 prefill will fail until this file "
                       "is available; shipped snapshot voices are unaffected."));
    // The only file request is the missing bos_before_voice.bin; the cached bundles are not
    // fetched again.
    EXPECT_EQ(filePaths(), std::vector<std::string>{"/Kestrow/pocket-tts-coreml/resolve/main/v2.1/english/"
                                                    "constants_bin/bos_before_voice.bin"});

    // german_24l: both 24-layer backfills fetched when the hub has them...
    cachePack(Language::german24L, {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"});
    hub->reset();
    log->clear();
    fakehub::HubRepository files(repoID);
    files.addFile("v2.1/german_24l/constants_bin/speaker_proj_weight.bin", std::string(131072, '\1'));
    files.addFile("encoder_recover_pinv.bin", std::string(131072, '\2'));
    hub->addRepository(files);
    const auto german = Downloader::ensureModels(Language::german24L, base(), Precision::fp16, Placement::aneState);
    EXPECT_EQ(fs::file_size(german / "constants_bin" / "speaker_proj_weight.bin"), 131072u);
    EXPECT_EQ(fs::file_size(repoRoot() / "encoder_recover_pinv.bin"), 131072u);
    EXPECT_TRUE(loggedIn(category, "Backfilled speaker_proj_weight.bin for german_24l (131072 bytes)"));
    EXPECT_TRUE(loggedIn(category, "Fetching encoder_recover_pinv.bin (voice-clone reprojection)..."));
    EXPECT_TRUE(loggedIn(category, "Wrote encoder_recover_pinv.bin (131072 bytes)"));

    // ...and a normal return when both answer 404.
    fs::remove(german / "constants_bin" / "speaker_proj_weight.bin");
    fs::remove(repoRoot() / "encoder_recover_pinv.bin");
    hub->reset();
    log->clear();
    hub->addRepository(empty);
    EXPECT_EQ(Downloader::ensureModels(Language::german24L, base(), Precision::fp16, Placement::aneState), german);
    EXPECT_EQ(fileRequests().size(), 2u);
    EXPECT_TRUE(loggedContainingIn(category,
                                 "No speaker_proj_weight.bin for german_24l (Unexpected response (status "
                                 "404) while downloading speaker_proj_weight.bin (german_24l))"));
    EXPECT_TRUE(
        loggedContainingIn(category, "Failed to fetch encoder_recover_pinv.bin: Unexpected response (status 404)"));
}

// Offline, the backfill is refused without a request and logged, no file is created, and the
// cached root is still returned.
TEST_F(PocketTtsDownloaderTest, OfflineBackfillsAreRefusedAndLogged) {
    cachePack(Language::english, {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}, false);
    hub->addRepository(repository());
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(Downloader::ensureModels(Language::english, base(), Precision::fp16, Placement::aneState),
              languageRoot(Language::english));
    EXPECT_TRUE(loggedContainingIn(category, "Failed to backfill bos_before_voice.bin for english: "));
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(languageRoot(Language::english) / "constants_bin" / "bos_before_voice.bin"));
}

// With both step bundles cached, an int8 load deletes the fp16 flowlm_step bundle and keeps
// flowlm_stepv2, without touching the hub.
TEST_F(PocketTtsDownloaderTest, TheOtherPrecisionsStepBundleIsRemoved) {
    cachePack(Language::english, {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc",
                                  "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc"});
    hub->addRepository(repository());
    const auto root = Downloader::ensureModels(Language::english, base(), Precision::int8, Placement::gpu);
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(loggedIn(category, "Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
    EXPECT_TRUE(hub->requests().empty());
}

// The repository is published without pocket_state.mlmodelc. The error message starts with the
// fixed text and ends with the language root followed by a period.
TEST_F(PocketTtsDownloaderTest, AneStateWithoutItsBundleUpstreamFails) {
    hub->addRepository(repository({Language::english}, false));
    try {
        Downloader::ensureModels(Language::english, base(), Precision::fp16, Placement::aneState);
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::modelNotFound);
        EXPECT_EQ(error.message().rfind("pocket_state.mlmodelc is required for the `.aneState` placement but is not "
                                        "published upstream. ",
                                        0),
                  0u);
        EXPECT_NE(error.message().find(languageRoot(Language::english).string() + "."), std::string::npos);
    }
    // The pack itself was downloaded.
    EXPECT_TRUE(fs::exists(languageRoot(Language::english) / "mimi_decoder.mlmodelc"));
}

TEST_F(PocketTtsDownloaderTest, VoicesAreFetchedByTheirCleanName) {
    cachePack(Language::english, {});
    auto repo = repository();
    repo.addFile("v2.1/english/constants_bin/emma_2.safetensors", tinypack::voiceSafetensors(6, 3));
    hub->addRepository(repo);
    const auto root = languageRoot(Language::english);
    // A name that cleans to nothing usable is rejected before any hub request.
    try {
        Downloader::ensureVoice("../..", Language::english, root);
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error, PocketTTSError::processingFailed("Invalid voice name: ../.."));
    }
    EXPECT_TRUE(hub->requests().empty());

    // alba is already in the cached pack, so it loads without a request.
    EXPECT_EQ(Downloader::ensureVoice("alba", Language::english, root).cacheSnapshot->cacheSeqLen, 1);
    EXPECT_TRUE(hub->requests().empty());
    // "emma/_2!" is cleaned to emma_2 by dropping "/" and "!", and that cleaned name is both
    // fetched and logged.
    const auto emma = Downloader::ensureVoice("emma/_2!", Language::english, root);
    EXPECT_EQ(emma.cacheSnapshot->cacheSeqLen, 3);
    EXPECT_EQ(filePaths(),
              std::vector<std::string>{"/Kestrow/pocket-tts-coreml/resolve/main/v2.1/english/constants_bin/"
                                       "emma_2.safetensors"});
    EXPECT_TRUE(loggedIn(category, "Downloading voice 'emma_2' for english from HuggingFace (emma_2.safetensors)..."));
    EXPECT_TRUE(fs::exists(root / "constants_bin" / "emma_2.safetensors"));

    // A 404 throws invalidResponse naming the voice and language, and leaves no file on disk.
    try {
        Downloader::ensureVoice("nobody", Language::english, root);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error, AssetDownloader::Error::invalidResponse("nobody voice prompt (english)", 404));
    }
    EXPECT_FALSE(fs::exists(root / "constants_bin" / "nobody.safetensors"));
    // Offline, a voice not on disk throws DownloadError.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(Downloader::ensureVoice("zoe", Language::english, root), DownloadError);
}

TEST_F(PocketTtsDownloaderTest, SharedAndPerLanguageMimiEncoders) {
    auto repo = repository({Language::german});
    repo.addTree("v2.1/german/mimi_encoderv3.mlmodelc", bundle("mimi_encoderv3.mlmodelc"));
    hub->addRepository(repo);
    // The shared encoder is mimi_encoderv2 at the repository root; the second call finds it in the
    // cache and sends no request.
    const auto shared = Downloader::ensureMimiEncoder(base());
    EXPECT_EQ(shared, repoRoot() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(shared / "coremldata.bin"));
    hub->reset();
    EXPECT_EQ(Downloader::ensureMimiEncoder(base()), shared);
    EXPECT_TRUE(loggedIn(category, "Mimi encoder found in cache"));
    EXPECT_TRUE(hub->requests().empty());

    hub->addRepository(repo);
    // The per-language encoder is stored under the language root as mimi_encoderv3.
    const auto local = Downloader::ensurePackMimiEncoder(Language::german, base());
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, languageRoot(Language::german) / "mimi_encoderv3.mlmodelc");
    EXPECT_TRUE(fs::exists(*local / "coremldata.bin"));

    // Not upstream: a fallback, logged.
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::italian, base()), std::nullopt);
    EXPECT_TRUE(loggedContainingIn(category, "Failed to fetch per-language Mimi encoder for italian: "));
    EXPECT_TRUE(loggedContainingIn(category, ". Falling back to the shared encoder + reprojection."));
}

// The bundle lacks coremldata.bin, so it is incomplete after each download. It is cleared and
// fetched once more, then abandoned with nullopt: one file request per attempt gives two.
TEST_F(PocketTtsDownloaderTest, ACorruptPerLanguageEncoderIsRetriedOnceThenGivenUp) {
    auto repo = repository({Language::spanish});
    // A bundle without coremldata.bin stays incomplete however often it is downloaded.
    repo.addFile("v2.1/spanish/mimi_encoderv3.mlmodelc/model.mil", "program");
    hub->addRepository(repo);
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::spanish, base()), std::nullopt);
    EXPECT_TRUE(loggedIn(category, "Downloading per-language Mimi encoder for spanish voice cloning..."));
    EXPECT_TRUE(loggedIn(category,
                       "Per-language Mimi encoder bundle for spanish is corrupt after resume; clearing and "
                       "re-downloading once..."));
    EXPECT_TRUE(loggedIn(category,
                       "Per-language Mimi encoder unavailable or incomplete for spanish; falling back to the "
                       "shared encoder + reprojection."));
    EXPECT_EQ(fileRequests().size(), 2u);
}

// The model.mil request is held until the task is cancelled, then released, and the standing
// answer is cleared. The cancellation must reach the caller as an exception rather than be turned
// into the nullopt fallback, and no fallback message may be logged.
TEST_F(PocketTtsDownloaderTest, ACancelledPerLanguageEncoderDownloadIsThrown) {
    auto repo = repository({Language::portuguese});
    repo.addTree("v2.1/portuguese/mimi_encoderv3.mlmodelc", bundle("mimi_encoderv3.mlmodelc"));
    hub->addRepository(repo);
    const std::string held = fakehub::FakeHub::resolvePath(repoID, "v2.1/portuguese/mimi_encoderv3.mlmodelc/model.mil");
    hub->setStandingAnswer(held, fakehub::Answer::held());
    platform::Task<std::optional<fs::path>> task(
        [this] { return Downloader::ensurePackMimiEncoder(Language::portuguese, base()); });
    ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(10)));
    task.cancel();
    hub->releaseAllHeld();
    hub->setStandingAnswer(held, std::nullopt);
    try {
        const auto result = task.value();
        ADD_FAILURE() << "returned " << (result ? result->string() : "nothing");
    } catch (...) {
        // The interrupted transfer reports the URL-loading "cancelled" error, passed on as it is.
        EXPECT_TRUE(platform::isCancellation(std::current_exception()))
            << platform::describing(std::current_exception());
    }
    EXPECT_FALSE(loggedContainingIn(category, "Falling back"));
}

}  // namespace downloader_tests
}  // namespace sonaric
