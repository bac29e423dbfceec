#pragma once
// A scripted PocketTTS pack for the generation tests and benchmark: a flow-LM step model (combined or
// split KV layout) whose end-of-speech logit is a function of the step, a flow decoder that echoes its
// noise as the latent, and a Mimi decoder with one mapped state ("conv0_prev", counting frames) and one
// unmapped one ("extra_state"); and a flow step held until generation is cancelled.

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "tests/Platform/Concurrency/Support.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric::pockettts_testing {

// Constants for scripted packs: BOS 0.25, 300 zero embedding rows, byte pieces with the three specials
// and the words "Hello", "world", "one" and "two".
inline PocketTtsConstantsBundle scriptedConstants() {
    auto pieces = testing::allBytePieces();
    pieces.insert(pieces.begin(), {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}});
    for (const char* word : {"\xE2\x96\x81Hello", "\xE2\x96\x81world", "\xE2\x96\x81one", "\xE2\x96\x81two"})
        pieces.push_back({word, -1.0f});
    return PocketTtsConstantsBundle{std::vector<float>(32, 0.25f), std::vector<float>(300 * 1024, 0.0f),
                                    SentencePieceTokenizer(std::string_view(testing::sentencePieceModel(pieces))),
                                    std::nullopt};
}

inline PocketTtsVoiceCacheSnapshot snapshotAt(int layers, std::int64_t position) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = position;
    for (int i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.assign(static_cast<std::size_t>(position * 2048), 0.125f);
        layer.offset = position;
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

struct ScriptedPack {
    using F = coreml::MLMultiArrayDataType;

    std::function<float(std::int64_t step)> logits = [](std::int64_t) { return -10.0f; };
    std::shared_ptr<std::vector<float>> sequences = std::make_shared<std::vector<float>>();
    std::shared_ptr<std::vector<float>> bosFed = std::make_shared<std::vector<float>>();
    std::shared_ptr<std::vector<float>> noiseFirst = std::make_shared<std::vector<float>>();
    // Flow-LM steps run since the last reset, the index `logits` is asked with.
    std::atomic<std::int64_t> flowSteps = 0;
    // cond_step predictions so far (one per conditioned row).
    std::shared_ptr<std::atomic<std::int64_t>> condSteps = std::make_shared<std::atomic<std::int64_t>>(0);
    // Called at the start of every flow-LM prediction with the step index `logits` is asked with.
    std::function<void(std::int64_t step)> onFlowStep;
    std::shared_ptr<coreml::MLModel> condStep, flowLM, flowDecoder, mimi;
    PocketTtsLayerKeys condKeys, flowKeys;
    PocketTtsMimiKeys mimiKeys;
    std::vector<float> bosEmbedding = std::vector<float>(32, 0.25f);
    // Records what reached the models; a benchmark turns it off.
    bool record = true;

    ScriptedPack(int layers, bool split) {
        using coreml::testing::arrayFeature;
        std::vector<coreml::MLFeatureDescription> inputs = {arrayFeature("sequence", F::Float32, {1, 1, 32})};
        std::vector<coreml::MLFeatureDescription> outputs;
        if (!split) inputs.push_back(arrayFeature("bos_emb", F::Float32, {32}));
        for (int i = 0; i < layers; ++i) {
            const auto index = std::to_string(i);
            if (split) {
                inputs.push_back(arrayFeature("k_cache" + index, F::Float32, {1, 512, 16, 64}));
                inputs.push_back(arrayFeature("v_cache" + index, F::Float32, {1, 512, 16, 64}));
                outputs.push_back(arrayFeature("new_k_cache" + index, F::Float32, {1, 512, 16, 64}));
                outputs.push_back(arrayFeature("new_v_cache" + index, F::Float32, {1, 512, 16, 64}));
                outputs.push_back(arrayFeature("new_position" + index, F::Float32, {1}));
            } else {
                inputs.push_back(arrayFeature("cache" + index, F::Float32, {2, 1, 512, 16, 64}));
                outputs.push_back(
                    arrayFeature("new_cache_" + std::to_string(2 * i + 1) + "_kv", F::Float32, {2, 1, 512, 16, 64}));
                outputs.push_back(arrayFeature("new_position_" + index, F::Float32, {1}));
            }
            inputs.push_back(arrayFeature("position" + index, F::Float32, {1}));
        }
        makeConditioning(inputs, outputs, layers, split);
        outputs.push_back(arrayFeature(split ? "transformer_out" : "hidden", F::Float32, {1, 1, 1024}));
        outputs.push_back(arrayFeature(split ? "is_eos" : "eos", F::Float32, {1, 1, 1}));

        auto transformer = coreml::testing::floatArray({1, 1, 1024}, std::vector<float>(1024, 0.5f));
        flowLM = coreml::testing::makeScriptedModel(
            coreml::testing::describe(inputs, outputs),
            [this, layers, split, transformer](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                const float position = in.multiArray("position0")->get(0).floatValue();
                if (onFlowStep) onFlowStep(flowSteps);
                if (record) {
                    sequences->push_back(in.multiArray("sequence")->get(0).floatValue());
                    if (const auto bos = in.multiArray("bos_emb")) bosFed->push_back(bos->get(0).floatValue());
                }
                coreml::testing::ScriptOutputs out;
                for (int i = 0; i < layers; ++i) {
                    const auto index = std::to_string(i);
                    if (split) {
                        out["new_k_cache" + index] = in.multiArray("k_cache" + index);
                        out["new_v_cache" + index] = in.multiArray("v_cache" + index);
                        out["new_position" + index] = coreml::testing::floatArray({1}, {position + 1.0f});
                    } else {
                        out["new_cache_" + std::to_string(2 * i + 1) + "_kv"] = in.multiArray("cache" + index);
                        out["new_position_" + index] = coreml::testing::floatArray({1}, {position + 1.0f});
                    }
                }
                out[split ? "transformer_out" : "hidden"] = transformer;
                out[split ? "is_eos" : "eos"] = coreml::testing::floatArray({1, 1, 1}, {logits(flowSteps++)});
                return out;
            });
        flowKeys = split ? PocketTtsLayerKeys::splitLayout(layers, true)
                         : PocketTtsLayerKeys::discover(*flowLM, layers, true, "flowlm_step");

        flowDecoder = coreml::testing::makeScriptedModel(
            coreml::testing::describe({arrayFeature("transformer_out", F::Float32, {1, 1024}),
                                       arrayFeature("latent_init", F::Float32, {1, 32})},
                                      {arrayFeature("latent_final", F::Float32, {1, 32})}),
            [this](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                auto noise = in.multiArray("latent_init");
                if (record) noiseFirst->push_back(noise->get(0).floatValue());
                return coreml::testing::ScriptOutputs{{"latent_final", noise}};
            });

        // Optional, as it must be for a decoder that leaves a state input unfed.
        auto extraState = arrayFeature("extra_state", F::Float32, {1});
        extraState.isOptional = true;
        auto audio = coreml::testing::floatArray({1, 1, 1920}, std::vector<float>(1920, 0.01f));
        mimi = coreml::testing::makeScriptedModel(
            coreml::testing::describe(
                {arrayFeature("latent", F::Float32, {1, 32}), arrayFeature("conv0_prev", F::Float32, {1, 4}),
                 extraState},
                {arrayFeature("audio", F::Float32, {1, 1, 1920}), arrayFeature("conv0_prev_out", F::Float32, {1, 4})}),
            [audio](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                const float frames = in.multiArray("conv0_prev")->get(0).floatValue() + 1.0f;
                return coreml::testing::ScriptOutputs{
                    {"audio", audio}, {"conv0_prev_out", coreml::testing::floatArray({1, 4}, {frames, 0, 0, 0})}};
            });
        mimiKeys = PocketTtsMimiKeys::discover(*mimi);
    }

    // End of speech at `step` of every chunk of the combined layout: a chunk's first step feeds the
    // NaN start latent (recorded just before the logit is asked), which restarts the count.
    void endEveryChunkAt(std::int64_t step) {
        auto counter = std::make_shared<std::int64_t>(0);
        logits = [this, counter, step](std::int64_t) {
            if (std::isnan(sequences->back())) *counter = 0;
            return (*counter)++ == step ? 0.0f : -10.0f;
        };
    }

    // What a store holding this pack (combined layout, no batched conditioning) holds.
    PocketTtsModelStore::LoadedItems storeItems(std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                                std::filesystem::path languageRoot) const {
        PocketTtsModelStore::LoadedItems items;
        items.condStep = items.condPrefill = condStep;
        items.flowlmStep = flowLM;
        items.flowDecoder = flowDecoder;
        items.mimiDecoder = mimi;
        items.constants = std::move(constants);
        items.languageRoot = std::move(languageRoot);
        items.condLayerKeys = condKeys;
        items.flowlmLayerKeys = flowKeys;
        items.mimiDecoderKeys = mimiKeys;
        return items;
    }

    // A cond_step model over the same cache inputs and outputs, one position per call.
    void makeConditioning(std::vector<coreml::MLFeatureDescription> inputs,
                          const std::vector<coreml::MLFeatureDescription>& outputs, int layers, bool split) {
        inputs.erase(inputs.begin(), inputs.begin() + (split ? 1 : 2));
        inputs.insert(inputs.begin(), coreml::testing::arrayFeature("conditioning", F::Float32, {1, 1, 1024}));
        condStep = coreml::testing::makeScriptedModel(
            coreml::testing::describe(inputs, outputs),
            [layers, split, calls = condSteps](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                ++*calls;
                const float position = in.multiArray("position0")->get(0).floatValue();
                coreml::testing::ScriptOutputs out;
                for (int i = 0; i < layers; ++i) {
                    const auto index = std::to_string(i);
                    const auto next = coreml::testing::floatArray({1}, {position + 1.0f});
                    if (split) {
                        out["new_k_cache" + index] = in.multiArray("k_cache" + index);
                        out["new_v_cache" + index] = in.multiArray("v_cache" + index);
                        out["new_position" + index] = next;
                    } else {
                        out["new_cache_" + std::to_string(2 * i + 1) + "_kv"] = in.multiArray("cache" + index);
                        out["new_position_" + index] = next;
                    }
                }
                return out;
            });
        condKeys = split ? PocketTtsLayerKeys::splitLayout(layers, false)
                         : PocketTtsLayerKeys::discover(*condStep, layers, false, "cond_prefill");
    }

    PocketTtsGeneration::FrameModels frameModels() const {
        return {*flowLM, flowKeys, *flowDecoder, *mimi, mimiKeys, bosEmbedding, 0.7f};
    }
};

// Holds the second flow step, which starts only once the first frame is out, until the task running
// generation (a session's run loop, a streaming generator's task) is cancelled. A test that stops
// generation once the step has started has its cancellation arrive while that step is in progress,
// so no step after it may run: how far generation got is then a matter of order, not of how fast
// the machine is.
struct HeldStep {
    static constexpr std::int64_t index = 1;
    concurrency_test::Gate started, done;
    std::atomic<bool> sawCancellation{false};

    explicit HeldStep(ScriptedPack& pack) {
        pack.onFlowStep = [this](std::int64_t step) {
            if (step != index) return;
            started.open();
            sawCancellation = concurrency_test::eventually([] { return platform::Task<>::isCancelled(); });
            done.open();
        };
    }
    bool waitUntilStarted() {
        return concurrency_test::eventually([&] { return started.isOpen(); });
    }
    bool waitUntilDone() {
        return concurrency_test::eventually([&] { return done.isOpen(); });
    }
};

// A Mimi decoder with every state input of the fixed order, each paired with its own output name.
inline std::shared_ptr<coreml::MLModel> fullStateMimi() {
    std::vector<coreml::MLFeatureDescription> inputs = {
        coreml::testing::arrayFeature("latent", coreml::MLMultiArrayDataType::Float32, {1, 32})};
    std::vector<coreml::MLFeatureDescription> outputs = {
        coreml::testing::arrayFeature("audio", coreml::MLMultiArrayDataType::Float32, {1, 1, 1920})};
    for (const auto& name : PocketTtsMimiKeys::stateInputOrder()) {
        inputs.push_back(coreml::testing::arrayFeature(name, coreml::MLMultiArrayDataType::Float32, {1, 64, 2}));
        outputs.push_back(coreml::testing::arrayFeature(name, coreml::MLMultiArrayDataType::Float32, {1, 64, 2}));
    }
    auto audio = coreml::testing::floatArray({1, 1, 1920}, std::vector<float>(1920, 0.01f));
    return coreml::testing::makeScriptedModel(coreml::testing::describe(inputs, outputs),
                                              [audio](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                                                  coreml::testing::ScriptOutputs out{{"audio", audio}};
                                                  for (const auto& name : PocketTtsMimiKeys::stateInputOrder())
                                                      out[name] = in.multiArray(name);
                                                  return out;
                                              });
}

struct StateModelOptions {
    coreml::MLMultiArrayDataType stateType = coreml::MLMultiArrayDataType::Float16;
    bool returnNewPosition = false;
    bool omitLatent = false;
    bool omitEos = false;
};

// A scripted two-function model over a state of `layers` key/value buffers. The prefill function
// records each batch and marks the batch's first conditioning value into k_cache0 at its position;
// the generate function answers latent = k_cache0[0] + sequence[0] + latent_in[0] and the position
// as its logit.
struct ScriptedStateModel {
    struct Batch {
        float validLength, position, firstValue;
    };
    std::shared_ptr<std::vector<Batch>> batches = std::make_shared<std::vector<Batch>>();
    // The sampling noise ("latent_in") of every generation step, in order.
    std::shared_ptr<std::vector<std::vector<float>>> noises = std::make_shared<std::vector<std::vector<float>>>();
    using Options = StateModelOptions;
    PocketTtsStateModels models;

    explicit ScriptedStateModel(int layers, Options options = {}) {
        const auto stateType = options.stateType;
        std::vector<coreml::MLFeatureDescription> states;
        for (int i = 0; i < layers; ++i) {
            states.push_back(coreml::testing::stateFeature("k_cache" + std::to_string(i), stateType, {1, 512, 16, 64}));
            states.push_back(coreml::testing::stateFeature("v_cache" + std::to_string(i), stateType, {1, 512, 16, 64}));
        }
        std::vector<coreml::MLFeatureDescription> prefillOutputs;
        if (options.returnNewPosition)
            prefillOutputs.push_back(
                coreml::testing::arrayFeature("new_position", coreml::MLMultiArrayDataType::Float32, {1}));
        models.prefill = coreml::testing::makeScriptedModel(
            coreml::testing::describe(
                {coreml::testing::arrayFeature("conditioning", coreml::MLMultiArrayDataType::Float32, {1, 256, 1024}),
                 coreml::testing::arrayFeature("valid_len", coreml::MLMultiArrayDataType::Float32, {1}),
                 coreml::testing::arrayFeature("position", coreml::MLMultiArrayDataType::Float32, {1})},
                prefillOutputs, states),
            [this, options](const coreml::testing::ScriptInputs& in, coreml::MLState* state) {
                const float valid = in.multiArray("valid_len")->get(0).floatValue();
                const float position = in.multiArray("position")->get(0).floatValue();
                const float first = in.multiArray("conditioning")->get(0).floatValue();
                batches->push_back({valid, position, first});
                if (position >= 0 && position < 512)
                    state->buffer("k_cache0", true)->set(static_cast<std::int64_t>(position), first);
                coreml::testing::ScriptOutputs out;
                if (options.returnNewPosition)
                    out["new_position"] = coreml::testing::floatArray({1}, {position + valid + 1000.0f});
                return out;
            });
        std::vector<coreml::MLFeatureDescription> generateOutputs;
        if (!options.omitLatent)
            generateOutputs.push_back(
                coreml::testing::arrayFeature("latent_final", coreml::MLMultiArrayDataType::Float32, {1, 32}));
        if (!options.omitEos)
            generateOutputs.push_back(
                coreml::testing::arrayFeature("is_eos", coreml::MLMultiArrayDataType::Float32, {1, 1, 1}));
        models.generate = coreml::testing::makeScriptedModel(
            coreml::testing::describe(
                {coreml::testing::arrayFeature("sequence", coreml::MLMultiArrayDataType::Float32, {1, 1, 32}),
                 coreml::testing::arrayFeature("latent_in", coreml::MLMultiArrayDataType::Float32, {1, 32}),
                 coreml::testing::arrayFeature("position", coreml::MLMultiArrayDataType::Float32, {1})},
                generateOutputs, states),
            [options, noises = noises](const coreml::testing::ScriptInputs& in, coreml::MLState* state) {
                noises->push_back(coreml::testing::values(*in.multiArray("latent_in")));
                const float cached = state->buffer("k_cache0", true)->get(0).floatValue();
                const float value = cached + in.multiArray("sequence")->get(0).floatValue() +
                                    in.multiArray("latent_in")->get(0).floatValue();
                coreml::testing::ScriptOutputs out;
                if (!options.omitLatent)
                    out["latent_final"] = coreml::testing::floatArray({1, 32}, std::vector<float>(32, value));
                if (!options.omitEos)
                    out["is_eos"] =
                        coreml::testing::floatArray({1, 1, 1}, {in.multiArray("position")->get(0).floatValue()});
                return out;
            });
    }
};

}  // namespace sonaric::pockettts_testing
