/*
 * Tests the PocketTtsGeneration steps against scripted CoreML models supplied by ScriptedPack. The
 * cases cover noise sampling, reading model outputs as floats, and the per-chunk loop: the
 * end-of-speech threshold, trailing frames, KV cache exhaustion and cancellation. They also cover
 * Mimi state loading and mapping, and the output lookup of the flow decoder and the flowlm step.
 * runLoop feeds one pack, a cache, a fresh Mimi state and an RNG seeded with 1 into generateChunk.
 * It records the step index of every emitted frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsErrorExpectations.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

namespace G = PocketTtsGeneration;
using coreml::MLMultiArrayDataType;
using coreml::testing::arrayFeature;
using coreml::testing::describe;
using pockettts_testing::ScriptedPack;

using pockettts_testing::processingMessage;

// Each of the 32 values takes two uniform draws, u1 and u2, through sqrt(-2 ln u1) * cos(2π u2).
// The tiny addend keeps the logarithm finite when u1 is 0. At temperature 1 the values are
// unscaled.
TEST(PocketTtsGeneration, NoiseIsBoxMullerFrom64DrawsEvenAtTemperatureZero) {
    SeededRNG rng(42), reference(42);
    const auto noise = G::flowNoise(rng, 1.0f);
    for (int k = 0; k < 32; ++k) {
        const float u1 = reference.nextUnitFloat();
        const float u2 = reference.nextUnitFloat();
        const float expected = std::sqrt(-2.0f * std::log(u1 + 1.4e-45f)) * std::cos(6.283185f * u2);
        EXPECT_EQ(noise[k], expected) << k;
    }
    // Matching states prove exactly 64 draws were taken.
    EXPECT_EQ(rng.state(), reference.state());

    SeededRNG cold(7), counted(7);
    // At temperature 0 every value is zero, yet the same 64 draws are still consumed, so later
    // draws from the stream are unchanged.
    for (const float value : G::flowNoise(cold, 0.0f)) EXPECT_EQ(value, 0.0f);
    for (int i = 0; i < 64; ++i) counted.nextUnitFloat();
    EXPECT_EQ(cold.state(), counted.state());
}

TEST(PocketTtsGeneration, ReadFloatsAcceptsOnlyFloatArraysWithEnoughValues) {
    // readFloats returns the first n values, converting half floats. n = 0 gives an empty vector,
    // while an n beyond the array's count, or a non-float array, throws.
    EXPECT_EQ(G::readFloats(*coreml::testing::halfArray({3}, {1.0f, 0.5f, -2.0f}), 2),
              (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(G::readFloats(*coreml::testing::floatArray({2}, {3.0f, 4.0f}), 0), std::vector<float>{});
    EXPECT_THROW(G::readFloats(*coreml::testing::floatArray({2}, {3.0f, 4.0f}), 3), PocketTTSError);
    EXPECT_THROW(G::readFloats(*coreml::testing::int32Array({2}, {3, 4}), 1), PocketTTSError);
}

// Holds the step of each emitted frame and what generateChunk reported.
struct LoopRun {
    std::vector<std::int64_t> steps;
    G::ChunkOutcome outcome;
};

// The Mimi state is loaded from a path with no files, so it comes from the pack's shapes alone.
// flowSteps is reset so each run counts from zero.
LoopRun runLoop(ScriptedPack& pack, PocketTtsKVCacheState& cache, std::int64_t budget, std::int64_t framesAfterEos,
                std::function<bool()> cancelled = {}) {
    LoopRun run;
    pack.flowSteps = 0;
    PocketTtsMimiState mimi = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
    SeededRNG rng(1);
    G::ChunkHooks hooks;
    hooks.isCancelled = std::move(cancelled);
    // Every decoded frame must hold 1920 samples.
    hooks.onFrame = [&](std::vector<float> frame, std::int64_t step) {
        EXPECT_EQ(frame.size(), 1920u);
        run.steps.push_back(step);
    };
    run.outcome = G::generateChunk(pack.frameModels(), cache, mimi, rng, budget, framesAfterEos, hooks);
    return run;
}

// A logit of exactly -4 or NaN never ends speech, so the run uses its whole budget. At -3.99, the
// end is seen at step 0. Five frames (0 to 4) follow, and the loop runs six steps.
TEST(PocketTtsGeneration, EndOfSpeechNeedsALogitStrictlyAboveMinusFour) {
    ScriptedPack pack(1, false);
    pack.logits = [](std::int64_t) { return -4.0f; };
    auto cache = PocketTtsKVCacheState::empty(1, false);
    auto run = runLoop(pack, cache, 6, 3);
    EXPECT_EQ(run.steps.size(), 6u);
    EXPECT_FALSE(run.outcome.eosStep.has_value());

    pack.logits = [](std::int64_t) { return std::numeric_limits<float>::quiet_NaN(); };
    cache = PocketTtsKVCacheState::empty(1, false);
    EXPECT_FALSE(runLoop(pack, cache, 4, 3).outcome.eosStep.has_value());

    pack.logits = [](std::int64_t) { return -3.99f; };
    cache = PocketTtsKVCacheState::empty(1, false);
    run = runLoop(pack, cache, 100, 5);
    EXPECT_EQ(run.steps, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(run.outcome.eosStep, 0);
    // The ending step still took its cache position.
    EXPECT_EQ(run.outcome.stepsRun, 6);
    EXPECT_EQ(cache.currentPosition(), 6);
}

// The end is seen at step 10, and with 3 trailing frames the last ones are 10, 11 and 12, 13
// frames in all. The loop runs one step more than it emits frames, 14.
TEST(PocketTtsGeneration, FramesAfterEosCountsFromTheDetectingStep) {
    ScriptedPack pack(1, true);
    pack.logits = [](std::int64_t step) { return step >= 10 ? 0.0f : -9.0f; };
    auto cache = PocketTtsKVCacheState::empty(1, true);
    const auto run = runLoop(pack, cache, 100, 3);
    ASSERT_EQ(run.steps.size(), 13u);
    EXPECT_EQ(std::vector<std::int64_t>(run.steps.end() - 3, run.steps.end()), (std::vector<std::int64_t>{10, 11, 12}));
    EXPECT_EQ(run.outcome.stepsRun, 14);
}

// With the pack built with false, the first sequence value is NaN and the BOS embedding (0.25)
// goes in as a separate input. With true, the sequence itself starts with 0.25 and no BOS input is
// fed.
TEST(PocketTtsGeneration, SequencesAndNoiseReachTheModels) {
    ScriptedPack combined(1, false);
    auto cache = PocketTtsKVCacheState::empty(1, false);
    runLoop(combined, cache, 2, 3);
    ASSERT_EQ(combined.sequences->size(), 2u);
    EXPECT_TRUE(std::isnan((*combined.sequences)[0]));
    EXPECT_EQ(combined.bosFed->front(), 0.25f);
    // The flow decoder echoes its noise as the latent, which comes back as the next sequence.
    EXPECT_EQ((*combined.sequences)[1], (*combined.noiseFirst)[0]);

    ScriptedPack split(1, true);
    auto splitCache = PocketTtsKVCacheState::empty(1, true);
    runLoop(split, splitCache, 1, 3);
    EXPECT_EQ((*split.sequences)[0], 0.25f);
    EXPECT_TRUE(split.bosFed->empty());
}

// A voice ending at position 472 in a 512-position cache leaves room for 40 steps. Logits of -10
// never end speech, so the room runs out and the message names both numbers.
TEST(PocketTtsGeneration, ExhaustingTheCacheFailsUnlessTheEndFitted) {
    ScriptedPack pack(1, false);
    pack.logits = [](std::int64_t) { return -10.0f; };
    const auto voice = pockettts_testing::snapshotAt(1, 472);
    auto cache = PocketTtsKVCacheState::fromVoiceSnapshot(voice, 1, false);
    EXPECT_EQ(processingMessage([&] { runLoop(pack, cache, 100, 3); }),
              "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
              "position 472, capacity 512");

    // End detected at step 38: 38 + 3 > 40, the tail did not fit.
    pack.logits = [](std::int64_t step) { return step >= 38 ? 1.0f : -10.0f; };
    cache = PocketTtsKVCacheState::fromVoiceSnapshot(voice, 1, false);
    EXPECT_THROW(runLoop(pack, cache, 100, 3), PocketTTSError);
    // A text budget below the cache's room is not exhaustion.
    pack.logits = [](std::int64_t) { return -10.0f; };
    cache = PocketTtsKVCacheState::fromVoiceSnapshot(voice, 1, false);
    // A budget of 39 stops before the 40 free positions are used, so 39 frames are produced
    // without error.
    EXPECT_EQ(runLoop(pack, cache, 39, 3).steps.size(), 39u);
}

// The hook answers true on its third call, after two frames have been produced. The chunk then
// returns with cancelled set instead of throwing.
TEST(PocketTtsGeneration, CancellationEndsTheChunkQuietly) {
    ScriptedPack pack(1, false);
    auto cache = PocketTtsKVCacheState::empty(1, false);
    int asked = 0;
    const auto run = runLoop(pack, cache, 500, 3, [&] { return ++asked > 2; });
    EXPECT_EQ(run.steps.size(), 2u);
    EXPECT_TRUE(run.outcome.cancelled);
}

// The folder is unique to this process and is removed right after loading, before the checks. A
// file with exactly the shape's count is read. A short file and a directory both give zeros, and a
// shape containing 0 gives an empty tensor.
TEST(PocketTtsGeneration, MimiInitialStateFilesOfExactSizeOnly) {
    const auto root = std::filesystem::temp_directory_path() / ("pockettts-mimi-" + std::to_string(::getpid()));
    const auto folder = root / "constants_bin" / "mimi_init_state";
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, std::vector<float> values) {
        std::ofstream(folder / (name + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    };
    write("conv0_prev", {1, 2, 3, 4});
    write("conv0_first", {1, 2, 3});                                  // one float short
    std::filesystem::create_directories(folder / "attn0_cache.bin");  // not a regular file
    const auto state = PocketTtsMimiState::loadInitial(
        root, {{"conv0_prev", {1, 4}}, {"conv0_first", {1, 4}}, {"attn0_cache", {2}}, {"empty", {0, 3}}});
    std::filesystem::remove_all(root);
    EXPECT_EQ(coreml::testing::values(*state.tensors.at("conv0_prev")), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(coreml::testing::values(*state.tensors.at("conv0_first")), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(coreml::testing::values(*state.tensors.at("attn0_cache")), (std::vector<float>{0, 0}));
    EXPECT_EQ(state.tensors.at("empty")->count(), 0);
}

// Only tensors named in stateMapping are fed and replaced. conv0_prev reads 2 after two decodes,
// while extra_state, which is not in the mapping, stays 0.
TEST(PocketTtsGeneration, MimiStateIsFedAndReplacedOnlyThroughTheMapping) {
    ScriptedPack pack(1, false);
    auto mimi = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
    ASSERT_TRUE(mimi.tensors.contains("extra_state"));  // has a tensor, never fed
    const std::vector<float> latent(32, 0.0f);
    G::decodeMimiFrame(latent, mimi, *pack.mimi, pack.mimiKeys);
    G::decodeMimiFrame(latent, mimi, *pack.mimi, pack.mimiKeys);
    EXPECT_EQ(mimi.tensors.at("conv0_prev")->get(0).floatValue(), 2.0f);
    EXPECT_EQ(mimi.tensors.at("extra_state")->get(0).floatValue(), 0.0f);

    // A mapped state tensor missing from the state, or a mapped output the model does not produce,
    // is reported by name.
    mimi.tensors.erase("conv0_prev");
    EXPECT_EQ(processingMessage([&] { G::decodeMimiFrame(latent, mimi, *pack.mimi, pack.mimiKeys); }),
              "Mimi state missing tensor 'conv0_prev'");
    auto renamed = pack.mimiKeys;
    renamed.stateMapping[0].second = "nowhere";
    mimi = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
    EXPECT_EQ(processingMessage([&] { G::decodeMimiFrame(latent, mimi, *pack.mimi, renamed); }),
              "Missing Mimi state output: nowhere (for conv0_prev)");
}

// The decoder's only output is named "x" rather than a known latent name, yet it is still used and
// converted from half floats.
TEST(PocketTtsGeneration, FlowDecoderFallsBackToItsOnlyOutput) {
    auto decoder = coreml::testing::makeScriptedModel(
        describe({arrayFeature("transformer_out", MLMultiArrayDataType::Float32, {1, 1024}),
                  arrayFeature("latent_init", MLMultiArrayDataType::Float32, {1, 32})},
                 {arrayFeature("x", MLMultiArrayDataType::Float16, {1, 32})}),
        [](const coreml::testing::ScriptInputs&, coreml::MLState*) {
            return coreml::testing::ScriptOutputs{
                {"x", coreml::testing::halfArray({1, 32}, std::vector<float>(32, 1.5f))}};
        });
    SeededRNG rng(3);
    const auto latent = G::runFlowDecoder(*coreml::testing::halfArray({1, 1, 1024}, std::vector<float>(1024, 0.0f)),
                                          *decoder, rng, 0.7f);
    EXPECT_EQ(latent, std::vector<float>(32, 1.5f));
    // A transformer state too short for the decoder is refused before the prediction.
    EXPECT_THROW(
        G::runFlowDecoder(*coreml::testing::floatArray({1, 1, 8}, std::vector<float>(8, 0.0f)), *decoder, rng, 0.7f),
        PocketTTSError);
}

// Clearing the EOS key is reported as incomplete keys. Naming an output the model lacks is
// reported per output, transformer first.
TEST(PocketTtsGeneration, FlowLMStepNeedsItsOutputs) {
    ScriptedPack pack(1, false);
    auto cache = PocketTtsKVCacheState::empty(1, false);
    auto keys = pack.flowKeys;
    keys.eosLogit.reset();
    const auto seq = coreml::testing::floatArray({1, 1, 32}, std::vector<float>(32, 0.0f));
    const auto bos = coreml::testing::floatArray({32}, std::vector<float>(32, 0.0f));
    EXPECT_EQ(processingMessage([&] { G::runFlowLMStep(seq, bos, cache, *pack.flowLM, keys); }),
              "flowlm_step layer keys missing transformer/eos outputs");
    keys = pack.flowKeys;
    keys.transformerOut = "absent";
    EXPECT_EQ(processingMessage([&] { G::runFlowLMStep(seq, bos, cache, *pack.flowLM, keys); }),
              "Missing flowlm_step transformer output");
    keys = pack.flowKeys;
    keys.eosLogit = "absent";
    EXPECT_EQ(processingMessage([&] { G::runFlowLMStep(seq, bos, cache, *pack.flowLM, keys); }),
              "Missing flowlm_step EOS logit");
}

}  // namespace
}  // namespace sonaric
