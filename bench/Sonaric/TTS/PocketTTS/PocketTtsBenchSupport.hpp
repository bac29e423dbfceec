#pragma once
// What the PocketTTS benchmarks share: the time the scripted models themselves take, so that a
// benchmark can subtract it and report the framework's own time.

#include <chrono>
#include <cstdint>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsKVCache.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric::pockettts_bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds of `frames` bare predictions of the flow-LM step, flow decoder and Mimi decoder, plus
// `condRows` of cond_step, with inputs built once (combined cache layout).
inline double barePredictionSeconds(const pockettts_testing::ScriptedPack& pack, std::int64_t layers,
                                    const PocketTtsMimiState& mimi, std::int64_t frames, std::int64_t condRows = 0) {
    auto cache = PocketTtsKVCacheState::empty(layers, false);
    PocketTtsKVCacheState::FeatureMap flowInputs;
    flowInputs.insert_or_assign("sequence", coreml::MLFeatureValue(PocketTtsGeneration::nanLatentArray()));
    flowInputs.insert_or_assign("bos_emb",
                                coreml::MLFeatureValue(PocketTtsGeneration::bosEmbeddingArray(pack.bosEmbedding)));
    cache.addInputs(flowInputs, layers);
    PocketTtsKVCacheState::FeatureMap condInputs{
        {"conditioning", coreml::MLFeatureValue(coreml::testing::floatArray({1, 1, 1024}, std::vector<float>(1024)))}};
    cache.addInputs(condInputs, layers);
    const coreml::MLDictionaryFeatureProvider flowProvider(flowInputs);
    const coreml::MLDictionaryFeatureProvider condProvider(condInputs);
    const coreml::MLDictionaryFeatureProvider decoderProvider(coreml::MLDictionaryFeatureProvider::Dictionary{
        {"transformer_out", coreml::MLFeatureValue(coreml::testing::floatArray({1, 1024}, std::vector<float>(1024)))},
        {"latent_init", coreml::MLFeatureValue(coreml::testing::floatArray({1, 32}, std::vector<float>(32)))}});
    PocketTtsKVCacheState::FeatureMap mimiInputs{
        {"latent", coreml::MLFeatureValue(coreml::testing::floatArray({1, 32}, std::vector<float>(32)))}};
    for (const auto& [name, tensor] : mimi.tensors) mimiInputs.insert_or_assign(name, coreml::MLFeatureValue(tensor));
    const coreml::MLDictionaryFeatureProvider mimiProvider(mimiInputs);

    const auto start = Clock::now();
    for (std::int64_t i = 0; i < condRows; ++i) (void)pack.condStep->prediction(condProvider);
    for (std::int64_t i = 0; i < frames; ++i) {
        (void)pack.flowLM->prediction(flowProvider);
        (void)pack.flowDecoder->prediction(decoderProvider);
        (void)pack.mimi->prediction(mimiProvider);
    }
    return seconds(Clock::now() - start);
}

}  // namespace sonaric::pockettts_bench
