// Releases installed from a local hub (the fake hub, and a real nginx mirror) and loaded through
// the hub's cache: download, the direct vocabulary fetch, presence checks, recovery of a corrupt
// bundle, the cache kept offline and on cancellation, the CTC head of the fused release, and the
// platform check.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/ASR/Batch/ParakeetLanguageModels.hpp"
#include "Sonaric/ASRShared/AsrModelsError.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"
#include "tests/Support/Nginx/NginxServer.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// The repository id used to build expected request paths: the tests compare what was fetched with
// FakeHub::resolvePath for this id and the revision of Repo::parakeetZarin.
const std::string zarinID = "Kestrow/parakeet-zarin-coreml";

class InstallationTest : public repotest::RepositoryTest {
protected:
    // The base SetUp runs first, and staging and root are then derived from directory. They are
    // two separate trees, so a folder written for publication is never the folder a test installs
    // into or checks for presence.
    void SetUp() override {
        RepositoryTest::SetUp();
        staging = directory / "staging";
        root = directory / "models";
    }

    // The tiny release of `version` as the hub publishes it.
    fakehub::HubRepository published(AsrModelVersion version, asrtest::TinyReleaseOptions options = {}) {
        // The staging folder is named after the version's catalogue folder. It is wiped before
        // writing, so publishing the same version again with other options leaves no files from an
        // earlier call.
        const fs::path folder = staging / std::string(folderName(repo(version)));
        fs::remove_all(folder);
        asrtest::writeTinyRelease(folder, version, options);
        // The publication carries the remote path and revision of repo(version). This is why the
        // first test can require every file request to name that revision.
        return asrtest::publishFolder(folder, std::string(remotePath(repo(version))),
                                      std::string(revision(repo(version))));
    }
    // The folder the zarin release installs into: download returns exactly this path, and the
    // default cache folder also ends in this name.
    fs::path zarinFolder() const { return root / "parakeet-zarin"; }

    // A loaded set decodes a tone into tokens.
    static void expectDecodes(const AsrModels& models) {
        // 32,000 zero samples with a sine of amplitude 0.5 only from sample 3,840 to 11,519, which
        // is blocks 3 to 8 of 1,280 samples. A working set must turn this into non-empty text with
        // a state sized by the manager's decoder layer count.
        AsrManager manager(ASRConfig(), models);
        std::vector<float> audio(32000, 0.0f);
        for (std::size_t i = 1280 * 3; i < 1280 * 9; ++i) audio[i] = 0.5f * std::sin(0.17f * static_cast<float>(i));
        auto state = TdtDecoderState::make(manager.decoderLayerCount());
        EXPECT_FALSE(manager.transcribe(audio, state).text.empty());
    }

    fs::path staging, root;
};

// Download into an empty root, check the pinned revision, repeat the download as a no-op, then
// load with the hub offline and decode.
TEST_F(InstallationTest, DownloadInstallsTheReleaseWhichThenLoadsOffline) {
    hub->addRepository(published(AsrModelVersion::zarin));
    // Absent before download, so the later true results come from the download itself.
    EXPECT_FALSE(AsrModels::modelsExist(zarinFolder(), AsrModelVersion::zarin));
    const fs::path folder = AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    EXPECT_EQ(folder, zarinFolder());
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::zarin));
    EXPECT_TRUE(AsrModels::modelsExist(folder));  // the version read from the folder's name
    EXPECT_TRUE(logged("Successfully downloaded ASR models", "AsrModels"));
    // Each file request must contain the revision of Repo::parakeetZarin, so every file comes from
    // the pinned revision and none from a moving one.
    for (const auto& request : fileRequests())
        EXPECT_NE(request.path.find(std::string(revision(Repo::parakeetZarin))), std::string::npos) << request.path;

    // Present: nothing is fetched again.
    const auto before = hub->requests().size();
    // A non-forced download of a present release adds no request at all, and only logs that the
    // models are already present.
    AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_TRUE(logged("ASR models already present at: " + zarinFolder().string(), "AsrModels"));

    // Offline from here on: the load has to be served from the installed folder.
    ModelHub::setOfflineMode(true);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::zarin);
    EXPECT_EQ(models.version(), AsrModelVersion::zarin);
    // For zarin the preprocessor runs cpuOnly and the decoder cpuAndNeuralEngine. The fused
    // release and the per-configuration bundle below expect cpuAndNeuralEngine for their
    // preprocessors.
    EXPECT_EQ(models.preprocessor()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.ctcHead(), nullptr);
    // 8,192 entries. This matches TestParakeet's blankId below, which is one past the last
    // vocabulary index.
    EXPECT_EQ(models.vocabulary().size(), 8192u);
    EXPECT_TRUE(logged("Loaded JointDecisionv3.mlmodelc", "AsrModels"));
    expectDecodes(models);
}

// Each damaged file is removed alone from an installed folder. Both presence checks must then
// fail, and the repair download must fetch exactly that one path.
TEST_F(InstallationTest, AReleaseThatLostAFileIsNotInstalledAndItsDownloadFetchesOnlyThatFile) {
    const auto repository = published(AsrModelVersion::zarin);
    hub->addRepository(repository);
    AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    // The encoder's weights live in a weight file of their own; the other bundles hold theirs inline.
    ASSERT_TRUE(fs::exists(zarinFolder() / "Encoder.mlmodelc/weights/weight.bin"));
    // One file of each kind: the encoder's separate weight file, a bundle program, a bundle's
    // coremldata.bin and the vocabulary.
    const std::vector<std::string> damaged = {"Encoder.mlmodelc/weights/weight.bin", "Decoder.mlmodelc/model.mil",
                                              "Preprocessor.mlmodelc/coremldata.bin", "parakeet_vocab.json"};
    for (const auto& file : damaged) {
        SCOPED_TRACE(file);
        // The hub is reset and the repository is added again, so the request log checked below
        // holds only this round's fetches.
        hub->reset();
        hub->addRepository(repository);
        ASSERT_TRUE(fs::remove(zarinFolder() / file));
        EXPECT_FALSE(AsrModels::modelsExist(zarinFolder(), AsrModelVersion::zarin));
        // Without a version, presence is judged from the folder name. It must still notice the
        // loss.
        EXPECT_FALSE(AsrModels::modelsExist(zarinFolder()));

        AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
        std::vector<std::string> fetched;
        for (const auto& request : fileRequests()) fetched.push_back(request.path);
        // Exactly one request, for the removed file.
        EXPECT_EQ(fetched, std::vector<std::string>{fakehub::FakeHub::resolvePath(
                               zarinID, file, std::string(revision(Repo::parakeetZarin)))});
        EXPECT_TRUE(AsrModels::modelsExist(zarinFolder(), AsrModelVersion::zarin));
        // The repair fills the gap in place: no failed-load path that deletes the cache is taken.
        EXPECT_FALSE(loggedContaining("First load failed: ")) << "repaired in place, nothing deleted";
    }
    // After all four repairs, the folder must still load and decode offline.
    ModelHub::setOfflineMode(true);
    expectDecodes(AsrModels::load(zarinFolder(), std::nullopt, AsrModelVersion::zarin));
}

// The listing omits the vocabulary, but the hub still answers its resolve path. The download must
// notice the file is missing and fetch it by that path once.
TEST_F(InstallationTest, AVocabularyTheHubListingLacksIsFetchedDirectly) {
    auto repository = published(AsrModelVersion::zarin);
    const std::string vocabulary = repository.file("parakeet_vocab.json")->content;
    // The content is kept before removal so the standing answer can serve the same bytes.
    repository.removeFile("parakeet_vocab.json");
    hub->addRepository(repository);
    const std::string path =
        fakehub::FakeHub::resolvePath(zarinID, "parakeet_vocab.json", std::string(revision(Repo::parakeetZarin)));
    // The standing answer replies 200 with a JSON content type for this one path.
    hub->setStandingAnswer(path, fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, vocabulary));
    AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    EXPECT_EQ(readFile(zarinFolder() / "parakeet_vocab.json"), vocabulary);
    EXPECT_EQ(hub->requestsFor(path).size(), 1u);
    EXPECT_TRUE(logged("Vocabulary parakeet_vocab.json missing after model download; fetching directly", "AsrModels"));
    // The logged size uses integer division: a 5,000-byte vocabulary would be logged as "4 KB".
    EXPECT_TRUE(
        logged("Downloaded vocabulary parakeet_vocab.json (" + std::to_string(vocabulary.size() / 1024) + " KB)",
               "AsrModels"));
}

// A forced download given a folder that is not the release's own: the caller's folder is left
// alone, and only the release folder is emptied and fetched again.
TEST_F(InstallationTest, AForcedDownloadStartsTheVersionFolderAfreshAndNothingElse) {
    hub->addRepository(published(AsrModelVersion::zarin));
    AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    // stale.txt shows whether the version folder was really started afresh.
    writeFile(zarinFolder() / "stale.txt", "left over");
    // The caller names another folder of the same models root: that folder is not the release's.
    const fs::path other = root / "my-notes";
    writeFile(other / "keep.txt", "mine");
    // Counted before the forced call, so the later greater-than check proves new fetches happened.
    const auto before = fileRequests().size();
    AsrModels::download(other, true, AsrModelVersion::zarin);
    EXPECT_EQ(readFile(other / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(zarinFolder() / "stale.txt"));
    EXPECT_GT(fileRequests().size(), before);
    EXPECT_TRUE(AsrModels::modelsExist(zarinFolder(), AsrModelVersion::zarin));
}

// Removing the decoder's coremldata.bin makes the load fail. Offline, the folder is kept and the
// error propagates. Online, the folder is deleted and fetched again. When cancelled mid-fetch, the
// folder is kept.
TEST_F(InstallationTest, ACorruptBundleIsDeletedAndFetchedAgainButKeptOfflineAndOnCancellation) {
    hub->addRepository(published(AsrModelVersion::zarin));
    AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    const fs::path marker = zarinFolder() / "Decoder.mlmodelc" / "coremldata.bin";

    // Offline: the cache stays as it is and the load fails.
    fs::remove(marker);
    // Offline mode must both block the re-download and stop deletion: the encoder bundle is still
    // there after the throw.
    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(AsrModels::load(zarinFolder(), std::nullopt, AsrModelVersion::zarin));
    EXPECT_TRUE(fs::exists(zarinFolder() / "Encoder.mlmodelc"));
    EXPECT_TRUE(loggedContaining("Offline mode: load failed and re-download blocked. "));
    // Back online, so the next load may delete and fetch again.
    ModelHub::setOfflineMode(false);

    // Online: the folder is deleted, fetched again and the set loads.
    const AsrModels models = AsrModels::load(zarinFolder(), std::nullopt, AsrModelVersion::zarin);
    // The marker exists again, so the folder was fetched anew.
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(logged("Deleting cache and re-downloading\u2026"));
    expectDecodes(models);

    // A load cancelled while it fetches a missing bundle keeps what is there.
    fs::remove_all(zarinFolder() / "JointDecisionv3.mlmodelc");
    // The body spins until it sees its own cancellation, then loads. The load therefore starts
    // already cancelled, with the joint bundle missing, so its fetch is the step that gets
    // cancelled.
    platform::Task<void> cancelled([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        AsrModels::load(zarinFolder(), std::nullopt, AsrModelVersion::zarin);
    });
    cancelled.cancel();
    // value() must rethrow the cancellation. Returning normally fails the test, and any other
    // exception fails the isCancellation check.
    try {
        cancelled.value();
        FAIL();
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    // The encoder bundle survives the cancelled load.
    EXPECT_TRUE(fs::exists(zarinFolder() / "Encoder.mlmodelc"));
    EXPECT_TRUE(loggedContaining("Load cancelled; preserving model cache. "));
}

// The fused tdt-ctc release installs with no Encoder bundle. Its CTC head comes from a separate
// hub repository, and is simply absent when that repository cannot be reached.
TEST_F(InstallationTest, TheFusedReleaseLoadsWithoutEncoderAndWithTheCtcHeadOfItsOwnRepository) {
    hub->addRepository(published(AsrModelVersion::tdtCtc110m));
    const fs::path folder = root / "parakeet-tdt-ctc-110m";
    AsrModels::download(folder, false, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
    EXPECT_TRUE(AsrModels::modelsExist(folder));

    // Offline with the head nowhere: warnings, and a set without it.
    ModelHub::setOfflineMode(true);
    // Offline, with no head anywhere: the load still succeeds, with a null head, a null encoder
    // and no split front end.
    const AsrModels withoutHead = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(withoutHead.ctcHead(), nullptr);
    EXPECT_EQ(withoutHead.encoder(), nullptr);
    EXPECT_FALSE(withoutHead.usesSplitFrontend());
    EXPECT_TRUE(loggedContaining("CTC head model not available: ", "AsrModels"));
    ModelHub::setOfflineMode(false);

    // The CTC repository on the hub provides it.
    const fs::path ctcStaging = staging / "ctc";
    // The CTC repository gets the tiny head, plus copies of it named MelSpectrogram and
    // AudioEncoder, and a one-token vocab.json. It is published under its own id, with no revision
    // argument.
    asrtest::writeTinyCtcHead(ctcStaging);
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"})
        fs::copy(ctcStaging / "CtcHead.mlmodelc", ctcStaging / name, fs::copy_options::recursive);
    writeFile(ctcStaging / "vocab.json", "[\"a\"]");
    hub->addRepository(asrtest::publishFolder(ctcStaging, "Kestrow/parakeet-ctc-110m-coreml"));
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_NE(models.ctcHead(), nullptr);
    // Unlike zarin's, this preprocessor runs on cpuAndNeuralEngine.
    EXPECT_EQ(models.preprocessor()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logged("[Beta] Loaded CTC head model from HF repo", "AsrModels"));
    AsrManager manager(ASRConfig(), models);
    EXPECT_TRUE(manager.isAvailable());
    // The fused release's decoder has a single layer.
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    expectDecodes(models);
}

// With the platform version set to 14.6.0, velden and tarvik2 are refused with loadingFailed and a
// fixed message. Zarin passes the check. Version 15.0 accepts velden.
TEST_F(InstallationTest, ReleasesOnOlderPlatformsAreRefusedBeforeAnythingHappens) {
    ScopedEnvironment platformVersion("SONARIC_PLATFORM_VERSION", "14.6.0");
    for (const auto& [version, name] :
         {std::pair{AsrModelVersion::velden, "Parakeet Velden"}, std::pair{AsrModelVersion::tarvik2, "Tarvik-2"}}) {
        try {
            AsrModels::download(root / "x", false, version);
            FAIL();
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            EXPECT_EQ(std::string(error.what()),
                      std::string("Failed to load ASR models: ") + name +
                          " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). Use "
                          "AsrModelVersion.zarin on iOS 17 / macOS 14.");
        }
    }
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::zarin));
    // Nothing was requested and root was never created, so the refusal happens before any download
    // work.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(root));
    // A second override with "15.0" while the first is still in scope.
    ScopedEnvironment newer("SONARIC_PLATFORM_VERSION", "15.0");
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::velden));
}

TEST_F(InstallationTest, PresenceChecksFollowTheVersionsFiles) {
    // v3 with int4 needs its own encoder.
    const fs::path v3 = root / "parakeet-tdt-0.6b-v3";
    asrtest::writeTinyRelease(v3, AsrModelVersion::v3);
    // The tiny v3 release satisfies the int8 check but not the int4 one.
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    // A path naming no release is read as v3 with the int8 encoder.
    EXPECT_TRUE(AsrModels::modelsExist(root / "anything"));
    // Losing the vocabulary makes the inferred-version check fail too.
    fs::remove(v3 / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(v3));
    // The Japanese release is recognised by its folder and needs "vocab.json".
    const fs::path ja = root / "Parakeet-JA";
    // Written without its vocabulary into a differently cased folder.
    asrtest::writeTinyRelease(ja, AsrModelVersion::tdtJa, {.vocabulary = false});
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"})
        EXPECT_TRUE(fs::exists(ja / name)) << name;
    // The folder name is matched case-insensitively, but the files live in the catalogue's folder.
    EXPECT_FALSE(AsrModels::modelsExist(ja));
    // Once the catalogue's lowercase folder holds a full release, the check on "Parakeet-JA"
    // passes.
    asrtest::writeTinyRelease(root / "parakeet-ja", AsrModelVersion::tdtJa);
    EXPECT_TRUE(AsrModels::modelsExist(ja));
}

TEST_F(InstallationTest, ValidationLoadsEveryBundleOfTheDefaultFolder) {
    // The data home is redirected into the test directory, so the default cache folder resolves to
    // data/Sonaric/Models/parakeet-zarin under it.
    ScopedEnvironment dataHome("XDG_DATA_HOME", (directory / "data").string());
    // Before any files exist, validation fails and logs that the files were not found.
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::zarin));
    EXPECT_TRUE(logged("Model validation failed: model files not found", "AsrModels"));
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::zarin);
    EXPECT_EQ(folder, directory / "data" / "Sonaric" / "Models" / "parakeet-zarin");
    asrtest::writeTinyRelease(folder, AsrModelVersion::zarin);
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::zarin));
    // A decoder program that cannot be read makes validation fail, and the log names the Decoder
    // bundle.
    writeFile(folder / "Decoder.mlmodelc" / "model.mil", "not a program");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::zarin));
    EXPECT_TRUE(loggedContaining("Model validation failed: Decoder - ", "AsrModels"));
}

TEST_F(InstallationTest, AReleaseInstallsFromAnNginxMirror) {
    // Skipped when no nginx executable is found.
    if (nginxtest::NginxServer::executable().empty()) GTEST_SKIP() << "nginx is not installed";
    const fs::path www = directory / "www";
    asrtest::writeNginxMirror(published(AsrModelVersion::zarin), www);
    nginxtest::NginxServer nginx(www);
    // Redirects the registry to the local nginx, so the download uses the mirror written from the
    // same publication.
    ModelRegistry::setBaseURL(nginx.baseURL());
    AsrModels::download(zarinFolder(), false, AsrModelVersion::zarin);
    EXPECT_TRUE(AsrModels::modelsExist(zarinFolder(), AsrModelVersion::zarin));
    expectDecodes(AsrModels::load(zarinFolder(), std::nullopt, AsrModelVersion::zarin));
}

// A client's configuration over the zarin repository of the local hub.
struct TestParakeet {
    // Equals the vocabulary size of 8,192 checked below.
    static constexpr std::int64_t blankId = 8192;
    static constexpr Repo repo = Repo::parakeetZarin;
    static constexpr std::string_view displayName = "Test Parakeet";
    static constexpr std::string_view loggerCategory = "TestParakeet";
    static constexpr std::string_view preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFileName = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFileName = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFileName = "parakeet_vocab.json";
    static constexpr std::optional<std::string_view> jointFileName = "JointDecisionv3.mlmodelc";
    // No int8 choice and no separate full-precision file, so one encoder file serves every load.
    static constexpr bool offersInt8Encoder = false;
    static constexpr std::optional<std::string_view> fp32EncoderFileName = std::nullopt;
};
// Redeclaring jointFileName as nullopt hides the base's joint name, so this configuration loads no
// joint.
struct JointlessParakeet : TestParakeet {
    static constexpr std::optional<std::string_view> jointFileName = std::nullopt;
};
// Offers int8 and names a full-precision file that the tiny release does not contain.
struct TwoEncoderParakeet : TestParakeet {
    static constexpr bool offersInt8Encoder = true;
    static constexpr std::optional<std::string_view> fp32EncoderFileName = "EncoderFp32.mlmodelc";
};
// Keeps the int8 offer but drops the full-precision file name.
struct NoFp32 : TwoEncoderParakeet {
    static constexpr std::optional<std::string_view> fp32EncoderFileName = std::nullopt;
};

// The generic bundle loader is driven by the TestParakeet configuration against the same zarin
// publication.
TEST_F(InstallationTest, APerConfigurationBundleInstallsFromTheHubAndLoads) {
    hub->addRepository(published(AsrModelVersion::zarin));
    using Bundle = ParakeetLanguageModels<TestParakeet>;
    EXPECT_FALSE(Bundle::modelsExist(zarinFolder()));
    const fs::path folder = Bundle::download(zarinFolder());
    EXPECT_EQ(folder, zarinFolder());
    EXPECT_TRUE(Bundle::modelsExist(folder));
    EXPECT_TRUE(logged("Successfully downloaded Test Parakeet models", "TestParakeet"));

    ModelHub::setOfflineMode(true);
    // With true as the second argument the log reads "encoder (default)". The false load further
    // down logs "encoder (fp32)".
    const Bundle bundle = Bundle::load(folder, true, std::nullopt);
    ASSERT_TRUE(bundle.joint());
    EXPECT_EQ(bundle.blankId(), 8192);
    EXPECT_EQ(bundle.vocabulary().size(), 8192u);
    EXPECT_EQ(bundle.preprocessor()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logged("Loaded preprocessor, encoder (default), decoder, and joint", "TestParakeet"));
    EXPECT_TRUE(logged("Successfully loaded Test Parakeet models with 8192 tokens", "TestParakeet"));

    // Without a joint the bundle has none.
    const auto jointless = ParakeetLanguageModels<JointlessParakeet>::load(folder, true, std::nullopt);
    // The same folder, loaded through the jointless configuration: no joint, and a log line
    // without "and joint".
    EXPECT_EQ(jointless.joint(), nullptr);
    EXPECT_TRUE(logged("Loaded preprocessor, encoder (default), decoder", "TestParakeet"));

    // An int8 configuration without its full-precision file: either encoder makes the set present,
    // and the int8 file serves a full-precision load (the line still says fp32).
    using TwoEncoders = ParakeetLanguageModels<TwoEncoderParakeet>;
    EXPECT_TRUE(TwoEncoders::modelsExist(folder));
    // With false, the layout picks the full-precision file name this configuration declares.
    EXPECT_EQ(TwoEncoders::layout().encoderFile(false), "EncoderFp32.mlmodelc");
    ParakeetLanguageModels<NoFp32>::load(folder, false, std::nullopt);
    EXPECT_TRUE(logged("Loaded preprocessor, encoder (fp32), decoder, and joint", "TestParakeet"));
}

// A forced per-configuration download: the caller's folder keeps its file, and only the repository
// folder is started afresh.
TEST_F(InstallationTest, APerConfigurationForcedDownloadStartsOnlyTheRepositoryFolderAfresh) {
    hub->addRepository(published(AsrModelVersion::zarin));
    using Bundle = ParakeetLanguageModels<TestParakeet>;
    Bundle::download(zarinFolder());
    writeFile(zarinFolder() / "stale.txt", "left over");
    const fs::path other = root / "my-notes";
    writeFile(other / "keep.txt", "mine");
    Bundle::download(other, true, false, true);
    EXPECT_EQ(readFile(other / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(zarinFolder() / "stale.txt"));
    EXPECT_TRUE(Bundle::modelsExist(zarinFolder()));
}

// The vocabulary may be an object with decimal keys or an array. A missing file is modelNotFound.
// Any other shape is loadingFailed with one fixed message.
TEST_F(InstallationTest, APerConfigurationVocabularyIsAnArrayOrAnObjectOfDecimalKeys) {
    using Bundle = ParakeetLanguageModels<TestParakeet>;
    const fs::path folder = directory / "vocabulary";
    try {
        Bundle::loadVocabulary(folder);
        FAIL();
    } catch (const AsrModelsError& error) {
        // The error names "vocab.json" but carries the configured file's full path.
        EXPECT_EQ(error, AsrModelsError::modelNotFound("vocab.json", folder / "parakeet_vocab.json"));
    }
    writeFile(folder / "parakeet_vocab.json", R"({"3": "a", "-1": "b", "x": "c"})");
    // "3" and "-1" both parse as ids, and the non-numeric key "x" is dropped without an error.
    EXPECT_EQ(Bundle::loadVocabulary(folder), (TokenVocabulary{{3, "a"}, {-1, "b"}}));
    writeFile(folder / "parakeet_vocab.json", "[]");
    EXPECT_TRUE(Bundle::loadVocabulary(folder).empty());
    // A non-string value, text that is not JSON, and an array of numbers are all rejected the same
    // way.
    for (const std::string bad : {"{\"1\": 2}", "not json", "[1]"}) {
        writeFile(folder / "parakeet_vocab.json", bad);
        try {
            Bundle::loadVocabulary(folder);
            FAIL() << bad;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error, AsrModelsError::loadingFailed(
                                 "Failed to parse vocab.json - expected array or dictionary format"));
        }
    }
}

TEST_F(InstallationTest, APerConfigurationVocabularyMustBeABoundedRegularFile) {
    using Bundle = ParakeetLanguageModels<TestParakeet>;
    const fs::path folder = directory / "vocabulary";
    fs::create_directories(folder);
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        // Every hostile file kind is planted at 64 << 20 = 67,108,864 bytes, which is the same
        // number as in the size error.
        test_support::plantHostileFile(kind, folder / "parakeet_vocab.json", 64 << 20);
        try {
            Bundle::loadVocabulary(folder);
            ADD_FAILURE() << "loaded it";
        } catch (const platform::Error& error) {
            // Only the oversized sparse file gets the size error. Every other kind must be refused
            // as not a regular file.
            const std::string expected = kind == test_support::HostileFile::oversizedSparse
                                             ? "larger than 67108864 bytes"
                                             : "not a regular file";
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
}

}  // namespace
