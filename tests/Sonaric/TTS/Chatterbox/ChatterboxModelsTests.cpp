// The multilingual model set against the fake hub: a complete cache, a missing auxiliary file, the
// one repair of damaged auxiliary files (online, offline, failing again), a repository override,
// a failing fetch, and the four tiny real bundles run through the executor.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModelSet.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModels.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"

namespace chatterbox_models_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

// The hub repository the multilingual set downloads from. The override test maps this id to a
// mirror.
const std::string repoID = "Kestrow/chatterbox-multilingual-coreml";
// The order is prefill, decode, flow, vocoder, and bundle i gets scale i + 1, which expectComplete
// reads back as 1 to 4. The names carry the multilingual sizes: prefill 256, context 1024, 500
// flow tokens, 1000 mel frames.
const std::vector<std::string> bundles{"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc",
                                       "Flow-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"};
// The three auxiliary files are fetched in the order tables, voice, tokenizer, as the
// full-download test checks.
const std::string tablesPath = "tables/tables.safetensors";
const std::string voicePath = "tables/voice-default.safetensors";
const std::string tokenizerPath = "tokenizer/grapheme_mtl_merged_expanded_v1.json";

// The merge "h i" makes "hi" a single token with id 6, and the "[en]" tag has id 2, so encoding
// "hi" in English gives {2, 6}.
const char* const tokenizerJson =
    R"({"added_tokens": [{"id": 2, "content": "[en]"}, {"id": 3, "content": "[SPACE]"}],
        "model": {"vocab": {"[UNK]": 1, "[en]": 2, "[SPACE]": 3, "h": 4, "i": 5, "hi": 6}, "merges": ["h i"]}})";

using chatterboxtest::writeScaler;

// Read once into a function-local static and reused by every test that publishes the full tables.
const std::string& fullTables() {
    static const std::string bytes = [] {
        std::ifstream in(chatterboxtest::fullSizeMultilingualTables(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

class ChatterboxModelsTest : public ttshub::TtsHubTest {
protected:
    // repoDir is the subfolder that the model set puts under the given root. The tables file is
    // not published here, so a test that fetches it must call publishTables first.
    void SetUp() override {
        TtsHubTest::SetUp();
        root = directory / "models";
        repoDir = root / "chatterbox-multilingual";
        // The repository on the hub: the four bundles and the three auxiliary files.
        fakehub::HubRepository repo(repoID);
        for (std::size_t i = 0; i < bundles.size(); ++i) {
            BundleWriter writer;
            writeScaler(writer, static_cast<double>(i + 1));
            fakehub::publishBundle(repo, bundles[i], writer, directory / "staging");
        }
        // The 300 prompt tokens are what expectComplete checks after loading.
        repo.addFile(voicePath, chatterboxtest::voiceFile(1024, 600, 300));
        repo.addFile(tokenizerPath, tokenizerJson);
        hub->addRepository(repo);
    }

    // The hub's tables file (left out unless a test fetches it: it is tens of MB).
    void publishTables(const std::string& bytes) {
        hub->updateRepository(repoID, [&](fakehub::HubRepository& repo) { repo.addFile(tablesPath, bytes); });
    }

    // Everything in place locally, as a finished download leaves it.
    void fillCache() {
        // The local bundles use the same scales as the hub's, so a cached load and a downloaded
        // load look the same to expectComplete.
        for (std::size_t i = 0; i < bundles.size(); ++i) {
            BundleWriter writer;
            writeScaler(writer, static_cast<double>(i + 1));
            fs::create_directories(repoDir);
            writer.writeCompiled(repoDir / bundles[i]);
        }
        fs::create_directories(repoDir / "tables");
        // A symlink avoids copying the tens-of-MB tables. Any test that rewrites this file must
        // remove the link first, or the write would go through it to the shared file.
        fs::create_symlink(chatterboxtest::fullSizeMultilingualTables(), repoDir / tablesPath);
        writeFile(repoDir / voicePath, chatterboxtest::voiceFile(1024, 600, 300));
        writeFile(repoDir / tokenizerPath, tokenizerJson);
    }

    // Paths of the file requests outside the model bundles, in order.
    std::vector<std::string> auxRequests() const {
        // Requests without "/resolve/", such as repository listings, and file requests inside a
        // ".mlmodelc/" bundle are left out, so only auxiliary file fetches remain.
        std::vector<std::string> result;
        for (const auto& request : hub->requests())
            if (request.path.find("/resolve/") != std::string::npos &&
                request.path.find(".mlmodelc/") == std::string::npos)
                result.push_back(request.path);
        return result;
    }
    // Whether the model set logged this line (or, with `whole` false, a line containing it).
    bool loggedLine(const std::string& text, bool whole = true) const {
        for (const auto& line : messages("ChatterboxModels"))
            if (whole ? line == text : line.find(text) != std::string::npos) return true;
        return false;
    }

    // The scales show that each bundle landed in its own slot and not just that four loaded. The
    // 8194 rows match the output vocabulary.
    static void expectComplete(const ChatterboxModels& models) {
        ASSERT_TRUE(models.prefill && models.decode && models.flow && models.vocoder);
        EXPECT_EQ(chatterboxtest::scaleOf(*models.prefill), 1.0f);
        EXPECT_EQ(chatterboxtest::scaleOf(*models.decode), 2.0f);
        EXPECT_EQ(chatterboxtest::scaleOf(*models.flow), 3.0f);
        EXPECT_EQ(chatterboxtest::scaleOf(*models.vocoder), 4.0f);
        ASSERT_TRUE(models.tokenizer && models.tables && models.voice);
        EXPECT_EQ(models.tables->speechEmb.rows, 8194);
        EXPECT_EQ(models.voice->promptTokens.size(), 300u);
        EXPECT_EQ(models.tokenizer->encode("hi", "en"), (std::vector<std::int64_t>{2, 6}));
    }

    fs::path root;
    fs::path repoDir;
};

// The progress callback is never called because nothing is downloaded.
TEST_F(ChatterboxModelsTest, ACompleteCacheLoadsWithoutANetworkCall) {
    fillCache();
    int progressCalls = 0;
    const auto models = ChatterboxModels::downloadAndLoad(root, [&](const DownloadProgress&) { ++progressCalls; });
    expectComplete(models);
    EXPECT_EQ(models.repoDir, repoDir);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(loggedLine("Chatterbox assets found in cache at " + repoDir.string()));
}

TEST_F(ChatterboxModelsTest, AnEmptyDefaultRootDownloadsEverything) {
    // No directory: the synthesis cache under HOME.
    const fs::path defaultRepo = directory / "home" / ".cache" / "sonaric" / "Models" / "chatterbox-multilingual";
    // The cache is empty, so the tables must be on the hub before the download.
    publishTables(fullTables());
    const auto models = ChatterboxModels::downloadAndLoad();
    expectComplete(models);
    EXPECT_EQ(models.repoDir, defaultRepo);
    EXPECT_TRUE(loggedLine("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(auxRequests(), (std::vector<std::string>{fakehub::FakeHub::resolvePath(repoID, tablesPath),
                                                       fakehub::FakeHub::resolvePath(repoID, voicePath),
                                                       fakehub::FakeHub::resolvePath(repoID, tokenizerPath)}));
    // The fetch log names the file and the URL it came from.
    EXPECT_TRUE(loggedLine("Fetching chatterbox " + voicePath + " from " + hub->resolveURL(repoID, voicePath)));
}

// The tree listing shows the full hub download ran. auxRequests ignores bundle files, so only the
// single voice fetch is pinned here.
TEST_F(ChatterboxModelsTest, OneMissingAuxiliaryFileRunsTheDownloadThenFetchesOnlyIt) {
    fillCache();
    fs::remove(repoDir / voicePath);
    const auto models = ChatterboxModels::downloadAndLoad(root);
    expectComplete(models);
    // The hub download ran (it lists the repository) and only the voice was fetched.
    EXPECT_TRUE(loggedLine("Downloading Chatterbox Multilingual", false));
    EXPECT_FALSE(hub->requestsFor("/api/models/" + repoID + "/tree/main").empty());
    EXPECT_EQ(auxRequests(), (std::vector<std::string>{fakehub::FakeHub::resolvePath(repoID, voicePath)}));
}

// The first load fails on the missing tensor. All three auxiliary files are then deleted and
// fetched again, which makes three requests even though only the tables were bad.
TEST_F(ChatterboxModelsTest, DamagedAuxiliaryFilesAreFetchedAgainOnce) {
    fillCache();
    // A table that is too small for the model: deleted with the other two, fetched, loaded again.
    fs::remove(repoDir / tablesPath);
    writeFile(repoDir / tablesPath,
              sonaric::testing::safetensorsFile({chatterboxtest::tableEntry("text_emb", {2, 1024}, 2048)}));
    publishTables(fullTables());
    const auto models = ChatterboxModels::downloadAndLoad(root);
    expectComplete(models);
    EXPECT_EQ(auxRequests().size(), 3u);
    EXPECT_TRUE(loggedLine("Aux assets failed to load (malformedAsset(\"missing tensor 'speech_emb'\")); re-fetching"));
    // The size proves the hub's full copy replaced the small local file.
    EXPECT_EQ(fs::file_size(repoDir / tablesPath), fullTables().size());
}

// All four tensors are present but the row counts are too small, so the load gets past the
// missing-tensor check and fails on dimensions. The hub serves the same file, so the repair fails
// the same way.
TEST_F(ChatterboxModelsTest, ASecondFailureIsThrownWithoutAThirdAttempt) {
    fillCache();
    fs::remove(repoDir / tablesPath);
    // The hub's copy has too few rows as well: the check fails twice.
    const std::string small = sonaric::testing::safetensorsFile({
        chatterboxtest::tableEntry("text_emb", {4, 1024}, 4 * 1024),
        chatterboxtest::tableEntry("speech_emb", {3, 1024}, 3 * 1024),
        chatterboxtest::tableEntry("text_pos_emb", {2, 1024}, 2 * 1024),
        chatterboxtest::tableEntry("speech_pos_emb", {2, 1024}, 2 * 1024),
    });
    writeFile(repoDir / tablesPath, small);
    publishTables(small);
    EXPECT_EQ(chatterboxtest::malformedMessage([&] { ChatterboxModels::downloadAndLoad(root); }),
              "tables dimensions mismatch");
    // Three aux requests and a single "failed to load" line show that exactly one repair ran.
    EXPECT_EQ(auxRequests().size(), 3u);
    const auto lines = messages("ChatterboxModels");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Aux assets failed to load"); }),
              1);
}

// Offline, a load failure neither deletes nor fetches anything. The logged line embeds the error's
// full description, and the error is thrown as it was.
TEST_F(ChatterboxModelsTest, OfflineNothingIsDeleted) {
    fillCache();
    writeFile(repoDir / tokenizerPath, R"({"model": {}})");
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(chatterboxtest::malformedMessage([&] { ChatterboxModels::downloadAndLoad(root); }),
              "tokenizer json missing model.vocab");
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(readFile(repoDir / tokenizerPath), R"({"model": {}})");
    EXPECT_TRUE(fs::exists(repoDir / voicePath));
    EXPECT_TRUE(
        loggedLine("Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox "
                   "asset is malformed: tokenizer json missing model.vocab"));

    // Missing files offline: the hub's refusal, unchanged.
    fs::remove(repoDir / voicePath);
    try {
        ChatterboxModels::downloadAndLoad(root);
        FAIL() << "offline download must be refused";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
    }
}

// fetchMissingAuxiliaryFiles fetches only auxiliary files that are absent from repoDir.
TEST_F(ChatterboxModelsTest, ARepositoryOverrideMovesTheFetchButARevisionOverrideDoesNot) {
    fillCache();
    fs::remove(repoDir / tokenizerPath);
    // The mirror holds the same files; the revision override would point at a revision nobody has.
    fakehub::HubRepository mirror("Mirror/chatterbox");
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        BundleWriter writer;
        writeScaler(writer, static_cast<double>(i + 1));
        fakehub::publishBundle(mirror, bundles[i], writer, directory / "staging");
    }
    mirror.addFile(tokenizerPath, tokenizerJson);
    hub->addRepository(mirror);
    // With the override, the fetch goes to the mirror's resolve path and not to repoID.
    ModelRegistry::setRepoOverrides({{repoID, "Mirror/chatterbox"}});
    ChatterboxModels::fetchMissingAuxiliaryFiles(repoDir);
    EXPECT_EQ(auxRequests(),
              (std::vector<std::string>{fakehub::FakeHub::resolvePath("Mirror/chatterbox", tokenizerPath)}));

    fs::remove(repoDir / tokenizerPath);
    ModelRegistry::setRepoOverrides({});
    // This revision does not exist on the hub, yet the fetch succeeds and uses the plain repoID
    // resolve path, so auxiliary fetches ignore revision overrides.
    ModelRegistry::setRevisionOverrides({{repoID, "0123456789abcdef0123456789abcdef01234567"}});
    ChatterboxModels::fetchMissingAuxiliaryFiles(repoDir);
    EXPECT_EQ(auxRequests().back(), fakehub::FakeHub::resolvePath(repoID, tokenizerPath));
    EXPECT_EQ(readFile(repoDir / tokenizerPath), tokenizerJson);
}

TEST_F(ChatterboxModelsTest, AFailedFetchNamesTheFile) {
    fillCache();
    fs::remove(repoDir / voicePath);
    // The hub answers 404 for the voice. The error carries the status and names the file after the
    // "chatterbox " label, and no partial file is left behind.
    hub->updateRepository(repoID, [&](fakehub::HubRepository& repo) { repo.removeFile(voicePath); });
    try {
        ChatterboxModels::fetchMissingAuxiliaryFiles(repoDir);
        FAIL() << "a 404 must fail";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_STREQ(error.what(),
                     "Unexpected response (status 404) while downloading chatterbox tables/voice-default.safetensors");
    }
    EXPECT_FALSE(fs::exists(repoDir / voicePath));
}

// The shared procedure with a loader of the test's own: a cancellation is passed on untouched, and
// an error of the repair replaces the first one.
TEST_F(ChatterboxModelsTest, CancellationSkipsTheRepairAndARepairErrorWins) {
    fillCache();
    const AppLogger logger("ChatterboxModelSetTest");
    // The fields are given by position, so reordering the Description's members breaks this
    // construction. The progress callback passed below is null.
    const ChatterboxModelSet::Description description{
        Repo::chatterbox, repoID,      "chatterbox-multilingual",
        std::nullopt,     bundles,     {tablesPath, voicePath, tokenizerPath},
        "Downloading",    "Found at ", "chatterbox ",
        &logger};
    int loads = 0;
    // A cancellation from the first load is rethrown before any repair: the loader runs once, the
    // voice is not deleted and the hub gets no request.
    EXPECT_THROW(ChatterboxModelSet::downloadAndLoad(description, root, nullptr,
                                                     [&](const fs::path&) {
                                                         ++loads;
                                                         throw platform::CancellationError();
                                                     }),
                 platform::CancellationError);
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(fs::exists(repoDir / voicePath));
    EXPECT_TRUE(hub->requests().empty());

    // The hub lacks the voice: the repair's 404 is what the caller sees.
    hub->updateRepository(repoID, [&](fakehub::HubRepository& repo) { repo.removeFile(voicePath); });
    // The tables content only has to be fetchable, because this loader throws malformedAsset
    // whatever is on disk.
    publishTables("tables");
    loads = 0;
    // The repair fetches the tables and then gets a 404 on the voice. That download error replaces
    // the malformedAsset, and the loader is not called a second time.
    EXPECT_THROW(ChatterboxModelSet::downloadAndLoad(description, root, nullptr,
                                                     [&](const fs::path&) {
                                                         ++loads;
                                                         throw ChatterboxError::malformedAsset("first");
                                                     }),
                 AssetDownloader::Error);
    EXPECT_EQ(loads, 1);
    // The tables were fetched before the voice failed, and the fetch stopped there.
    EXPECT_EQ(readFile(repoDir / tablesPath), "tables");
    EXPECT_FALSE(fs::exists(repoDir / voicePath));
    // The tokenizer is gone although it was never fetched, so the repair deletes all the auxiliary
    // files before it fetches any.
    EXPECT_FALSE(fs::exists(repoDir / tokenizerPath));
}

// Tiny real bundles with the models' fixed input and output sizes: the large outputs come from
// `fill`, the logits from one small constant that favours token 10 in both guidance rows.
void writeSynthesisBundles(const fs::path& folder) {
    fs::create_directories(folder);
    // One logit row per guidance row, each of 8194 ids, with id 10 far above the rest.
    std::vector<double> logits(2 * 8194, 0.0);
    logits[10] = logits[8194 + 10] = 30.0;
    auto filled = [](BundleWriter::Function& f, const std::string& name, DataType type,
                     const std::vector<std::int32_t>& shape, double value) {
        return f.op("fill",
                    {{"shape", f.constant(name + "_shape", BundleWriter::int32s(shape))},
                     {"value", f.constant(name + "_value", BundleWriter::scalar(type, value))}},
                    name);
    };
    // Multiplying an input slice by zero and adding it ties the constant logits to the graph's
    // input while leaving their values unchanged.
    auto logitsOut = [&](BundleWriter::Function& f, const coreml::BundleWriter::Var& anchor) {
        auto zero = f.op("mul", {{"x", anchor}, {"y", f.constant("zero", BundleWriter::scalar(DataType::fp32, 0.0))}},
                         "anchor_zero");
        auto table = f.constant("logit_table", BundleWriter::tensor(DataType::fp32, {2, 8194}, logits));
        return f.op("add", {{"x", table}, {"y", zero}}, "logits");
    };
    {
        BundleWriter writer;
        auto& f = writer.function();
        // The prefill takes two rows of 256 positions at width 1024. Each of its 30 cache rows
        // holds 2 × 16 heads × 1024 positions × 64 dims = 2097152 values.
        auto embeds = f.input("inputs_embeds", DataType::fp32, {2, 256, 1024});
        f.input("input_len", DataType::int32, {1});
        auto anchor = f.op("slice_by_size",
                           {{"x", embeds},
                            {"begin", f.constant("b", BundleWriter::int32s({0, 0, 0}))},
                            {"size", f.constant("s", BundleWriter::int32s({1, 1, 1}))}},
                           "anchor");
        f.output(logitsOut(f, f.op("reshape", {{"x", anchor}, {"shape", f.constant("r", BundleWriter::int32s({1, 1}))}},
                                   "anchor_flat")));
        f.output(filled(f, "align_attn", DataType::fp32, {3, 2, 1024}, 0.0));
        f.output(filled(f, "kv_k", DataType::fp16, {30, 2097152}, 0.5));
        f.output(filled(f, "kv_v", DataType::fp16, {30, 2097152}, -0.5));
        writer.writeCompiled(folder / bundles[0]);
    }
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto embeds = f.input("inputs_embeds", DataType::fp32, {2, 1, 1024});
        f.input("cur_len", DataType::int32, {1});
        // The decode step keeps one key and one value state per layer, each the same 2097152
        // values as a prefill cache row.
        for (int l = 0; l < 30; ++l) {
            f.state("kv_k_" + std::to_string(l), DataType::fp16, {2097152});
            f.state("kv_v_" + std::to_string(l), DataType::fp16, {2097152});
        }
        auto anchor = f.op("slice_by_size",
                           {{"x", embeds},
                            {"begin", f.constant("b", BundleWriter::int32s({0, 0, 0}))},
                            {"size", f.constant("s", BundleWriter::int32s({1, 1, 1}))}},
                           "anchor");
        f.output(logitsOut(f, f.op("reshape", {{"x", anchor}, {"shape", f.constant("r", BundleWriter::int32s({1, 1}))}},
                                   "anchor_flat")));
        f.output(filled(f, "align_attn", DataType::fp32, {3, 1024}, 0.0));
        writer.writeCompiled(folder / bundles[1]);
    }
    {
        BundleWriter writer;
        auto& f = writer.function();
        // The flow inputs use the 500-token and 1000-frame buckets, and its mel output is z × 0,
        // so all zeros.
        f.input("tokens", DataType::int32, {1, 500});
        f.input("token_len", DataType::int32, {1});
        f.input("prompt_len", DataType::int32, {1});
        f.input("prompt_feat", DataType::fp32, {1, 1000, 80});
        f.input("embedding", DataType::fp32, {1, 192});
        auto z = f.input("z", DataType::fp32, {1, 80, 1000});
        f.output(f.op("mul", {{"x", z}, {"y", f.constant("k", BundleWriter::scalar(DataType::fp32, 0.0))}}, "mel"));
        writer.writeCompiled(folder / bundles[2]);
    }
    {
        BundleWriter writer;
        auto& f = writer.function();
        // The noise length is 1000 mel frames × 480 samples = 480000. The output is a constant
        // 0.25 whatever the inputs.
        f.input("mel", DataType::fp32, {1, 80, 1000});
        f.input("phase_vec", DataType::fp32, {1, 9, 1});
        f.input("noise", DataType::fp32, {1, 9, 480000});
        f.output(filled(f, "audio", DataType::fp32, {1, 480000}, 0.25));
        writer.writeCompiled(folder / bundles[3]);
    }
}

TEST_F(ChatterboxModelsTest, ManagerSynthesizesThroughRealBundles) {
    const fs::path defaultRepo = directory / "home" / ".cache" / "sonaric" / "Models" / "chatterbox-multilingual";
    // The bundles go into the default root, so the manager finds everything cached and makes no
    // request.
    writeSynthesisBundles(defaultRepo);
    fs::create_directories(defaultRepo / "tables");
    fs::create_symlink(chatterboxtest::fullSizeMultilingualTables(), defaultRepo / tablesPath);
    writeFile(defaultRepo / voicePath, chatterboxtest::voiceFile(1024, 600, 300));
    writeFile(defaultRepo / tokenizerPath, tokenizerJson);

    ChatterboxManager manager;
    const auto audio = manager.synthesize("hi", "en");
    // Token 10 twice, then the repetition forces the stop: two speech tokens, 1920 samples.
    ASSERT_EQ(audio.samples.size(), 2u * 960u);
    EXPECT_EQ(audio.sampleRate, 24000);
    // Sample 479, the last of the first 480-sample frame, must be 0, while the last sample keeps
    // the vocoder's 0.25.
    EXPECT_EQ(audio.samples[479], 0.0f);
    EXPECT_EQ(audio.samples.back(), 0.25f);
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace chatterbox_models_tests
