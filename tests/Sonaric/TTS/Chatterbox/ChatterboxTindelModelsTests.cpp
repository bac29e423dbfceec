// The Tindel model set against the fake hub (a complete cache, a standard folder that is not enough
// for the extended capacity and lacks one tokenizer file, the one repair of damaged auxiliary files,
// offline mode, a failing fetch), and both capacities synthesizing through tiny real bundles.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelManager.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelModels.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"

namespace chatterbox_tindel_models_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using enum ChatterboxTindelOutputCapacity;

// The repository the fake hub serves in every test; the request paths and URLs asserted below are
// resolved from it.
const std::string repoID = "Kestrow/chatterbox-tindel-coreml";
// Prefill, decode, then flow and vocoder of the standard and of the extended capacity.
const std::vector<std::string> bundleNames{"T3Tindel-Prefill-T512-M1536-fp16.mlmodelc",
                                           "T3Tindel-Decode-M1536-fp16-stateful.mlmodelc",
                                           "FlowMean-N500-fp16.mlmodelc",
                                           "HiFT-T1000-fp16.mlmodelc",
                                           "FlowMean-N1000-fp16.mlmodelc",
                                           "HiFT-T2000-fp16.mlmodelc"};
const std::string tablesPath = "tables/tables.safetensors";
const std::string voicePath = "tables/voice-default.safetensors";
const std::string vocabPath = "tokenizer/vocab.json";
const std::string mergesPath = "tokenizer/merges.txt";
const std::string addedPath = "tokenizer/added_tokens.json";
// Order matters: the damaged-tables test expects the repair to request these five files in exactly
// this order.
const std::vector<std::string> auxPaths{tablesPath, voicePath, vocabPath, mergesPath, addedPath};

// "hi" prepares to "Hi." and encodes to 1 2 3.
const std::string vocab = R"({"H": 1, "i": 2, ".": 3})";
// Only the header line, so there are no merge rules and each character of "Hi." stays its own
// token.
const std::string merges = "#version: 0.2\n";
// An empty object: no added tokens.
const std::string added = "{}";

// The same voice bytes go to the hub and to every local cache, so a downloaded and a cached voice
// load alike; the complete-cache test expects two prompt tokens from it.
std::string tindelVoice() {
    return chatterboxtest::voiceFile(768, 4, 2, 192, 4);
}

// The bundles of a capacity by their index in bundleNames.
std::vector<std::size_t> capacityBundles(ChatterboxTindelOutputCapacity capacity) {
    // Both capacities share prefill and decode (0 and 1) and differ in flow and vocoder. Extended
    // takes 4 and 5, so its models report scales 5 and 6; standard takes 2 and 3, with scales 3
    // and 4.
    return capacity == extended ? std::vector<std::size_t>{0, 1, 4, 5} : std::vector<std::size_t>{0, 1, 2, 3};
}

// Tables far smaller than the full-size ones, which hold 50276 text rows and 6563 speech rows.
// With 6562 speech rows they give tables the loader rejects as "tables dimensions mismatch".
std::string tinyTables(std::int64_t speechRows) {
    return sonaric::testing::safetensorsFile(
        {chatterboxtest::tableEntry("text_emb", {4, 768}, 4 * 768),
         chatterboxtest::tableEntry("speech_emb", {speechRows, 768}, speechRows * 768)});
}

class ChatterboxTindelModelsTest : public ttshub::TtsHubTest {
protected:
    void SetUp() override {
        TtsHubTest::SetUp();
        // Root is what downloadAndLoad receives; repoDir is the folder under it that the loader
        // reads and fills, as models.repoDir confirms in the first test.
        root = directory / "models";
        repoDir = root / "chatterbox-tindel";
        fakehub::HubRepository repo(repoID);
        // Publishes all six bundles of both capacities, each with scale i + 1, so a loaded model's
        // scale tells which bundle it came from.
        for (std::size_t i = 0; i < bundleNames.size(); ++i) {
            BundleWriter writer;
            chatterboxtest::writeScaler(writer, static_cast<double>(i + 1));
            fakehub::publishBundle(repo, bundleNames[i], writer, directory / "staging");
        }
        // The tables file is not published here; only the damaged-tables test adds one to the hub.
        repo.addFile(voicePath, tindelVoice());
        repo.addFile(vocabPath, vocab);
        repo.addFile(mergesPath, merges);
        repo.addFile(addedPath, added);
        hub->addRepository(repo);
    }

    // A local copy as a finished download of the capacity leaves it, with the full-size tables.
    void fillCache(ChatterboxTindelOutputCapacity capacity) {
        fs::create_directories(repoDir / "tables");
        for (const auto i : capacityBundles(capacity)) {
            BundleWriter writer;
            chatterboxtest::writeScaler(writer, static_cast<double>(i + 1));
            // Same scales as the published bundles, so a given scale means the same bundle whether
            // it came from the cache or the hub.
            writer.writeCompiled(repoDir / bundleNames[i]);
        }
        // A link to the shared full-size tables rather than a copy, so the loader checks real
        // dimensions. A test that replaces this file must remove the link first.
        fs::create_symlink(chatterboxtest::fullSizeTindelTables(), repoDir / tablesPath);
        writeFile(repoDir / voicePath, tindelVoice());
        writeFile(repoDir / vocabPath, vocab);
        writeFile(repoDir / mergesPath, merges);
        writeFile(repoDir / addedPath, added);
    }

    std::vector<std::string> auxRequests() const {
        std::vector<std::string> result;
        for (const auto& path : filePaths())
            if (path.find(".mlmodelc/") == std::string::npos) result.push_back(path);
        return result;
    }

    bool loggedModels(const std::string& line) const { return loggedIn("ChatterboxTindelModels", line); }

    fs::path root;
    fs::path repoDir;
};

TEST_F(ChatterboxTindelModelsTest, ACompleteCacheLoadsWithoutANetworkCall) {
    fillCache(standard);
    int progressCalls = 0;
    const auto models =
        ChatterboxTindelModels::downloadAndLoad(root, standard, [&](const DownloadProgress&) { ++progressCalls; });
    // Not even a tree listing: a complete cache must skip the hub entirely.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(loggedModels("Chatterbox Tindel assets found in cache at " + repoDir.string()));
    ASSERT_TRUE(models.prefill && models.decode && models.flow && models.vocoder);
    // Scales 1 to 4 are bundles 0 to 3, each in its own role, so the standard flow and vocoder
    // were chosen.
    EXPECT_EQ((std::vector<float>{chatterboxtest::scaleOf(*models.prefill), chatterboxtest::scaleOf(*models.decode),
                                  chatterboxtest::scaleOf(*models.flow), chatterboxtest::scaleOf(*models.vocoder)}),
              (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(models.capacity, standard);
    EXPECT_EQ(models.repoDir, repoDir);
    ASSERT_TRUE(models.tokenizer && models.tables && models.voice);
    EXPECT_EQ(models.tables->textEmb.rows, 50276);
    EXPECT_EQ(models.tables->speechEmb.rows, 6563);
    EXPECT_EQ(models.voice->promptTokens.size(), 2u);
    EXPECT_EQ(models.tokenizer->encode("Hi."), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(ChatterboxTindelModelsTest, AStandardFolderIsNotEnoughForTheExtendedCapacity) {
    // Without "tokenizer/merges.txt" as well: the hub download runs with the variant "extended",
    // then only that file is fetched.
    fillCache(standard);
    // With merges gone, both the bundle set and one auxiliary file are incomplete, so this one
    // call must take both repair paths.
    fs::remove(repoDir / mergesPath);
    int progressCalls = 0;
    const auto models =
        ChatterboxTindelModels::downloadAndLoad(root, extended, [&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_TRUE(loggedModels("Downloading Chatterbox Tindel CoreML assets from HuggingFace\u2026"));
    // The listing shows the bundle download ran; scales 5 and 6 below show it fetched the extended
    // flow and vocoder.
    EXPECT_FALSE(treeRequests().empty());
    EXPECT_EQ(chatterboxtest::scaleOf(*models.flow), 5.0f);
    EXPECT_EQ(chatterboxtest::scaleOf(*models.vocoder), 6.0f);
    EXPECT_EQ(models.capacity, extended);
    EXPECT_TRUE(fs::exists(repoDir / "HiFT-T2000-fp16.mlmodelc"));
    EXPECT_GT(progressCalls, 0);
    // The four auxiliary files still in the cache are kept; only the missing merges file is
    // requested.
    EXPECT_EQ(auxRequests(), (std::vector<std::string>{fakehub::FakeHub::resolvePath(repoID, mergesPath)}));
    EXPECT_TRUE(
        loggedModels("Fetching chatterbox-tindel " + mergesPath + " from " + hub->resolveURL(repoID, mergesPath)));
    EXPECT_EQ(readFile(repoDir / mergesPath), merges);
}

TEST_F(ChatterboxTindelModelsTest, DamagedTablesAreFetchedAgainOnceThenThrown) {
    // A speech table of 6562 rows here and on the hub: deleted with the other four, fetched, checked
    // again, thrown.
    fillCache(standard);
    // Removes the link first, because writing to its path would go through it and overwrite the
    // shared full-size tables.
    fs::remove(repoDir / tablesPath);
    writeFile(repoDir / tablesPath, tinyTables(6562));
    // The hub serves the same damaged tables, so the re-fetched copy fails the second check and
    // the error reaches the caller.
    hub->updateRepository(repoID, [&](fakehub::HubRepository& repo) { repo.addFile(tablesPath, tinyTables(6562)); });
    EXPECT_EQ(chatterboxtest::malformedMessage([&] { ChatterboxTindelModels::downloadAndLoad(root, standard); }),
              "tables dimensions mismatch");
    std::vector<std::string> expected;
    for (const auto& path : auxPaths) expected.push_back(fakehub::FakeHub::resolvePath(repoID, path));
    // All five auxiliary files are fetched again, not only the damaged one, in auxPaths order.
    EXPECT_EQ(auxRequests(), expected);
    const auto lines = messages("ChatterboxTindelModels");
    // Exactly one repair: the second failure is thrown, not retried.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Aux assets failed to load (malformedAsset(\"tables dimensions mismatch\")); re-fetching"),
              1);
}

TEST_F(ChatterboxTindelModelsTest, OfflineNothingIsDeleted) {
    fillCache(standard);
    // A JSON array where an object is expected, so the vocabulary fails to load.
    writeFile(repoDir / vocabPath, "[]");
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(chatterboxtest::malformedMessage([&] { ChatterboxTindelModels::downloadAndLoad(root, standard); }),
              "vocab.json: not an object");
    // Offline, the failure neither reaches the hub nor deletes files: the bad vocabulary and the
    // other auxiliary files stay in place.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(readFile(repoDir / vocabPath), "[]");
    EXPECT_TRUE(fs::exists(repoDir / addedPath));
    EXPECT_TRUE(loggedModels(
        "Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox asset is malformed: vocab.json: not "
        "an object"));
}

TEST_F(ChatterboxTindelModelsTest, AFailedFetchNamesTheFile) {
    fillCache(standard);
    fs::remove(repoDir / addedPath);
    // Removed both locally and on the hub, so the fetch gets a 404.
    hub->updateRepository(repoID, [&](fakehub::HubRepository& repo) { repo.removeFile(addedPath); });
    try {
        // Called directly on the repository folder, without going through downloadAndLoad.
        ChatterboxTindelModels::ensureAuxFiles(repoDir);
        FAIL() << "a 404 must fail";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_STREQ(
            error.what(),
            "Unexpected response (status 404) while downloading chatterbox-tindel tokenizer/added_tokens.json");
    }
    // The failed fetch leaves no file at that path.
    EXPECT_FALSE(fs::exists(repoDir / addedPath));
}

// Tiny real bundles with the models' fixed sizes. The prefill favours token 10; the decode model
// stops only when its state holds the transferred caches (key 0.5 lifts the stop logit above 10's).
void writeSynthesisBundles(const fs::path& folder) {
    fs::create_directories(folder);
    // Builds a constant tensor of the given shape and value through a "fill" op, with its
    // constants named after the output.
    auto filled = [](BundleWriter::Function& f, const std::string& name, DataType type,
                     const std::vector<std::int32_t>& shape, double value) {
        return f.op("fill",
                    {{"shape", f.constant(name + "_shape", BundleWriter::int32s(shape))},
                     {"value", f.constant(name + "_value", BundleWriter::scalar(type, value))}},
                    name);
    };
    // A zero of shape [1, 1] computed from the first input value, so the constant logits depend on it.
    auto anchored = [](BundleWriter::Function& f, const BundleWriter::Var& embeds) {
        // Slices the first element ([1, 1, 1]) of the embeddings and flattens it to [1, 1], so the
        // zero broadcasts onto the [1, 6563] logits.
        auto first = f.op("slice_by_size",
                          {{"x", embeds},
                           {"begin", f.constant("b", BundleWriter::int32s({0, 0, 0}))},
                           {"size", f.constant("s", BundleWriter::int32s({1, 1, 1}))}},
                          "anchor");
        auto flat = f.op("reshape", {{"x", first}, {"shape", f.constant("r", BundleWriter::int32s({1, 1}))}}, "flat");
        return f.op("mul", {{"x", flat}, {"y", f.constant("zero", BundleWriter::scalar(DataType::fp32, 0.0))}},
                    "anchor_zero");
    };
    {
        // Over 6563 zero logits, the prefill favours token 10 at 30.
        std::vector<double> logits(6563, 0.0);
        logits[10] = 30.0;
        BundleWriter writer;
        auto& f = writer.function();
        auto embeds = f.input("inputs_embeds", DataType::fp32, {1, 512, 768});
        f.input("input_len", DataType::int32, {1});
        auto table = f.constant("logit_table", BundleWriter::tensor(DataType::fp32, {1, 6563}, logits));
        f.output(f.op("add", {{"x", table}, {"y", anchored(f, embeds)}}, "logits"));
        // Cache outputs of 12 layers of 1179648 halves: keys all 0.5, values all −0.5. The decode
        // model sees them only if the synthesizer copies them into its state.
        f.output(filled(f, "kv_k", DataType::fp16, {12, 1179648}, 0.5));
        f.output(filled(f, "kv_v", DataType::fp16, {12, 1179648}, -0.5));
        writer.writeCompiled(folder / bundleNames[0]);
    }
    {
        std::vector<double> logits(6563, 0.0), lift(6563, 0.0);
        logits[10] = 30.0;
        // Worked: with the transferred key 0.5, the stop logit 6562 becomes 100 × 0.5 = 50, above
        // token 10's 30, so decode stops at its first step. With any key below 0.3, token 10 keeps
        // winning.
        lift[6562] = 100.0;
        BundleWriter writer;
        auto& f = writer.function();
        auto embeds = f.input("inputs_embeds", DataType::fp32, {1, 1, 768});
        f.input("cur_len", DataType::int32, {1});
        // Set to the layer-0 key state in the loop; only that state feeds the logits.
        BundleWriter::Var key0{};
        for (int l = 0; l < 12; ++l) {
            auto k = f.state("kv_k_" + std::to_string(l), DataType::fp16, {1179648});
            f.state("kv_v_" + std::to_string(l), DataType::fp16, {1179648});
            if (l == 0) key0 = k;
        }
        auto cache = f.op("read_state", {{"input", key0}}, "cache");
        auto firstKey = f.op("slice_by_size",
                             {{"x", cache},
                              {"begin", f.constant("kb", BundleWriter::int32s({0}))},
                              {"size", f.constant("ks", BundleWriter::int32s({1}))}},
                             "first_key");
        // The state is fp16 and the lift table fp32, so the key is cast before the multiply.
        auto key = f.op("cast", {{"x", firstKey}, {"dtype", BundleWriter::string("fp32")}}, "key");
        auto lifted =
            f.op("mul", {{"x", f.constant("lift", BundleWriter::tensor(DataType::fp32, {1, 6563}, lift))}, {"y", key}},
                 "lifted");
        auto table = f.constant("logit_table", BundleWriter::tensor(DataType::fp32, {1, 6563}, logits));
        auto base = f.op("add", {{"x", table}, {"y", anchored(f, embeds)}}, "base");
        f.output(f.op("add", {{"x", base}, {"y", lifted}}, "logits"));
        writer.writeCompiled(folder / bundleNames[1]);
    }
    for (const auto capacity : chatterboxTindelOutputCapacityAllCases) {
        // Each capacity's flow and vocoder take its own token bucket B and frame bucket M, and are
        // written under that capacity's bundle names.
        const auto B = static_cast<std::int64_t>(flowTokenBucket(capacity));
        const auto M = static_cast<std::int64_t>(melFrameBucket(capacity));
        const auto files = capacityBundles(capacity);
        {
            BundleWriter writer;
            auto& f = writer.function();
            f.input("tokens", DataType::int32, {1, B});
            f.input("token_len", DataType::int32, {1});
            f.input("prompt_len", DataType::int32, {1});
            f.input("prompt_feat", DataType::fp32, {1, M, 80});
            f.input("embedding", DataType::fp32, {1, 192});
            auto z = f.input("z", DataType::fp32, {1, 80, M});
            // The mel is z times zero: a zero mel of shape [1, 80, M].
            f.output(f.op("mul", {{"x", z}, {"y", f.constant("k", BundleWriter::scalar(DataType::fp32, 0.0))}}, "mel"));
            writer.writeCompiled(folder / bundleNames[files[2]]);
        }
        BundleWriter writer;
        auto& f = writer.function();
        f.input("mel", DataType::fp32, {1, 80, M});
        f.input("phase_vec", DataType::fp32, {1, 9, 1});
        f.input("noise", DataType::fp32, {1, 9, M * 480});
        // M × 480 samples of audio, all 0.25, matching the noise length.
        f.output(filled(f, "audio", DataType::fp32, {1, static_cast<std::int32_t>(M * 480)}, 0.25));
        writer.writeCompiled(folder / bundleNames[files[3]]);
    }
}

TEST_F(ChatterboxTindelModelsTest, BothCapacitiesSynthesizeThroughRealBundles) {
    // The default models root: the synthesis cache under HOME.
    const fs::path defaultRepo = directory / "home" / ".cache" / "sonaric" / "Models" / "chatterbox-tindel";
    // Bundles of both capacities in one folder, so each manager finds its own flow and vocoder
    // there.
    writeSynthesisBundles(defaultRepo);
    fs::create_directories(defaultRepo / "tables");
    fs::create_symlink(chatterboxtest::fullSizeTindelTables(), defaultRepo / tablesPath);
    writeFile(defaultRepo / voicePath, tindelVoice());
    writeFile(defaultRepo / vocabPath, vocab);
    writeFile(defaultRepo / mergesPath, merges);
    writeFile(defaultRepo / addedPath, added);

    for (const auto capacity : chatterboxTindelOutputCapacityAllCases) {
        // Each manager loads from the default folder; no hub request is expected.
        ChatterboxTindelManager manager(capacity);
        const auto audio = manager.synthesize("hi", 42);
        // Token 10, then the stop: one speech token and three silence tokens, 8 frames.
        ASSERT_EQ(audio.samples.size(), 4u * 960u) << rawValue(capacity);
        EXPECT_EQ(audio.sampleRate, 24000);
        // The vocoder output is 0.25 throughout, yet sample 479 is expected to be 0 and only the
        // end to keep 0.25.
        EXPECT_EQ(audio.samples[479], 0.0f);
        EXPECT_EQ(audio.samples.back(), 0.25f);
        EXPECT_TRUE(loggedIn("ChatterboxTindelManager",
                             "Chatterbox Tindel models ready (" + std::string(rawValue(capacity)) + " capacity)"));
    }
    // 0.16 s is 4 × 960 = 3840 samples at 24000 Hz.
    EXPECT_TRUE(loggedContainingIn("ChatterboxTindelManager", "Synthesized 0.16s (4 tokens): prefill "));
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace chatterbox_tindel_models_tests
