// One model set for several recognisers (the preload's rules and messages, adoption, two managers
// streaming at once on one set) and the variant download with its cache and vocabulary repair,
// served by a local hub.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/TinyMultilingualBundles.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// Copies the set's seven model handles into a Manager::Models, so the set can be compared by the
// same list of model names that multilingual_testing::loaded builds for a manager's models.
std::set<std::string> loaded(const SharedNemotronMultilingualModels& set) {
    Manager::Models m;
    m.encoder = set.encoder();
    m.decoder = set.decoder();
    m.joint = set.joint();
    m.decoderJoint = set.decoderJoint();
    m.decoderJointArgmax = set.decoderJointArgmax();
    m.decoderJointNoEncProj = set.decoderJointNoEncProj();
    m.jointNoEncProjBatched = set.jointNoEncProjBatched();
    return multilingual_testing::loaded(m);
}

// Runs the shared preload and returns the message of the ASRError it throws, or the text "no
// error" when it succeeds, so each refusal can be compared as a string; any other exception type
// reaches the test uncaught.
std::string failureOf(const fs::path& folder) {
    try {
        Manager::preloadShared(folder);
    } catch (const ASRError& error) {
        return error.message();
    }
    return "no error";
}

// Each case lists the bundles written to the folder and the models the preload keeps. A
// decoder_joint_argmax or decoder_joint_noencproj displaces the merged decoder_joint. The
// lean-ship message is logged only in the cases with neither the bare decoder nor the joint.
TEST(MultilingualSharedModels, ThePreloadPicksTheDecodePathAndRefusesIncompleteSets) {
    struct Case {
        const char* name;
        std::set<std::string> files;
        std::set<std::string> loaded;  // empty: the preload fails
        // Whether the lean-ship message is expected in the log for this case.
        bool lean;
    };
    const Case cases[] = {
        {"lean fused ship", {"encoder", "decoder_joint"}, {"encoder", "decoder_joint"}, true},
        {"fused with the bare decoder only",
         {"encoder", "decoder", "decoder_joint"},
         {"encoder", "decoder", "decoder_joint"},
         false},
        {"argmax-fused wins over merged",
         {"encoder", "decoder_joint_argmax", "decoder_joint"},
         {"encoder", "decoder_joint_argmax"},
         true},
        {"projected fused wins over merged",
         {"encoder", "decoder_joint_noencproj", "decoder_joint", "decoder", "joint"},
         {"encoder", "decoder_joint_noencproj", "decoder", "joint"},
         false},
        {"split with the window",
         {"encoder", "decoder", "joint", "joint_noencproj_batched"},
         {"encoder", "decoder", "joint", "joint_noencproj_batched"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder("multilingual-shared");
        folder.with(c.files);
        // The sink is created before the preload, so it records what the preload logs.
        platform::logging::CaptureSink sink;
        const auto set = Manager::preloadShared(folder.path);
        EXPECT_EQ(loaded(set), c.loaded);
        EXPECT_EQ(logged(sink, "Lean B1 ship: bare decoder/joint omitted; using fused decode path only."), c.lean);
        EXPECT_TRUE(logged(sink, "Shared models preload complete \u2014 ready for N consumers"));
        // Without a configuration argument the set's configuration uses cpuAndNeuralEngine; the
        // packages test below passes its own configuration and sees it kept.
        EXPECT_EQ(set.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(set.encoderIsStateful());
        // 20 is the blank id in the test metadata, read back through the set's config.
        EXPECT_EQ(set.config().blankIdx, 20);
        ASSERT_NE(set.tokenizer(), nullptr);
    }

    // The error checks reuse one folder and remove one file at a time. Each removal exposes an
    // earlier check, so the refusals show the preload's order: metadata first, then encoder, then
    // a decode path, then the batched joint's need for the bare decoder and joint.
    Folder folder("multilingual-shared-errors");
    folder.with({"encoder", "decoder_joint", "decoder", "joint_noencproj_batched"});
    EXPECT_EQ(failureOf(folder.path),
              "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
              "Either add them or remove the smart-spec asset.");
    // With decoder_joint gone, only the bare decoder is left. That is no decode path on its own,
    // so this refusal now comes before the batched-joint one.
    fs::remove_all(folder.path / "decoder_joint.mlmodelc");
    EXPECT_EQ(failureOf(folder.path), "No decode path in " + folder.path.string() +
                                          ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                          "joint.mlmodelc.");
    fs::remove_all(folder.path / "encoder.mlmodelc");
    EXPECT_EQ(failureOf(folder.path),
              "Neither encoder.mlmodelc nor encoder.mlpackage found in " + folder.path.string());
    fs::remove(folder.path / "metadata.json");
    EXPECT_EQ(failureOf(folder.path), "metadata.json not found at " + (folder.path / "metadata.json").string() + ".");
}

// Packages are compiled when loaded, and nothing compiled is left beside them. The given
// configuration applies to the ordinary models, while the batched joint takes its compute units
// from SONARIC_JOINT_BATCHED_CU and has low-precision GPU accumulation off.
TEST(MultilingualSharedModels, PackagesCompileAfreshAndTheBatchedJointHasItsOwnUnits) {
    Folder folder("multilingual-shared-packages");
    folder.with({"encoder", "decoder", "joint", "joint_noencproj_batched"}, ".mlpackage");
    ::setenv("SONARIC_JOINT_BATCHED_CU", "cpu_and_gpu", 1);
    platform::logging::CaptureSink sink;
    coreml::MLModelConfiguration given;
    given.computeUnits = coreml::MLComputeUnits::cpuOnly;
    // The variable is set only around the preload and unset before the assertions, so it cannot
    // reach later tests.
    const auto set = Manager::preloadShared(folder.path, given);
    ::unsetenv("SONARIC_JOINT_BATCHED_CU");
    EXPECT_TRUE(logged(sink, "Compiled + loaded shared decoder.mlpackage"));
    EXPECT_TRUE(logged(sink, "Compiled + loaded shared joint_noencproj_batched.mlpackage"));
    EXPECT_FALSE(fs::exists(folder.path / "decoder.mlmodelc")) << "nothing is kept beside the package";
    EXPECT_EQ(set.decoder()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.jointNoEncProjBatched()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_FALSE(set.jointNoEncProjBatched()->configuration().allowLowPrecisionAccumulationOnGPU);

    // A manager adopting the set takes K from the batched joint, has no model directory of its own
    // and reports the set's configuration.
    Manager manager;
    manager.loadFromShared(set);
    EXPECT_EQ(manager.jointNoEncProjBatchedK(), 4) << "from the batched joint's [1, 4, 640] input";
    EXPECT_EQ(manager.modelDirectory(), std::nullopt);
    EXPECT_EQ(manager.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

// 0.85 s of audio in 20-ms pieces through a manager, to final tokens.
std::vector<std::int64_t> stream(Manager& manager) {
    // 13600 samples at 16 kHz is 0.85 s. A 20-ms piece is 320 samples, so the audio gives 42 full
    // pieces and a last one of 160 samples.
    std::vector<float> audio(13600);
    // A fixed sine makes the input identical on every call, so runs on different managers can be
    // compared token for token.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.02f * static_cast<float>(i));
    for (std::size_t at = 0; at < audio.size(); at += 320) {
        // The min clamps the last piece to what remains; a subspan count running past the end
        // would be undefined.
        manager.process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    }
    std::vector<std::int64_t> tokens;
    // Only the token ids of the final timings are kept; the first element of the returned pair is
    // ignored.
    for (const auto& timing : manager.finishWithTokenTimings().second) tokens.push_back(timing.tokenId);
    return tokens;
}

TEST(MultilingualSharedModels, TwoManagersStreamOnOneSetAtOnce) {
    Folder folder("multilingual-shared-stream");
    folder.with({"encoder", "decoder", "joint", "joint_noencproj_batched"});
    // A manager that loads the folder itself gives the reference tokens, which are checked against
    // expectedTokens(11) before the shared runs are compared with them.
    Manager alone;
    alone.loadModels(folder.path);
    const auto expected = stream(alone);
    ASSERT_EQ(expected, expectedTokens(11));

    const auto set = Manager::preloadShared(folder.path);
    Manager first, second;
    first.loadFromShared(set);
    second.loadFromShared(set);
    EXPECT_EQ(first.models().encoder, second.models().encoder) << "one model object, shared";
    std::vector<std::int64_t> firstTokens, secondTokens;
    // Three rounds, with a reset between them, check two things: concurrent streams on one model
    // set give the reference tokens every time, and reset returns each manager to a state that
    // reproduces them.
    for (int round = 0; round < 3; ++round) {
        // Each thread writes only its own vector, and both joins happen before the reads below.
        std::thread a([&] { firstTokens = stream(first); });
        std::thread b([&] { secondTokens = stream(second); });
        a.join();
        b.join();
        EXPECT_EQ(firstTokens, expected);
        EXPECT_EQ(secondTokens, expected);
        first.reset();
        second.reset();
    }
}

// A local hub serving the multilingual repository with one variant, latin/560ms, written from a
// folder of tiny bundles (with a package beside a bundle, which the download must skip).
class MultilingualVariantDownload : public ::testing::Test {
protected:
    // The paths carry the process id so that concurrent test processes use different folders. Both
    // are removed first in case an earlier run left them behind.
    void SetUp() override {
        staging = fs::temp_directory_path() / ("multilingual-hub-" + std::to_string(::getpid()));
        data = fs::temp_directory_path() / ("multilingual-data-" + std::to_string(::getpid()));
        fs::remove_all(staging);
        fs::remove_all(data);
        // The staging tree follows the repository layout, family then chunk length, which the
        // download fetches as latin/560ms.
        const fs::path variant = staging / "latin" / "560ms";
        fs::create_directories(variant);
        Folder source("multilingual-hub-source");
        source.with({"encoder", "decoder_joint"});
        fs::copy(source.path, variant, fs::copy_options::recursive);
        // Puts a decoder_joint.mlpackage beside the compiled bundle, which the fetch test expects
        // the download to skip.
        writeMerged(variant / "decoder_joint.mlpackage");
        // Publishes the staging tree on the fake hub under the multilingual repository's remote
        // path at main, then points the registry at the hub so downloads are served locally.
        hub.addRepository(asrtest::publishFolder(staging, std::string(remotePath(Repo::nemotronMultilingual)), "main"));
        ModelRegistry::setBaseURL(hub.baseURL());
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
    // Undoes SetUp's global changes, the registry URL and XDG_DATA_HOME, so later tests see the
    // defaults.
    void TearDown() override {
        ModelRegistry::resetBaseURL();
        ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(staging);
        fs::remove_all(data);
    }
    // The default download target under the XDG_DATA_HOME set in SetUp.
    fs::path variantFolder() const { return data / "Sonaric" / "Models" / "nemotron-multilingual" / "latin" / "560ms"; }
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    fakehub::FakeHub hub;
    fs::path staging, data;
};

// Language codes map to a family folder by a leading code, regardless of case. The codes shown
// here, including english, EN_us and region forms such as pt-BR, go to latin; ja, zh-Hans, nl, the
// empty code and a lone e go to multilingual.
TEST_F(MultilingualVariantDownload, FamiliesByPrefix) {
    for (const char* latin : {"DE", "de-AT", "english", "pt-BR", "EN_us", "fr", "es", "it"})
        EXPECT_EQ(Manager::languageDirectory(latin), "latin") << latin;
    for (const char* other : {"ja", "zh-Hans", "", "nl", "e"})
        EXPECT_EQ(Manager::languageDirectory(other), "multilingual") << other;
}

TEST_F(MultilingualVariantDownload, FetchesCompiledBundlesThenUsesTheCacheAndPreloads) {
    std::vector<double> progress;
    const auto folder = Manager::downloadVariant(
        "fr", 560, std::nullopt, [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    EXPECT_EQ(folder, variantFolder());
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "decoder_joint.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "decoder_joint.mlpackage")) << "packages are skipped";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    // Cached: present metadata is enough, even with the models gone; no request, no progress.
    const auto before = hub.requests().size();
    // A compiled bundle is deleted so that the next call can only succeed through the cache.
    fs::remove_all(folder / "decoder_joint.mlmodelc");
    progress.clear();
    platform::logging::CaptureSink sink;
    // EN also maps to latin, so this call resolves to the same latin/560ms folder fetched for fr.
    EXPECT_EQ(Manager::downloadVariant("EN", 560, std::nullopt,
                                       [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); }),
              folder);
    EXPECT_EQ(hub.requests().size(), before);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(logged(sink, "Using cached multilingual variant at " + folder.string()));

    // Download and preload into a fresh folder.
    const auto set = Manager::downloadAndPreloadShared("es", 560, data / "elsewhere");
    // decoderJoint is set because the variant ships only the encoder and decoder_joint.
    EXPECT_NE(set.decoderJoint(), nullptr);
    Manager manager;
    manager.loadFromShared(set);
    // The preloaded download streams the same reference tokens as a manager loading a local
    // folder.
    EXPECT_EQ(stream(manager), expectedTokens(11));
}

// Builds a vocabulary with the blank at id 20 and again at id 21. pop_back drops the closing brace
// of tokenizerJson's object, so the two entries can be appended and the object closed again.
std::string defectiveVocabulary() {
    std::string json = tokenizerJson();
    json.pop_back();
    return json + R"(, "20": "<blank>", "21": "<blank>"})";
}

TEST_F(MultilingualVariantDownload, TheDefectTest) {
    const fs::path folder = data / "defect";
    fs::create_directories(folder);
    platform::FileIO::writeFile(folder / "metadata.json", metadataJson);  // blank id 20
    struct Case {
        const char* name;
        std::string vocabulary;
        bool defective;
    };
    // The vocabulary without its closing brace, so each case can append entries and close it.
    const std::string base = tokenizerJson().substr(0, tokenizerJson().size() - 1);
    // Only a second numeric id mapped to "<blank>", written as 21 or +21, counts as defective. A
    // non-numeric key, unparseable text or an array does not count. A non-string value also makes
    // the answer false, even beside a duplicate blank.
    const Case cases[] = {
        {"the blank at its own id", base + R"(, "20": "<blank>"})", false},
        {"a second id", base + R"(, "20": "<blank>", "21": "<blank>"})", true},
        {"a signed second id", base + R"(, "+21": "<blank>"})", true},
        {"a key that is no number", base + R"(, "x": "<blank>"})", false},
        {"a value that is no string", base + R"(, "21": "<blank>", "22": 5})", false},
        {"not JSON", "{", false},
        {"an array", R"(["<blank>"])", false},
    };
    for (const auto& c : cases) {
        platform::FileIO::writeFile(folder / "tokenizer.json", c.vocabulary);
        EXPECT_EQ(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"), c.defective)
            << c.name;
    }
    // A missing metadata or vocabulary file gives false rather than an error.
    EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "missing.json"));
    EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder / "missing.json", folder / "metadata.json"));
    // What the tokenizer's own read refuses can never load: it is defective, so that the repair
    // fetches it again, and it is found so at once (a FIFO not waited on, a device or sparse file not read).
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, folder / "tokenizer.json", Tokenizer::maximumFileBytes);
        EXPECT_TRUE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"));
    }
}

// After a normal download, each unreadable kind of tokenizer.json is replaced by the hub's copy on
// the next call for the same variant. The replacement is logged along with a warning naming the
// file.
TEST_F(MultilingualVariantDownload, AVocabularyThatCannotBeReadIsFetchedAgain) {
    const auto folder = Manager::downloadVariant("de", 560);
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, folder / "tokenizer.json", Tokenizer::maximumFileBytes);
        platform::logging::CaptureSink sink;
        EXPECT_EQ(Manager::downloadVariant("de", 560), folder);
        // The repaired file must equal the served vocabulary exactly, and no .corrupt copy may
        // remain.
        EXPECT_EQ(platform::FileIO::readRegularFile(folder / "tokenizer.json", 1 << 20), tokenizerJson());
        EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
        EXPECT_TRUE(logged(sink, "Repaired tokenizer.json for latin/560ms"));
        bool warned = false;
        // The warning's tail carries the reason, which differs by kind, so only the prefix is
        // matched.
        for (const auto& line : messages(sink))
            warned |= line.starts_with("Cached tokenizer.json at " + (folder / "tokenizer.json").string() +
                                       " cannot be loaded: ");
        EXPECT_TRUE(warned);
    }
}

TEST_F(MultilingualVariantDownload, ADefectiveVocabularyIsFetchedAgain) {
    const auto folder = Manager::downloadVariant("de", 560);
    platform::FileIO::writeFile(folder / "tokenizer.json", defectiveVocabulary());
    // A leftover tokenizer.json.corrupt is planted to show that the repair also removes it.
    platform::FileIO::writeFile(folder / "tokenizer.json.corrupt", "stale");
    platform::logging::CaptureSink sink;
    EXPECT_EQ(Manager::downloadVariant("de", 560), folder);
    EXPECT_EQ(platform::FileIO::readRegularFile(folder / "tokenizer.json", 1 << 20), tokenizerJson());
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
    EXPECT_TRUE(logged(sink, "Repaired tokenizer.json for latin/560ms"));
    EXPECT_TRUE(logged(sink, "Cached tokenizer.json at " + (folder / "tokenizer.json").string() +
                                 " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"));
}

TEST_F(MultilingualVariantDownload, AFailedRepairKeepsTheCachedCopy) {
    const auto folder = Manager::downloadVariant("de", 560);
    platform::FileIO::writeFile(folder / "tokenizer.json", defectiveVocabulary());
    // From now on the hub answers 404 for the vocabulary, so the repair fails. downloadVariant
    // still returns the folder, and the defective file stays byte for byte.
    hub.setStandingAnswer(fakehub::FakeHub::resolvePath(std::string(remotePath(Repo::nemotronMultilingual)),
                                                        "latin/560ms/tokenizer.json"),
                          fakehub::Answer::withStatus(404));
    platform::logging::CaptureSink sink;
    EXPECT_EQ(Manager::downloadVariant("de", 560), folder);
    EXPECT_EQ(platform::FileIO::readRegularFile(folder / "tokenizer.json", 1 << 20), defectiveVocabulary());
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
    bool warned = false;
    // The reason in the parentheses varies, so only the prefix is matched.
    for (const auto& line : messages(sink)) warned |= line.starts_with("Could not re-download tokenizer.json (");
    EXPECT_TRUE(warned);
}

TEST_F(MultilingualVariantDownload, AFreshDownloadPassesTheHubsErrorOn) {
    // With the hub emptied, a first download of ja, a multilingual-family code, must throw. It
    // must also leave no metadata.json in the target, because present metadata is what the cache
    // check takes as a finished variant.
    hub.reset();
    EXPECT_ANY_THROW(Manager::downloadVariant("ja", 1120, data / "models"));
    EXPECT_FALSE(fs::exists(data / "models" / "nemotron-multilingual" / "multilingual" / "1120ms" / "metadata.json"));
}

}  // namespace
}  // namespace sonaric
