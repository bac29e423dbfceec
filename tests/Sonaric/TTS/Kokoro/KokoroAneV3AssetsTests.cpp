/*
 * Tests V3::prepare and voiceURL end to end against the fake hub. They cover where each language's
 * assets land, a full preparation that needs no hub afterwards, refetching only damaged files,
 * pinning of the manifest and its dependencies, vocabulary replacement, the Mandarin layout,
 * cancellation, refused languages and voice lookup. publish builds a pinned set, optionally
 * editing its manifest first, installs its pins globally and serves both repositories. TearDown
 * clears the pins. root and v3File give the local asset folder and the hub path that filePaths
 * records for a v3 file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroV3Fixture.hpp"

namespace kokoro_v3_assets_tests {

namespace V3 = sonaric::KokoroAneV3Assets;
namespace fs = std::filesystem;
using kokorotest::caughtKokoroError;
using sonaric::KokoroAneError;
using sonaric::KokoroAneVariant;

// First error text, or an empty string when there is none.
std::string text(const KokoroAneError& error) {
    return error.texts().empty() ? std::string() : error.texts().front();
}

class KokoroV3AssetsTest : public kokorotest::KokoroHubTest {
protected:
    void TearDown() override {
        V3::setPins(std::nullopt);
        KokoroHubTest::TearDown();
    }

    // The edit is applied before the pins are made, so the pins match the edited manifest. A
    // rejected edit therefore fails on its dependencies, not on the manifest checksum.
    void publish(const std::string& language = "en", const std::function<void(nlohmann::ordered_json&)>& edit = {}) {
        set = kokorov3test::makePinnedSet(staging, language, edit);
        V3::setPins(set.pins);
        hub->addRepository(set.v3);
        hub->addRepository(set.base);
    }

    // Local asset folder for the variant under the fixture's models directory.
    fs::path root(KokoroAneVariant variant = KokoroAneVariant::english) const { return V3::assetRoot(variant, models); }
    // The hub path of a file under ANE-v3 at the pinned v3 revision, in the form filePaths
    // reports.
    std::string v3File(const std::string& path) const {
        return fakehub::FakeHub::resolvePath(kokorov3test::repoId, "ANE-v3/" + path, kokorov3test::v3Revision);
    }

    kokorov3test::PinnedSet set;
};

TEST_F(KokoroV3AssetsTest, RootsAndRemoteDirectoriesFollowTheLanguage) {
    publish();
    // English sits at the top of ANE-v3 and the other languages in subfolders, but each local root
    // still ends in a language folder.
    EXPECT_EQ(V3::remoteDirectory(KokoroAneVariant::english), "ANE-v3");
    EXPECT_EQ(V3::remoteDirectory(KokoroAneVariant::mandarin), "ANE-v3/zh");
    EXPECT_EQ(V3::remoteDirectory(KokoroAneVariant::japanese), "ANE-v3/ja");
    EXPECT_EQ(V3::assetRoot(KokoroAneVariant::japanese, models),
              models / "kokoro-82m-coreml/ANE-v3" / kokorov3test::v3Revision / "ja");
    // Without a models directory, the root falls under the cache in the fixture's home folder.
    EXPECT_EQ(V3::assetRoot(KokoroAneVariant::english, std::nullopt),
              directory / "home/.cache/sonaric/Models/kokoro-82m-coreml/ANE-v3" / kokorov3test::v3Revision / "en");
}

// One preparation writes the manifest, every v3 file, the base packages under base/, the
// vocabulary, the default voice and the listing index, and leaves out the readme files.
TEST_F(KokoroV3AssetsTest, PreparesTheWholePinnedSetAndThenNeedsNoHub) {
    publish();
    const fs::path prepared = V3::prepare(KokoroAneVariant::english, models);
    EXPECT_EQ(prepared, models / "kokoro-82m-coreml" / "ANE-v3" / kokorov3test::v3Revision / "en");
    EXPECT_EQ(readFile(prepared / "manifest.json"), set.manifest);
    for (const auto& path : set.v3Paths)
        EXPECT_EQ(readFile(prepared / path), set.v3.file("ANE-v3/" + path)->content) << path;
    EXPECT_FALSE(fs::exists(prepared / "README.md"));
    EXPECT_EQ(readFile(prepared / "base/KokoroAlbert.mlpackage/Manifest.json"),
              set.base.file("ANE/KokoroAlbert.mlpackage/Manifest.json")->content);
    EXPECT_TRUE(fs::exists(prepared / "base/KokoroTail_v2.mlmodelc/model.mil"));
    EXPECT_FALSE(fs::exists(prepared / "base/README.md"));
    EXPECT_EQ(readFile(prepared / "vocab.json"), kokorov3test::englishVocab());
    EXPECT_EQ(readFile(prepared / "voices/af_heart.bin"), kokorotest::voiceBinary(1.0f));
    EXPECT_TRUE(fs::exists(prepared / "base-index-v3.json"));

    // Offline, with the manifest rewritten to identical bytes, a second preparation returns the
    // same root without any request, so every file is checked locally.
    const auto before = hub->requests().size();
    sonaric::ModelHub::setOfflineMode(true);
    fs::remove(prepared / "manifest.json");
    writeFile(prepared / "manifest.json", set.manifest);
    EXPECT_EQ(V3::prepare(KokoroAneVariant::english, models), prepared);
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_EQ(readFile(prepared / "manifest.json"), set.manifest);
}

TEST_F(KokoroV3AssetsTest, OnlyADamagedFileIsFetchedAgain) {
    publish();
    const fs::path prepared = V3::prepare(KokoroAneVariant::english, models);
    const std::string damaged = "fast/KokoroAlbert_64.mlpackage/Data/com.apple.CoreML/model.mlmodel";
    const std::string base = "base/KokoroVocoder.mlpackage/Manifest.json";
    // Both damages break the local check: garbage changes the model file, and one trailing space
    // changes the size of the base manifest.
    writeFile(prepared / damaged, "garbage");
    writeFile(prepared / base, readFile(prepared / base) + " ");
    // Resetting the hub clears its recorded requests, so filePaths lists only what the second
    // preparation fetched.
    hub->reset();
    hub->addRepository(set.v3);
    hub->addRepository(set.base);
    V3::prepare(KokoroAneVariant::english, models);
    EXPECT_EQ(filePaths(), (std::vector<std::string>{
                               v3File(damaged), fakehub::FakeHub::resolvePath(
                                                    kokorov3test::repoId, "ANE/KokoroVocoder.mlpackage/Manifest.json",
                                                    kokorov3test::baseRevision)}));
    EXPECT_EQ(readFile(prepared / damaged), set.v3.file("ANE-v3/" + damaged)->content);
}

TEST_F(KokoroV3AssetsTest, AManifestOtherThanThePinnedOneFailsAndTheLocalOneStays) {
    publish();
    const fs::path local = root() / "manifest.json";
    writeFile(local, "{\"old\": true}");
    // The hub serves the manifest with one trailing space, which no longer matches the pinned
    // checksum.
    hub->enqueue(v3File("manifest.json"), fakehub::Answer::withStatus(200, {}, set.manifest + " "));
    EXPECT_EQ(text(caughtKokoroError([&] { V3::prepare(KokoroAneVariant::english, models); })),
              "Invalid pinned v3 manifest checksum");
    // The local manifest is left as it was, and nothing past the manifest was requested.
    EXPECT_EQ(readFile(local), "{\"old\": true}");
    EXPECT_EQ(filePaths(), std::vector<std::string>{v3File("manifest.json")});
}

TEST_F(KokoroV3AssetsTest, EveryDependencyOfTheManifestIsChecked) {
    using Edit = std::function<void(nlohmann::ordered_json&)>;
    // Each edit changes one dependency: the language, the base repository, its revision or
    // directory, or the model list (one dropped, one added, or one renamed).
    const std::vector<std::pair<std::string, Edit>> edits{
        {"language", [](auto& m) { m["language"] = "ja"; }},
        {"repository", [](auto& m) { m["base"]["repo_id"] = "Kestrow/other"; }},
        {"revision", [](auto& m) { m["base"]["revision"] = std::string(40, '3'); }},
        {"directory", [](auto& m) { m["base"]["directory"] = "ANE-zh"; }},
        {"model missing", [](auto& m) { m["base"]["models"].erase(m["base"]["models"].begin()); }},
        {"model extra", [](auto& m) { m["base"]["models"].push_back("KokoroExtra"); }},
        {"old model name", [](auto& m) { m["base"]["models"][6] = "KokoroTail_v2"; }}};
    for (const auto& [name, edit] : edits) {
        // The hub is reset on each pass because publish adds both repositories again.
        hub->reset();
        publish("en", edit);
        EXPECT_EQ(text(caughtKokoroError([&] { V3::prepare(KokoroAneVariant::english, models); })),
                  "Unexpected v3 checkpoint dependencies")
            << name;
    }
    // Order and repetitions of the model names do not matter.
    hub->reset();
    publish("en", [](auto& m) {
        // This local models shadows the fixture's folder only inside the lambda; prepare below
        // still uses the fixture's models directory.
        auto models = m["base"]["models"];
        std::reverse(models.begin(), models.end());
        models.push_back("KokoroAlbert");
        m["base"]["models"] = models;
    });
    EXPECT_NO_THROW(V3::prepare(KokoroAneVariant::english, models));
}

TEST_F(KokoroV3AssetsTest, AFetchedFileThatDiffersFromTheManifestIsAChecksumMismatch) {
    publish();
    const std::string path = "fast/native-source.json";
    // The hub copy of native-source.json is replaced with different content, so the fetched bytes
    // no longer match the manifest digest.
    hub->updateRepository(
        kokorov3test::repoId, [&](fakehub::HubRepository& r) { r.addFile("ANE-v3/" + path, "{}"); },
        kokorov3test::v3Revision);
    EXPECT_EQ(text(caughtKokoroError([&] { V3::prepare(KokoroAneVariant::english, models); })),
              "Checksum mismatch: " + path);
    // Neither the failed file nor the manifest is written, so a later run starts the preparation
    // over.
    EXPECT_FALSE(fs::exists(root() / path));
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
}

TEST_F(KokoroV3AssetsTest, AnEnglishVocabularyOfTheRightSizeButWrongDigestIsReplaced) {
    publish();
    // Changing one character keeps the size but breaks the digest; prepare replaces the local
    // vocabulary with the hub copy.
    std::string wrong = kokorov3test::englishVocab();
    wrong[1] = 'x';
    writeFile(root() / "vocab.json", wrong);
    V3::prepare(KokoroAneVariant::english, models);
    EXPECT_EQ(readFile(root() / "vocab.json"), kokorov3test::englishVocab());

    // Now the hub's own vocabulary is the wrong one and the local one is unusable, so the fetched
    // copy fails its checksum.
    hub->updateRepository(
        kokorov3test::repoId, [&](fakehub::HubRepository& r) { r.addFile("ANE/vocab.json", wrong, false); },
        kokorov3test::baseRevision);
    writeFile(root() / "vocab.json", "{}");
    EXPECT_EQ(text(caughtKokoroError([&] { V3::prepare(KokoroAneVariant::english, models); })),
              "Invalid English vocab checksum");
}

// Mandarin base packages come from the ANE-zh directory but are stored under base/ without it.
// Noise_v2 arrives compiled, as basePackagePath gives for that directory.
TEST_F(KokoroV3AssetsTest, MandarinBasePackagesLandBelowBaseWithoutTheirDirectory) {
    publish("zh");
    const fs::path prepared = V3::prepare(KokoroAneVariant::mandarin, models);
    EXPECT_EQ(prepared.filename(), "zh");
    EXPECT_TRUE(fs::exists(prepared / "base/KokoroNoise_v2.mlmodelc/model.mil"));
    EXPECT_TRUE(fs::exists(prepared / "base/KokoroAlbert.mlpackage/Manifest.json"));
    EXPECT_FALSE(fs::exists(prepared / "base/ANE-zh"));
    EXPECT_EQ(readFile(prepared / "vocab.json"), kokorotest::vocabJSON());
    EXPECT_EQ(readFile(prepared / "voices/zf_001.bin"), kokorotest::voiceBinary(3.0f));
}

TEST_F(KokoroV3AssetsTest, ACancelledPreparationStopsAtTheNextFile) {
    publish();
    // The manifest request is held, so the preparation blocks on its first file.
    hub->enqueue(v3File("manifest.json"), fakehub::Answer::held());
    platform::Task<> preparation([&] { V3::prepare(KokoroAneVariant::english, models); });
    ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(30)));
    // Cancelling before the release lets the answer arrive only after cancellation, so the next
    // file is never requested.
    preparation.cancel();
    hub->releaseAllHeld();
    try {
        preparation.value();
        ADD_FAILURE() << "the preparation was not cancelled";
    } catch (...) {
        // isCancellation is checked on the caught exception rather than catching one type.
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    // The held manifest request is recorded when the hub answers it, which may come after the
    // cancelled preparation has returned: what matters is that nothing else was asked for.
    for (const auto& path : filePaths()) EXPECT_EQ(path, v3File("manifest.json"));
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
}

TEST_F(KokoroV3AssetsTest, SpanishAndFrenchAreRefusedBeforeAnythingIsTouched) {
    for (auto variant : {KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        // Spanish and French are refused with inputProcessingFailed.
        const auto error = caughtKokoroError([&] { V3::prepare(variant, models); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(text(error), "ANE-v3 currently supports English, Japanese and Mandarin");
    }
    // Nothing was created under the models directory and no request was made.
    EXPECT_FALSE(fs::exists(models));
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroV3AssetsTest, VoicesComeFromTheRootTheVoicesFolderOrTheHub) {
    publish();
    const fs::path r = directory / "voice-root";
    fs::create_directories(r);
    // Not local: the default English voice comes from its binary, any other from its JSON.
    EXPECT_EQ(V3::voiceURL("af_heart", KokoroAneVariant::english, r), r / "voices/af_heart.bin");
    EXPECT_EQ(V3::voiceURL("af_bella", KokoroAneVariant::english, r), r / "voices/af_bella.bin");
    EXPECT_EQ(readFile(r / "voices/af_bella.bin"), kokorotest::voiceBinary(2.0f));
    EXPECT_EQ(filePaths().size(), 2u);

    // A valid file in the root comes first; an invalid one there is passed over.
    writeFile(r / "af_heart.bin", kokorotest::voiceBinary(5.0f));
    // A valid binary directly in the root is preferred over the voices/ copy.
    EXPECT_EQ(V3::voiceURL("af_heart", KokoroAneVariant::english, r), r / "af_heart.bin");
    std::string nan = kokorotest::voiceBinary(5.0f);
    const float bad = std::numeric_limits<float>::quiet_NaN();
    // A NaN written at byte 40 makes the root copy invalid. voiceURL falls back to the voices/
    // copy without a new request.
    std::memcpy(nan.data() + 40, &bad, 4);
    writeFile(r / "af_heart.bin", nan);
    EXPECT_EQ(V3::voiceURL("af_heart", KokoroAneVariant::english, r), r / "voices/af_heart.bin");
    EXPECT_EQ(filePaths().size(), 2u);

    // A short download is refused and leaves nothing behind.
    hub->updateRepository(
        kokorov3test::repoId,
        [](fakehub::HubRepository& repo) { repo.addFile("voices/af_sky.json", "{\"1\": [1, 2]}", false); },
        kokorov3test::baseRevision);
    EXPECT_EQ(text(caughtKokoroError([&] { V3::voiceURL("af_sky", KokoroAneVariant::english, r); })),
              "Invalid English voice row 1");
    // A 1000-byte Mandarin binary has the wrong size, so it is refused and not saved.
    hub->updateRepository(
        kokorov3test::repoId,
        [](fakehub::HubRepository& repo) { repo.addFile("ANE-zh/voices/zf_002.bin", std::string(1000, '\0')); },
        kokorov3test::baseRevision);
    EXPECT_EQ(text(caughtKokoroError([&] { V3::voiceURL("zf_002", KokoroAneVariant::mandarin, r); })),
              "Invalid downloaded voice size");
    EXPECT_FALSE(fs::exists(r / "voices/zf_002.bin"));
    // A voice whose prefix belongs to another language is refused by name.
    EXPECT_EQ(text(caughtKokoroError([&] { V3::voiceURL("zf_001", KokoroAneVariant::english, r); })),
              "Voice 'zf_001' does not belong to english");
}

}  // namespace kokoro_v3_assets_tests
