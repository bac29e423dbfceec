// The Kokoro resource downloader against the fake hub: what a complete cache asks of the hub
// (nothing), voice packs in binary and JSON form per group of variants, the front-end assets with
// their degrade-to-absent rules, lexicon caches, registry overrides and offline refusals.

#include <gtest/gtest.h>

#include <functional>

#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"

namespace kokoro_downloader_tests {

using namespace sonaric;
namespace fs = std::filesystem;
namespace D = KokoroAneResourceDownloader;
using kokorotest::voiceBinary;
using kokorotest::voiceJSON;

// The downloader logs under this category, and every expected log line below is matched within it.
const std::string category = "KokoroAneResourceDownloader";
// The hub repository every Kokoro file is fetched from, unless a registry override redirects it.
const std::string repoID = "Kestrow/kokoro-82m-coreml";

class KokoroDownloaderTest : public kokorotest::KokoroHubTest {
protected:
    // Adds files to the Kokoro repository on the hub (created on first use).
    void serve(const std::vector<std::pair<std::string, std::string>>& files) {
        if (!hub->file(repoID, "__marker__")) {
            fakehub::HubRepository repo(repoID);
            repo.addFile("__marker__", "");
            hub->addRepository(repo);
        }
        // Files are added to the repository in place, so earlier calls' files stay available.
        hub->updateRepository(repoID, [&](fakehub::HubRepository& repo) {
            for (const auto& [path, content] : files) repo.addFile(path, content);
        });
    }
};

// With every required file cached, the English, Spanish and French variants all resolve to the
// same ANE folder. Each logs its own variant name, and the hub is never asked.
TEST_F(KokoroDownloaderTest, CompleteCacheMakesNoRequestAndNamesTheVariant) {
    kokorotest::fillLocalFolder(models / "kokoro-82m-coreml/ANE", ModelNames::KokoroAne::requiredModels());
    const fs::path expected = models / "kokoro-82m-coreml/ANE";
    for (auto variant : {KokoroAneVariant::english, KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        SCOPED_TRACE(std::string(rawValue(variant)));
        EXPECT_EQ(D::ensureModels(variant, models), expected);
        EXPECT_TRUE(loggedIn(category, "brevald Kokoro models (" + std::string(rawValue(variant)) +
                                           ") found in cache at " + expected.string()));
    }
    EXPECT_TRUE(hub->requests().empty());
    // A cached voice of any content is taken as it is.
    kokorotest::writeText(expected / "bf_emma.bin", "anything");
    EXPECT_EQ(D::ensureVoicePack("bf_emma", expected, KokoroAneVariant::english), expected / "bf_emma.bin");
    EXPECT_TRUE(hub->requests().empty());
}

// Missing files bring the whole variant folder from the hub. After that, the cache is complete and
// a second call makes no request.
TEST_F(KokoroDownloaderTest, MissingFilesBringTheVariantFolderFromTheHub) {
    hub->addRepository(kokorotest::englishRepository(staging));
    const fs::path folder = D::ensureModels(KokoroAneVariant::english, models);
    EXPECT_EQ(folder, models / "kokoro-82m-coreml/ANE");
    EXPECT_TRUE(loggedIn(category, "Downloading brevald Kokoro models (english) from HuggingFace..."));
    for (const auto& name : ModelNames::KokoroAne::requiredModels()) EXPECT_TRUE(fs::exists(folder / name)) << name;
    hub->reset();
    D::ensureModels(KokoroAneVariant::english, models);
    EXPECT_TRUE(hub->requests().empty());

    // Offline, a missing file makes the hub's refusal the error.
    fs::remove(folder / "vocab.json");
    ModelHub::setOfflineMode(true);
    try {
        D::ensureModels(KokoroAneVariant::english, models);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
    }
}

TEST_F(KokoroDownloaderTest, VoicePacksComeInBinaryOrJsonFormPerVariantGroup) {
    struct Case {
        KokoroAneVariant variant;
        std::string remoteBinary;  // path of the binary pack on the hub
        // The value 99 leaves the binary pack off the hub entirely, so fetching it gets a 404.
        int binaryBytesDelta;      // 0: the right size; ±1: one byte off; 99: absent (404)
        bool json;                 // a JSON pack at voices/<name>.json
        std::string localPath;     // "" when the call must fail with voiceNotFound
        bool converted;
    };
    // English, Spanish and French fall back to the JSON pack when the binary is absent or its size
    // is off by one byte, and they store the converted pack beside the models. Mandarin and
    // Japanese read from a voices folder and never fall back to JSON, so a wrongly sized binary
    // fails even when JSON exists. Without a usable source, the call ends in voiceNotFound for
    // this unlisted voice.
    const Case cases[] = {
        {KokoroAneVariant::english, "ANE/bf_x.bin", 0, false, "bf_x.bin", false},
        {KokoroAneVariant::english, "ANE/bf_x.bin", 99, true, "bf_x.bin", true},
        {KokoroAneVariant::spanish, "ANE/bf_x.bin", -1, true, "bf_x.bin", true},
        {KokoroAneVariant::french, "ANE/bf_x.bin", 1, true, "bf_x.bin", true},
        {KokoroAneVariant::english, "ANE/bf_x.bin", 99, false, "", false},
        {KokoroAneVariant::mandarin, "ANE-zh/voices/bf_x.bin", 0, false, "voices/bf_x.bin", false},
        {KokoroAneVariant::mandarin, "ANE-zh/voices/bf_x.bin", 1, true, "", false},
        {KokoroAneVariant::japanese, "ANE-ja/voices/bf_x.bin", -1, true, "", false},
        {KokoroAneVariant::japanese, "ANE-ja/voices/bf_x.bin", 0, false, "voices/bf_x.bin", false},
    };
    // The trace shows the 0-based case number. repoDir uses the value after the increment, repo1
    // to repo9, so every case starts with a fresh folder.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        hub->reset();
        // Clearing the log keeps each case's log checks to that case alone.
        log->clear();
        const fs::path repoDir = directory / ("repo" + std::to_string(index));
        std::vector<std::pair<std::string, std::string>> files;
        // The binary pack holds the value 2 and the JSON pack the value 3. The stored values
        // therefore show which source was used.
        std::string binary = voiceBinary(2.0f);
        if (c.binaryBytesDelta == 1) binary += '\0';
        if (c.binaryBytesDelta == -1) binary.pop_back();
        if (c.binaryBytesDelta != 99) files.emplace_back(c.remoteBinary, binary);
        if (c.json) files.emplace_back("voices/bf_x.json", voiceJSON(3.0f));
        serve(files);

        // For a failing case, the error lists the variant's known voices, and neither possible
        // destination gets a file.
        if (c.localPath.empty()) {
            const auto error = kokorotest::caughtKokoroError([&] { D::ensureVoicePack("bf_x", repoDir, c.variant); });
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::voiceNotFound);
            EXPECT_EQ(error.texts(), std::vector<std::string>{"bf_x"});
            EXPECT_EQ(error.available().size(), knownVoices(c.variant).size());
            EXPECT_FALSE(fs::exists(repoDir / c.localPath / "bf_x.bin"));
            EXPECT_FALSE(fs::exists(repoDir / "voices" / "bf_x.bin"));
            EXPECT_FALSE(fs::exists(repoDir / "bf_x.bin"));
            continue;
        }
        const fs::path file = D::ensureVoicePack("bf_x", repoDir, c.variant);
        EXPECT_EQ(file, repoDir / c.localPath);
        EXPECT_EQ(KokoroAneVoicePack::load(file).storage(), kokorotest::voiceValues(c.converted ? 3.0f : 2.0f));
        EXPECT_TRUE(loggedIn(
            category, "Downloading voice pack 'bf_x' (" + std::string(rawValue(c.variant)) + ") from HuggingFace..."));
        if (c.converted) {
            // The JSON size is floored to whole KB by integer division. The stored pack is 522240
            // bytes, and 522240 / 1024 gives exactly the 510 KB in the message.
            const auto jsonKB = std::to_string(voiceJSON(3.0f).size() / 1024);
            EXPECT_TRUE(loggedIn(
                category, "Converted voice pack 'bf_x' from voices/bf_x.json (" + jsonKB + " KB \u2192 510 KB)"));
        } else {
            EXPECT_TRUE(loggedIn(category, "Downloaded voice pack 'bf_x' (510 KB)"));
        }
        // The binary path is always the first request, even in cases that end up converting the
        // JSON pack.
        EXPECT_EQ(filePaths().front(), "/" + repoID + "/resolve/main/" + c.remoteBinary);
    }
}

// A voice the framework lists is never said to be unavailable because its fetch failed, nor is any
// voice whose fetch failed in transfer: the failure keeps the fetch's own text and says why, naming
// the file asked for at the hub.
TEST_F(KokoroDownloaderTest, AListedVoiceThatCannotBeFetchedSaysWhyAndIsNotCalledUnavailable) {
    // This hub is destroyed at the end of the block, so its base URL points at a port where
    // nothing listens and every connection fails.
    std::string closedPort;
    {
        fakehub::FakeHub gone;
        closedPort = gone.baseURL();
    }
    const std::string resolve = "/" + repoID + "/resolve/main/";
    struct Case {
        const char* name;
        KokoroAneVariant variant;
        std::string voice;
        std::function<void()> arrange;
        std::string hub;                // the base URL asked
        // Each expected part must appear somewhere in the error message. Case order and the
        // wording outside these parts are not checked.
        std::vector<std::string> says;  // each within the message, the hub's base URL put for "<hub>"
    };
    // These cases contrast with the voiceNotFound cases above. A listed voice that gets a 404, or
    // any voice whose transfer fails, ends in downloadFailed, quoting the URL asked for and the
    // cause.
    const std::vector<Case> cases{
        {"missing on the hub, in both forms",
         KokoroAneVariant::english,
         "af_bella",
         [&] { serve({}); },
         hub->baseURL(),
         {"voice pack 'af_bella' could not be fetched: the hub has no such voice file: <hub>" + resolve +
              "ANE/af_bella.bin (Unexpected response (status 404) while downloading af_bella voice pack)",
          "the hub has no such voice file: <hub>" + resolve +
              "voices/af_bella.json (Unexpected response (status 404) while downloading af_bella voice pack (json))"}},
        {"missing on the hub, a voice of the voices folder",
         KokoroAneVariant::mandarin,
         "zf_001",
         [&] { serve({}); },
         hub->baseURL(),
         {"voice pack 'zf_001' could not be fetched: the hub has no such voice file: <hub>" + resolve +
          "ANE-zh/voices/zf_001.bin"}},
        {"the hub not reached",
         KokoroAneVariant::english,
         "af_bella",
         [] {},
         closedPort,
         {"voice pack 'af_bella' could not be fetched: fetching <hub>" + resolve +
              "ANE/af_bella.bin failed: Could not connect to the server.",
          "fetching <hub>" + resolve + "voices/af_bella.json failed: Could not connect to the server."}},
        {"the hub not reached, for a voice the framework does not list",
         KokoroAneVariant::english,
         "bf_x",
         [] {},
         closedPort,
         {"fetching <hub>" + resolve + "ANE/bf_x.bin failed: Could not connect to the server."}},
        {"the hub failing",
         KokoroAneVariant::english,
         "af_bella",
         [&] {
             serve({});
             // Every request for the binary pack is answered with status 503, so the error carries
             // the server failure rather than a missing file.
             hub->setStandingAnswer(resolve + "ANE/af_bella.bin", fakehub::Answer::withStatus(503));
         },
         hub->baseURL(),
         {"Unexpected response (status 503) while downloading af_bella voice pack from <hub>" + resolve +
          "ANE/af_bella.bin"}},
        {"a file too short to be a voice",
         KokoroAneVariant::english,
         "af_bella",
         [&] {
             // A 5-byte body is rejected against the 522240 bytes that a voice pack must hold.
             serve({{"ANE/af_bella.bin", "short"}});
         },
         hub->baseURL(),
         {"<hub>" + resolve + "ANE/af_bella.bin holds 5 bytes, not the 522240 of a voice pack"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->reset();
        // The registry's base URL decides where every request goes, so the closed port makes the
        // connection failures real.
        sonaric::ModelRegistry::setBaseURL(c.hub);
        c.arrange();
        const fs::path repoDir = directory / "repo";
        const auto error = kokorotest::caughtKokoroError([&] { D::ensureVoicePack(c.voice, repoDir, c.variant); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed) << error.what();
        const std::string message = error.what();
        EXPECT_TRUE(message.starts_with("KokoroAne download failed: ")) << message;
        for (std::string part : c.says) {
            // Each search restarts from the beginning of the part. The loop ends because no hub
            // URL contains "<hub>".
            for (auto at = part.find("<hub>"); at != std::string::npos; at = part.find("<hub>"))
                part.replace(at, 5, c.hub);
            EXPECT_NE(message.find(part), std::string::npos) << "missing: " << part << "\nin: " << message;
        }
        // A failed fetch must never be worded as the voice being unavailable.
        EXPECT_EQ(message.find("is not available"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(repoDir / "af_bella.bin"));
        EXPECT_FALSE(fs::exists(repoDir / "voices" / "zf_001.bin"));
    }
}

// Stripping " !./.. " leaves no letters, digits or underscores, so the call fails and quotes the
// name exactly as given.
TEST_F(KokoroDownloaderTest, VoiceNamesAreCleanedAndOfflineIsReportedAsSuch) {
    const fs::path repoDir = directory / "repo";
    const auto invalid =
        kokorotest::caughtKokoroError([&] { D::ensureVoicePack(" !./.. ", repoDir, KokoroAneVariant::english); });
    EXPECT_EQ(invalid.errorCase(), KokoroAneError::Case::downloadFailed);
    EXPECT_STREQ(invalid.what(), "KokoroAne download failed: Invalid voice name:  !./.. ");

    // Letters (any script), numbers and "_" stay, in order; nothing else reaches a path or a URL.
    serve({{"ANE/af_\u00e9l\u00e92.bin", voiceBinary(2.0f)}});
    // Worked example: from "../af_ él!é/2", the characters '.', '/', ' ' and '!' are dropped,
    // which leaves "af_élé2". That cleaned name is both the remote file and the local file.
    EXPECT_EQ(D::ensureVoicePack("../af_ \u00e9l!\u00e9/2", repoDir, KokoroAneVariant::english),
              repoDir / "af_\u00e9l\u00e92.bin");
    EXPECT_TRUE(loggedIn(category, "Downloaded voice pack 'af_\u00e9l\u00e92' (510 KB)"));

    hub->reset();
    // Offline mode refuses before any request is made, so the request log stays empty.
    ModelHub::setOfflineMode(true);
    try {
        D::ensureVoicePack("af_sky", repoDir, KokoroAneVariant::english);
        FAIL() << "offline mode must refuse";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
    }
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroDownloaderTest, MandarinTablesAndTheirDegradingSiblings) {
    const fs::path repoDir = directory / "zh";
    serve({{"ANE-zh/assets/pinyin_phrases.bin", "phrases"},
           {"ANE-zh/assets/pinyin_single.bin", "single"},
           {"ANE-zh/assets/jieba_hmm_start.bin", "start"},
           {"ANE-zh/assets/jieba_hmm_emit.bin", "emit"},
           {"ANE-zh/g2pw/vocab.txt", "[PAD]\n"},
           {"ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "\u884c\thang2\n"}});

    // The two pinyin tables go into the g2p subfolder of the repository folder.
    EXPECT_EQ(D::ensureMandarinG2P(repoDir), repoDir / "g2p");
    EXPECT_EQ(readFile(repoDir / "g2p/pinyin_phrases.bin"), "phrases");
    EXPECT_EQ(readFile(repoDir / "g2p/pinyin_single.bin"), "single");
    EXPECT_TRUE(loggedIn(category,
                         "Downloading Mandarin G2P asset 'pinyin_phrases.bin' from "
                         "Kestrow/kokoro-82m-coreml/ANE-zh/assets/..."));
    // The 6-byte table rounds down to 0 KB.
    EXPECT_TRUE(loggedIn(category, "Cached Mandarin G2P asset pinyin_single.bin (0 KB)"));

    // The second jieba table is missing on the hub: absent, the first stays, the next call fetches
    // only what is missing.
    EXPECT_EQ(D::ensureMandarinJiebaHmm(repoDir), std::nullopt);
    EXPECT_EQ(readFile(repoDir / "g2p/jieba_hmm_start.bin"), "start");
    EXPECT_FALSE(fs::exists(repoDir / "g2p/jieba_hmm_emit.bin"));
    EXPECT_TRUE(loggedIn(category,
                         "Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 404) while "
                         "downloading jieba HMM asset jieba_hmm_trans.bin); HMM segmentation disabled."));
    serve({{"ANE-zh/assets/jieba_hmm_trans.bin", "trans"}});
    hub->reset();
    // reset dropped the repository, so serve recreates it. This second call then requests only
    // trans and emit and keeps the start table already cached.
    serve({{"ANE-zh/assets/jieba_hmm_trans.bin", "trans"}, {"ANE-zh/assets/jieba_hmm_emit.bin", "emit"}});
    EXPECT_EQ(D::ensureMandarinJiebaHmm(repoDir), repoDir / "g2p");
    EXPECT_EQ(filePaths(), (std::vector<std::string>{"/" + repoID + "/resolve/main/ANE-zh/assets/jieba_hmm_trans.bin",
                                                     "/" + repoID + "/resolve/main/ANE-zh/assets/jieba_hmm_emit.bin"}));

    // g2pW: both side files fetched, but without the bundle the result stays absent.
    hub->reset();
    serve({{"ANE-zh/g2pw/vocab.txt", "[PAD]\n"}, {"ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "x"}});
    // Both g2pW side files are fetched, but the result stays absent while the model bundle folder
    // is missing.
    EXPECT_EQ(D::ensureMandarinG2pw(repoDir), std::nullopt);
    EXPECT_TRUE(fs::exists(repoDir / "g2pw/vocab.txt"));
    EXPECT_TRUE(fs::exists(repoDir / "g2pw/POLYPHONIC_CHARS.txt"));
    EXPECT_TRUE(loggedIn(category, "g2pW CoreML bundle missing at " + (repoDir / "g2pw/g2pw.mlmodelc").string() +
                                       " \u2014 Mandarin G2P will run dict-only"));
    // An empty bundle folder is enough for the bundle to count as present.
    fs::create_directories(repoDir / "g2pw/g2pw.mlmodelc");
    EXPECT_EQ(D::ensureMandarinG2pw(repoDir), repoDir / "g2pw");

    // A failing side file: absent, logged.
    const fs::path other = directory / "zh2";
    hub->reset();
    // A fresh folder with no repository on the hub gets a 404 for vocab.txt, which is logged and
    // yields absent rather than an error.
    EXPECT_EQ(D::ensureMandarinG2pw(other), std::nullopt);
    EXPECT_TRUE(loggedContainingIn(category, "g2pW asset 'vocab.txt' unavailable (Unexpected response (status 404)"));
}

TEST_F(KokoroDownloaderTest, RejectedJapaneseFilesAreFetchedAgainWithoutASecondCheck) {
    const fs::path repoDir = directory / "ja";
    // A cached sys.dic with invalid content is rejected and downloaded again.
    kokorotest::writeText(repoDir / "g2p/sys.dic", "not a dictionary");
    std::vector<std::pair<std::string, std::string>> files;
    for (auto name : KokoroAneConstants::japaneseG2PFiles)
        files.emplace_back("ANE-ja/assets/" + std::string(name), "fresh " + std::string(name));
    serve(files);
    EXPECT_EQ(D::ensureJapaneseG2P(repoDir), repoDir / "g2p");
    EXPECT_TRUE(loggedContainingIn(category, "Cached Japanese G2P asset 'sys.dic' rejected ("));
    EXPECT_TRUE(loggedContainingIn(category, "); re-downloading"));
    for (auto name : KokoroAneConstants::japaneseG2PFiles)
        EXPECT_EQ(readFile(repoDir / "g2p" / name), "fresh " + std::string(name));
    EXPECT_TRUE(loggedIn(category,
                         "Downloading Japanese G2P asset 'ja_words.txt' from "
                         "Kestrow/kokoro-82m-coreml/ANE-ja/assets/..."));
    // Every Japanese asset is requested once, five requests in all. The rejected file is not
    // requested a second time.
    EXPECT_EQ(filePaths().size(), 5u);
}

TEST_F(KokoroDownloaderTest, LexiconCachesLiveInTheSharedKokoroFolder) {
    serve({{"fr_lexicon_cache.json", "{\"fr\":1}"}, {"us_lexicon_cache.json", "{\"us\":1}"}});
    // Without a folder argument, the lexicon cache goes to the shared kokoro folder under the home
    // cache.
    const fs::path expected = directory / "home/.cache/sonaric/Models/kokoro/fr_lexicon_cache.json";
    EXPECT_EQ(D::ensureLexiconCache(KokoroAneConstants::frenchLexiconCacheFile), expected);
    EXPECT_EQ(readFile(expected), "{\"fr\":1}");
    EXPECT_EQ(filePaths(), std::vector<std::string>{"/" + repoID + "/resolve/main/fr_lexicon_cache.json"});

    EXPECT_EQ(D::ensureEnglishLexicon(models), models / "kokoro");
    EXPECT_EQ(readFile(models / "kokoro/us_lexicon_cache.json"), "{\"us\":1}");
    hub->reset();
    EXPECT_EQ(D::ensureEnglishLexicon(models), models / "kokoro");  // present: no request
    EXPECT_TRUE(hub->requests().empty());
    // After reset the repository is gone. In a new folder the English lexicon gets a 404 and
    // degrades to absent with a log line.
    EXPECT_EQ(D::ensureEnglishLexicon(directory / "other"), std::nullopt);  // 404: absent, logged
    EXPECT_TRUE(loggedContainingIn(category, "English lexicon cache unavailable ("));
    EXPECT_TRUE(loggedContainingIn(category, ") \u2014 falling back to BART G2P only"));
    // The Spanish cache is not served, and unlike the English lexicon, its failure is thrown.
    EXPECT_THROW(D::ensureLexiconCache("es_lexicon_cache.json", models), AssetDownloader::Error);
}

TEST_F(KokoroDownloaderTest, RegistryOverridesRedirectEveryUrl) {
    fakehub::HubRepository mirror("Mirror/kokoro");
    mirror.addFile("ANE-zh/assets/pinyin_phrases.bin", "m1");
    mirror.addFile("ANE-zh/assets/pinyin_single.bin", "m2");
    mirror.addFile("ANE/af_sky.bin", voiceBinary(4.0f));
    hub->addRepository(mirror);
    // With the override in place, every URL points at the mirror repository: the two pinyin tables
    // and the voice make three requests.
    ModelRegistry::setRepoOverrides({{repoID, "Mirror/kokoro"}});
    const fs::path repoDir = directory / "repo";
    D::ensureMandarinG2P(repoDir);
    D::ensureVoicePack("af_sky", repoDir, KokoroAneVariant::english);
    for (const auto& path : filePaths()) EXPECT_TRUE(path.starts_with("/Mirror/kokoro/resolve/main/")) << path;
    EXPECT_EQ(filePaths().size(), 3u);
}

TEST_F(KokoroDownloaderTest, SharedGraphemeModelsAreCheckedBundleByBundle) {
    // English G2P: present, no request.
    for (const auto& name : ModelNames::G2P::requiredModels())
        kokorotest::writeText(models / "kokoro" / name / "model.mil", "x");
    // English G2P bundles that contain a model.mil count as present, so no request is made.
    D::ensureG2PAssets(models);
    EXPECT_TRUE(hub->requests().empty());

    // Multilingual: a bundle without its analytics file is incomplete and fetched again.
    fakehub::HubRepository repo(repoID);
    for (const auto& name : ModelNames::MultilingualG2P::requiredModels()) {
        coreml::BundleWriter writer;
        kokorotest::buildStage(writer, KokoroAneStage::tail);
        fakehub::publishBundle(repo, name, writer, staging);
    }
    hub->addRepository(repo);
    const auto& names = ModelNames::MultilingualG2P::requiredModels();
    // The multilingual list must hold at least two bundle names for this test.
    const std::string first = *names.begin();
    const std::string second = *std::next(names.begin());
    kokorotest::writeStageBundle(KokoroAneStage::tail, models / "kokoro" / first);  // complete
    {
        coreml::BundleWriter writer;
        kokorotest::buildStage(writer, KokoroAneStage::tail);
        // Without its analytics file, the second bundle is incomplete. Only it is downloaded
        // again, and the complete first bundle is left alone.
        writer.setWritesAnalytics(false);
        writer.writeCompiled(models / "kokoro" / second);
    }
    EXPECT_TRUE(D::isCompleteBundle(models / "kokoro" / first));
    EXPECT_FALSE(D::isCompleteBundle(models / "kokoro" / second));
    D::ensureMultilingualG2PAssets(models);
    EXPECT_TRUE(D::isCompleteBundle(models / "kokoro" / second));
    EXPECT_TRUE(loggedIn(category, "Downloading " + second + " from HuggingFace..."));
    EXPECT_FALSE(loggedIn(category, "Downloading " + first + " from HuggingFace..."));
}

}  // namespace kokoro_downloader_tests
