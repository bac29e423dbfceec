/*
 * Runs the streaming generator end to end over tiny CoreML bundles written to a per-process
 * temporary directory. It checks the frame count per chunk, the chunk and frame indices at the
 * chunk boundary, and that each frame's samples follow the noise from a generator with the same
 * seed.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsTinyPack.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace sonaric {
namespace {

namespace tinypack = pockettts_testing::tinypack;
// Layer count of the tiny pack, used for layer-key discovery on both cond and flow-LM models.
constexpr int layers = tinypack::layers;

// Writes and loads the four tiny bundles. The root includes the process id so concurrent test
// processes use separate directories, and the root is cleared both before writing and in the
// destructor.
struct RealPack {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("pockettts-bundles-" + std::to_string(::getpid()));
    std::shared_ptr<coreml::MLModel> condPrefill, flowLM, flowDecoder, mimi;

    // The flow-LM logit is position - eosAt, so it first exceeds -4 at position eosAt - 3.
    explicit RealPack(double eosAt) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        condPrefill = coreml::MLModel::load(tinypack::writeCondPrefill(root / "cond_prefill.mlmodelc"));
        flowLM = coreml::MLModel::load(tinypack::writeFlowLMStep(root / "flowlm_step.mlmodelc", eosAt));
        flowDecoder = coreml::MLModel::load(tinypack::writeFlowDecoder(root / "flow_decoder_fused.mlmodelc"));
        mimi = coreml::MLModel::load(tinypack::writeMimiDecoder(root / "mimi_decoder.mlmodelc"));
    }
    ~RealPack() { std::filesystem::remove_all(root); }
};

TEST(PocketTtsRealBundles, StreamingGeneratorRunsTinyBundlesThroughTheExecutor) {
    PocketTtsConstantsBundle constants{std::vector<float>(32, 0.25f), std::vector<float>(300 * 1024, 0.0f),
                                       SentencePieceTokenizer(std::string_view(tinypack::tokenizerModel())),
                                       std::nullopt};
    const std::string text = "Hi.";
    const auto prepared = PocketTtsTextChunker::prepareText(text, false, PocketTtsLanguage::english);
    // The token count of the prepared text sets where end of speech falls.
    const auto tokens = static_cast<double>(constants.tokenizer.encode(prepared.text).size());
    // End of speech at step 2 of each chunk: 2 frames before it, framesAfterEos from it on.
    RealPack pack(tokens + 2 + 3);

    PocketTtsStreamingGenerator::Configuration config{
        .constants = std::make_shared<const PocketTtsConstantsBundle>(std::move(constants))};
    // Two identical chunks, so the second chunk's frames begin at index perChunk.
    config.chunks = {{text, false}, {text, false}};
    config.condModel = pack.condPrefill;
    // The cond-prefill bundle serves as both the cond and the prefill model.
    config.condPrefillModel = pack.condPrefill;
    config.useCondPrefill = true;
    config.stepModel = pack.flowLM;
    config.flowModel = pack.flowDecoder;
    config.mimiModel = pack.mimi;
    config.condLayerKeys = PocketTtsLayerKeys::discover(*pack.condPrefill, layers, false, "cond_prefill");
    config.condPrefillLayerKeys = config.condLayerKeys;
    config.flowlmLayerKeys = PocketTtsLayerKeys::discover(*pack.flowLM, layers, true, "flowlm_step");
    config.mimiKeys = PocketTtsMimiKeys::discover(*pack.mimi);
    config.mimiState = PocketTtsMimiState::loadInitial(pack.root, config.mimiKeys.stateShapes);
    config.seed = 9;
    // The tiny Mimi decoder exposes exactly one state pair.
    ASSERT_EQ(config.mimiKeys.stateMapping.size(), 1u);
    EXPECT_EQ(config.mimiKeys.stateMapping[0].second, "conv0_prev_next");

    auto stream = PocketTtsStreamingGenerator::start(std::make_shared<PocketTtsStreamingGenerator>(std::move(config)));
    std::vector<PocketTtsAudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));

    const std::size_t perChunk = 2 + static_cast<std::size_t>(prepared.framesAfterEos + 2);
    // Two chunks of perChunk frames each.
    ASSERT_EQ(frames.size(), 2 * perChunk);
    EXPECT_EQ(frames[perChunk].chunkIndex(), 1);
    EXPECT_EQ(frames[perChunk].frameIndex(), 0);
    // Each frame's samples are the mean of its latent: half the Box-Muller noise of the seeded generator.
    SeededRNG rng(9);
    for (const auto& frame : frames) {
        const auto noise = PocketTtsGeneration::flowNoise(rng, 0.7f);
        float mean = 0.0f;
        for (const float v : noise) mean += v * 0.5f;
        // Mean over the 32 latent values, each halved.
        mean /= 32.0f;
        EXPECT_NEAR(frame.samples().front(), mean, 1e-5f);
        // 1920 samples per frame.
        EXPECT_EQ(frame.samples().size(), 1920u);
    }
}

}  // namespace
}  // namespace sonaric
