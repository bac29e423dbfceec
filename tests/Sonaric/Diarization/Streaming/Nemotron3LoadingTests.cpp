/*
 * Loads the Nemotron 3 diarization models from a local folder and from a fake model hub, then runs
 * each loaded set through two streaming steps to show that it actually works. Nemotron3LoadingTest
 * gives each test a fresh local folder and a loadError helper that turns a refused load into its
 * message. Nemotron3HubTest adds a cache folder and a fake repository that holds both graph
 * bundles and the two weight files. The local tests write tiny bundles with the support helpers
 * and check the loader's file checks in the order it makes them. The hub tests check which files
 * get fetched and how the release marker decides whether a cached folder survives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Models.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Sonaric/Diarization/Streaming/Nemotron3TestSupport.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

using namespace nemotron3test;

// Builds the tiny config both suites use: chunk 3, right context 1, FIFO 4, cache 16. An empty
// file name picks the bundle name that matches the graph kind, so monolithic and split bundles can
// sit in one folder.
Nemotron3Config tinyLoadingConfig(bool split, std::string file = "") {
    if (file.empty()) file = split ? "Nemotron3Diarizer_tiny_split.mlmodelc" : "Nemotron3Diarizer_fast.mlmodelc";
    return Nemotron3Config(3, 0, 1, 4, 16, 2, file, split);
}

// Every call of the runner and the update on a loaded set, two chunks.
void runTwoChunks(Nemotron3Models& models, const Nemotron3Config& config) {
    // A fresh state for each call: the cache and FIFO start empty, so the first step packs no
    // history.
    Nemotron3StreamingState state(config);
    const Nemotron3StateUpdater updater(config, models.silenceEmbedding());
    std::vector<float> chunk(config.chunkMelFrames() * config.melFeatures, 0.0f);
    // Mel values repeat i % 7 / 7, which runs from 0 to 6/7, so copied positions can be told
    // apart.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = float(i % 7) / 7.0f;
    for (int step = 0; step < 2; ++step) {
        // Split configs go through runSplit and monolithic ones through run. Both return the same
        // output layout, so the checks below serve both.
        const auto out = config.splitGraph ? models.runSplit(chunk, config.chunkMelFrames(), state, config)
                                           : models.run(chunk, config.chunkMelFrames(), state, config);
        ASSERT_EQ(out.predictions.size(), std::size_t(config.packedFrames() * ns));
        ASSERT_EQ(out.highResPredictions.size(), std::size_t(config.packedFrames() * U * ns));
        // Chunk 3 plus right context 1 encoder frames give 4 chunk rows.
        EXPECT_EQ(out.chunkLength, 4);
        // The chunk rows' embeddings are the first 512 values of their stacked mel frames.
        EXPECT_NEAR(out.chunkEmbeddings[D + 3], chunk[1024 + 3], 1e-5);
        // The tiny monolithic graph does not pack: its chunk rows follow the whole cache and FIFO.
        const std::int64_t packedStart = state.spkcacheLength + state.fifoLength;
        // For split graphs the chunk rows sit right after the valid cache and FIFO rows, at row 0
        // on the first step. For the tiny monolithic graph they sit at the fixed offset
        // spkcacheLen + fifoLen = 16 + 4 = 20.
        const std::int64_t chunkRow = config.splitGraph ? packedStart : config.spkcacheLen + config.fifoLen;
        const float row = out.predictions[chunkRow * ns + 2];
        EXPECT_GT(row, 0.5f);
        // Sub-frame 7 of the chunk row's high-resolution output must equal its frame-level
        // prediction to within 1e-6.
        EXPECT_NEAR(out.highResPredictions[(chunkRow * U + 7) * ns + 2], row, 1e-6);
        // packedStart was read before update changes the state, so it still points at this step's
        // first chunk row.
        const auto result =
            updater.update(state, out.chunkEmbeddings, out.chunkLength, out.predictions, out.highResPredictions, 0, 1);
        // Only the 3 chunk frames are emitted, with U outputs each; the right-context frame is not
        // emitted.
        EXPECT_EQ(result.frameCount, 3 * U);
        // update reads its first row at packedStart, the cache length plus the FIFO length, for
        // both graph kinds.
        EXPECT_EQ(result.probabilities[2], out.highResPredictions[packedStart * U * ns + 2]);
    }
    // After two steps with fifoLen 4, the FIFO ends full and 2 rows have reached the cache.
    EXPECT_EQ(state.fifoLength, 4);
    EXPECT_EQ(state.spkcacheLength, 2);
}

// Each test gets a logger that does not mirror to the console and an empty local folder under the
// repository fixture's directory.
class Nemotron3LoadingTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        AppLogger::setMirrorsToConsole(false);
        local = directory / "local";
        fs::create_directories(local);
    }

    void writeLocal(const Nemotron3Config& config) { writeTinyFolder(config, local); }

    // Returns the message of the Nemotron3Error that a load throws and checks that its case is
    // modelLoadFailed. It returns "no error" when the load succeeds, and lets any other exception
    // type escape so the test fails.
    std::string loadError(const Nemotron3Config& config) {
        try {
            Nemotron3Models::load(config, local, coreml::MLComputeUnits::cpuOnly);
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.errorCase(), Nemotron3Error::Case::modelLoadFailed);
            return error.what();
        }
        return "no error";
    }

    fs::path local;
};

TEST_F(Nemotron3LoadingTest, MonolithicAndSplitBundlesLoadFromAFolderAndRunThroughTheExecutor) {
    // Both graph kinds are written into the same folder in turn; only the split load must yield a
    // pre-encode projection.
    for (bool split : {false, true}) {
        const auto config = tinyLoadingConfig(split);
        writeLocal(config);
        auto models = Nemotron3Models::load(config, local, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.silenceEmbedding(), silenceValues());
        EXPECT_EQ(models.preEncodeProjection().has_value(), split);
        EXPECT_GE(models.compilationDuration(), 0.0);
        runTwoChunks(models, config);
    }
}

// A folder that holds only an .mlpackage is compiled at load time, and the compiled .mlmodelc is
// not written back into the folder.
TEST_F(Nemotron3LoadingTest, APackageIsCompiledAndNotKept) {
    const auto config = tinyLoadingConfig(false);
    writeTiny(config, local / "Nemotron3Diarizer_fast.mlpackage", true);
    writeBytes(local / "learnable_sil_emb.bin", floatBytes(silenceValues()));
    auto models = Nemotron3Models::load(config, local, coreml::MLComputeUnits::cpuOnly);
    runTwoChunks(models, config);
    EXPECT_FALSE(fs::exists(local / config.modelFileName));
}

// Each step supplies the file the previous error named, so every message is reached in the
// loader's check order: bundle, then silence embedding, then projection.
TEST_F(Nemotron3LoadingTest, MissingOrMisshapenFilesAreRefusedWithTheirMessages) {
    const auto config = tinyLoadingConfig(true);
    EXPECT_EQ(loadError(config), "Failed to load Nemotron 3 diarization model: Neither " + config.modelFileName +
                                     " nor its .mlpackage found at " + local.string());
    writeTiny(config, local / config.modelFileName);
    EXPECT_EQ(loadError(config),
              "Failed to load Nemotron 3 diarization model: Missing learnable_sil_emb.bin in " + local.string());
    // 2044 bytes are 511 whole floats (2044 / 4), one short of 512.
    writeBytes(local / "learnable_sil_emb.bin", std::string(2044, '\0'));
    EXPECT_EQ(loadError(config),
              "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, expected 512");
    writeBytes(local / "learnable_sil_emb.bin", floatBytes(silenceValues()) + "xy");  // 2050 bytes: accepted
    // The two trailing bytes do not make up a float: 2050 / 4 leaves 512 whole floats, so the
    // silence check passes and the split-only projection check is reached.
    const std::string projectionFailure =
        "Failed to load Nemotron 3 diarization model: Split-graph mode requires pre_encode_proj_t.bin ([1024,512] "
        "fp32) in " +
        local.string();
    EXPECT_EQ(loadError(config), projectionFailure);
    writeBytes(local / "pre_encode_proj_t.bin", projectionBytes().substr(4));  // 2,097,148 bytes
    // A [1024,512] fp32 matrix needs 1024 * 512 * 4 = 2,097,152 bytes; a file four bytes short is
    // refused with the same message.
    EXPECT_EQ(loadError(config), projectionFailure);
    fs::remove(local / "pre_encode_proj_t.bin");
    fs::create_directory(local / "pre_encode_proj_t.bin");  // not a file
    // A directory with the right name is refused just like a missing file.
    EXPECT_EQ(loadError(config), projectionFailure);
    fs::remove(local / "pre_encode_proj_t.bin");
    writeBytes(local / "pre_encode_proj_t.bin", projectionBytes());
    // With the full projection in place, the split load succeeds.
    auto models = Nemotron3Models::load(config, local, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.silenceEmbedding(), silenceValues());
}

// Points the hub cache at its own folder; repositoryFolder is where this repository's files land
// inside it.
class Nemotron3HubTest : public Nemotron3LoadingTest {
protected:
    void SetUp() override {
        Nemotron3LoadingTest::SetUp();
        cache = directory / "cache";
        repositoryFolder = cache / "nemotron-3-diarization";
    }

    // Writes a tiny bundle to a staging folder, then adds each regular file to the fake repository
    // under the config's hub subdirectory and bundle name. Relative paths are kept, with forward
    // slashes.
    void publish(fakehub::HubRepository& repo, const Nemotron3Config& config) {
        const fs::path bundle = writeTiny(config, directory / "staging" / config.modelFileName);
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            repo.addFile(config.hubSubdirectory() + "/" + config.modelFileName + "/" +
                             entry.path().lexically_relative(bundle).generic_string(),
                         std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }

    // A repository offering both graph bundles, both weight files and a README, so tests can check
    // which of them a load fetches.
    fakehub::HubRepository repository() {
        fakehub::HubRepository repo("Kestrow/nemotron-3-diarization-coreml");
        publish(repo, tinyLoadingConfig(false));
        publish(repo, tinyLoadingConfig(true));
        repo.addFile("learnable_sil_emb.bin", floatBytes(silenceValues()));
        repo.addFile("pre_encode_proj_t.bin", projectionBytes());
        repo.addFile("README.md", "# not needed", false);
        return repo;
    }

    // Reads the release marker that sits in the repository folder after a hub load.
    std::string marker() {
        std::ifstream in(repositoryFolder / ".sonaric-nemotron3-weights");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path cache, repositoryFolder;
};

// The monolithic load fetches only its bundle and the silence embedding. The later split load adds
// the projection and keeps the monolithic bundle. With every file cached, a third load succeeds in
// offline mode.
TEST_F(Nemotron3HubTest, MonolithicThenSplitInOneCacheFetchOnlyWhatIsMissing) {
    hub->addRepository(repository());
    auto mono = Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(false), cache, coreml::MLComputeUnits::cpuOnly);
    runTwoChunks(mono, tinyLoadingConfig(false));
    // The monolithic bundle lands under its hub subdirectory, monolithic/v2.
    EXPECT_TRUE(fs::exists(repositoryFolder / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(repositoryFolder / "learnable_sil_emb.bin"));
    // Files the monolithic graph does not use stay on the hub.
    EXPECT_FALSE(fs::exists(repositoryFolder / "pre_encode_proj_t.bin"));
    EXPECT_FALSE(fs::exists(repositoryFolder / "README.md"));
    EXPECT_FALSE(fs::exists(repositoryFolder / "split"));
    // The marker is written with one trailing newline.
    EXPECT_EQ(marker(), "ga-2026-09-23\n");

    auto split = Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(true), cache, coreml::MLComputeUnits::cpuOnly);
    runTwoChunks(split, tinyLoadingConfig(true));
    EXPECT_TRUE(fs::exists(repositoryFolder / "pre_encode_proj_t.bin"));
    EXPECT_TRUE(fs::exists(repositoryFolder / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc"));

    // Everything is present now: a third load works without the hub.
    ModelHub::setOfflineMode(true);
    auto again = Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(false), cache, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(again.silenceEmbedding(), silenceValues());
}

TEST_F(Nemotron3HubTest, MarkersDecideWhetherTheCacheIsKept) {
    hub->addRepository(repository());
    // A current marker with trailing white space keeps a cache (a stray file survives).
    fs::create_directories(repositoryFolder);
    writeBytes(repositoryFolder / ".sonaric-nemotron3-weights", "ga-2026-09-23   \n\n\n");
    writeBytes(repositoryFolder / "stray.txt", "kept");
    // The marker still matches once its trailing spaces and newlines are trimmed, so the folder is
    // kept.
    Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(false), cache, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(repositoryFolder / "stray.txt"));

    // Another release, or no marker, wipes the folder.
    writeBytes(repositoryFolder / ".sonaric-nemotron3-weights", "ga-2025-01-01\n");
    // A marker naming a different release makes the loader clear the folder before fetching.
    Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(false), cache, coreml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(fs::exists(repositoryFolder / "stray.txt"));
    writeBytes(repositoryFolder / "stray.txt", "gone");
    fs::remove(repositoryFolder / ".sonaric-nemotron3-weights");
    // Clearing the log first means the message found below comes from the missing-marker load.
    log->clear();
    Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(false), cache, coreml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(fs::exists(repositoryFolder / "stray.txt"));
    bool logged = false;
    for (const auto& record : log->records())
        logged |=
            record.message == "Cached Nemotron 3 models are from an earlier release; replacing with ga-2026-09-23.";
    EXPECT_TRUE(logged);
    // After each replacement the current marker is written back.
    EXPECT_EQ(marker(), "ga-2026-09-23\n");
}

// With nothing cached and the hub offline, the load has nothing to fall back on and throws.
TEST_F(Nemotron3HubTest, AnOfflineHubFailsAndLeavesNoModel) {
    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(
        Nemotron3Models::loadFromHuggingFace(tinyLoadingConfig(false), cache, coreml::MLComputeUnits::cpuOnly));
}

}  // namespace
}  // namespace sonaric
