#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace sonaric {
namespace {

using coreml::BundleWriter;
using coreml::mil::DataType;

constexpr int layers = 6;

// The cache inputs of a 6-layer combined-layout model, passed through; every position advances by `step`.
// Returns layer 0's position input.
BundleWriter::Var cacheThrough(BundleWriter::Function& f, const BundleWriter::Var& step) {
    std::optional<BundleWriter::Var> first;
    for (int i = 0; i < layers; ++i) {
        const auto index = std::to_string(i);
        auto cache = f.input("cache" + index, DataType::fp32, {2, 1, 512, 16, 64});
        auto position = f.input("position" + index, DataType::fp32, {1});
        if (!first) first = position;
        f.output(f.op("identity", {{"x", cache}}, "new_cache_" + std::to_string(2 * i + 1) + "_kv"));
        f.output(f.op("add", {{"x", position}, {"y", step}}, "new_position_" + index));
    }
    return *first;
}

struct RealPack {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("pockettts-bundles-" + std::to_string(::getpid()));
    std::shared_ptr<coreml::MLModel> condPrefill, flowLM, flowDecoder, mimi;

    // The flow-LM logit is position - eosAt, so it first exceeds -4 at position eosAt - 3.
    explicit RealPack(double eosAt) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        {
            BundleWriter writer;
            auto& f = writer.function();
            f.input("conditioning", DataType::fp32, {1, 256, 1024});
            auto validLen = f.input("valid_len", DataType::fp32, {1});
            cacheThrough(f, validLen);
            condPrefill = coreml::MLModel::load(writer.writeCompiled(root / "cond_prefill.mlmodelc"));
        }
        {
            BundleWriter writer;
            auto& f = writer.function();
            f.input("sequence", DataType::fp32, {1, 1, 32});
            f.input("bos_emb", DataType::fp32, {32});
            auto one = f.constant("one", BundleWriter::tensor(DataType::fp32, {1}, {1.0}));
            const auto position0 = cacheThrough(f, one);
            auto hidden = f.constant(
                "hidden_value", BundleWriter::tensor(DataType::fp32, {1, 1, 1024}, std::vector<double>(1024, 0.5)));
            f.output(f.op("identity", {{"x", hidden}}, "transformer_out"));
            auto shift = f.constant("eos_at", BundleWriter::tensor(DataType::fp32, {1}, {eosAt}));
            auto logit = f.op("sub", {{"x", position0}, {"y", shift}}, "logit_flat");
            f.output(f.op("reshape", {{"x", logit}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "eos_logit"));
            flowLM = coreml::MLModel::load(writer.writeCompiled(root / "flowlm_step.mlmodelc"));
        }
        {
            BundleWriter writer;
            auto& f = writer.function();
            f.input("transformer_out", DataType::fp32, {1, 1024});
            auto noise = f.input("latent_init", DataType::fp32, {1, 32});
            auto half = f.constant("half", BundleWriter::tensor(DataType::fp32, {1}, {0.5}));
            f.output(f.op("mul", {{"x", noise}, {"y", half}}, "latent_final"));
            flowDecoder = coreml::MLModel::load(writer.writeCompiled(root / "flow_decoder_fused.mlmodelc"));
        }
        {
            BundleWriter writer;
            auto& f = writer.function();
            auto latent = f.input("latent", DataType::fp32, {1, 32});
            auto state = f.input("conv0_prev", DataType::fp32, {1, 4});
            auto zeros =
                f.constant("zeros", BundleWriter::tensor(DataType::fp32, {1, 1, 1920}, std::vector<double>(1920, 0.0)));
            auto mean =
                f.op("reduce_mean",
                     {{"x", latent}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}},
                     "latent_mean");
            f.output(f.op("add", {{"x", zeros}, {"y", mean}}, "audio"));
            auto one = f.constant("one", BundleWriter::tensor(DataType::fp32, {1}, {1.0}));
            f.output(f.op("add", {{"x", state}, {"y", one}}, "conv0_prev_next"));
            mimi = coreml::MLModel::load(writer.writeCompiled(root / "mimi_decoder.mlmodelc"));
        }
    }
    ~RealPack() { std::filesystem::remove_all(root); }
};

TEST(PocketTtsRealBundles, StreamingGeneratorRunsTinyBundlesThroughTheExecutor) {
    auto pieces = testing::allBytePieces();
    pieces.insert(pieces.begin(), {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}});
    PocketTtsConstantsBundle constants{std::vector<float>(32, 0.25f), std::vector<float>(300 * 1024, 0.0f),
                                       SentencePieceTokenizer(std::string_view(testing::sentencePieceModel(pieces))),
                                       std::nullopt};
    const std::string text = "Hi.";
    const auto prepared = PocketTtsTextChunker::prepareText(text, false, PocketTtsLanguage::english);
    const auto tokens = static_cast<double>(constants.tokenizer.encode(prepared.text).size());
    // End of speech at step 2 of each chunk: 2 frames before it, framesAfterEos from it on.
    RealPack pack(tokens + 2 + 3);

    PocketTtsStreamingGenerator::Configuration config{.constants = std::move(constants)};
    config.chunks = {{text, false}, {text, false}};
    config.condModel = pack.condPrefill;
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
    ASSERT_EQ(config.mimiKeys.stateMapping.size(), 1u);
    EXPECT_EQ(config.mimiKeys.stateMapping[0].second, "conv0_prev_next");

    auto stream = PocketTtsStreamingGenerator::start(std::make_shared<PocketTtsStreamingGenerator>(std::move(config)));
    std::vector<PocketTtsAudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));

    const std::size_t perChunk = 2 + static_cast<std::size_t>(prepared.framesAfterEos + 2);
    ASSERT_EQ(frames.size(), 2 * perChunk);
    EXPECT_EQ(frames[perChunk].chunkIndex(), 1);
    EXPECT_EQ(frames[perChunk].frameIndex(), 0);
    // Each frame's samples are the mean of its latent: half the Box-Muller noise of the seeded generator.
    SeededRNG rng(9);
    for (const auto& frame : frames) {
        const auto noise = PocketTtsGeneration::flowNoise(rng, 0.7f);
        float mean = 0.0f;
        for (const float v : noise) mean += v * 0.5f;
        mean /= 32.0f;
        EXPECT_NEAR(frame.samples().front(), mean, 1e-5f);
        EXPECT_EQ(frame.samples().size(), 1920u);
    }
}

}  // namespace
}  // namespace sonaric
