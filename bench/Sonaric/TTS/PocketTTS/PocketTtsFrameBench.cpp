// Measures the PocketTTS framework's own time per generated frame: the noise, the input arrays, the KV
// cache hand-over and the Mimi state pairs, with scripted models standing in for the networks.
//
//   PocketTtsFrameBench [--frames 500] [--rounds 3]
//
// For 6 and 24 layers (combined cache layout, a Mimi decoder with all 24 state inputs) it times the
// frame loop of a chunk, then the same number of bare predictions of the three models with
// ready-made inputs; the framework's own time is the difference. The figure reported is the best
// round, per frame, on the calling thread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A Mimi decoder with every state input of the fixed order, each paired with its own output name.
std::shared_ptr<coreml::MLModel> fullMimi() {
    std::vector<coreml::MLFeatureDescription> inputs = {
        coreml::testing::arrayFeature("latent", MLMultiArrayDataType::Float32, {1, 32})};
    std::vector<coreml::MLFeatureDescription> outputs = {
        coreml::testing::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, 1920})};
    for (const auto& name : PocketTtsMimiKeys::stateInputOrder()) {
        inputs.push_back(coreml::testing::arrayFeature(name, MLMultiArrayDataType::Float32, {1, 64, 2}));
        outputs.push_back(coreml::testing::arrayFeature(name, MLMultiArrayDataType::Float32, {1, 64, 2}));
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

struct Figures {
    double totalPerFrame = 1e9, predictionsPerFrame = 1e9, ownPerFrame = 1e9;
};

Figures measure(int layers, std::int64_t frames, int rounds) {
    pockettts_testing::ScriptedPack pack(layers, false);
    pack.record = false;
    pack.mimi = fullMimi();
    pack.mimiKeys = PocketTtsMimiKeys::discover(*pack.mimi);
    const auto models = pack.frameModels();
    Figures best;
    for (int round = 0; round < rounds; ++round) {
        auto cache = PocketTtsKVCacheState::empty(layers, false);
        auto mimi = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
        SeededRNG rng(1);
        std::int64_t produced = 0;
        PocketTtsGeneration::ChunkHooks hooks;
        hooks.onFrame = [&](std::vector<float>, std::int64_t) { ++produced; };
        const auto start = Clock::now();
        PocketTtsGeneration::generateChunk(models, cache, mimi, rng, frames, 3, hooks);
        const double total = seconds(Clock::now() - start);
        if (produced != frames) {
            std::fprintf(stderr, "produced %lld frames, expected %lld\n", static_cast<long long>(produced),
                         static_cast<long long>(frames));
            std::exit(1);
        }

        // The same predictions with inputs built once.
        auto bareCache = PocketTtsKVCacheState::empty(layers, false);
        PocketTtsKVCacheState::FeatureMap flowInputs;
        flowInputs.insert_or_assign("sequence", coreml::MLFeatureValue(PocketTtsGeneration::nanLatentArray()));
        flowInputs.insert_or_assign("bos_emb",
                                    coreml::MLFeatureValue(PocketTtsGeneration::bosEmbeddingArray(pack.bosEmbedding)));
        bareCache.addInputs(flowInputs, layers);
        const coreml::MLDictionaryFeatureProvider flowProvider(flowInputs);
        const coreml::MLDictionaryFeatureProvider decoderProvider(coreml::MLDictionaryFeatureProvider::Dictionary{
            {"transformer_out",
             coreml::MLFeatureValue(coreml::testing::floatArray({1, 1024}, std::vector<float>(1024)))},
            {"latent_init", coreml::MLFeatureValue(coreml::testing::floatArray({1, 32}, std::vector<float>(32)))}});
        PocketTtsKVCacheState::FeatureMap mimiInputs{
            {"latent", coreml::MLFeatureValue(coreml::testing::floatArray({1, 32}, std::vector<float>(32)))}};
        for (const auto& [name, tensor] : mimi.tensors)
            mimiInputs.insert_or_assign(name, coreml::MLFeatureValue(tensor));
        const coreml::MLDictionaryFeatureProvider mimiProvider(mimiInputs);
        const auto predictStart = Clock::now();
        for (std::int64_t i = 0; i < frames; ++i) {
            (void)pack.flowLM->prediction(flowProvider);
            (void)pack.flowDecoder->prediction(decoderProvider);
            (void)pack.mimi->prediction(mimiProvider);
        }
        const double predictions = seconds(Clock::now() - predictStart);
        const double n = static_cast<double>(frames);
        if (total / n < best.totalPerFrame) {
            best.totalPerFrame = total / n;
            best.predictionsPerFrame = predictions / n;
            best.ownPerFrame = (total - predictions) / n;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t frames = 500;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    if (frames < 1 || frames > 511 || rounds < 1) {
        std::fprintf(stderr, "usage: PocketTtsFrameBench [--frames 1..511] [--rounds N]\n");
        return 2;
    }
    std::printf("PocketTTS frame loop, %lld frames per chunk, best of %d rounds\n", static_cast<long long>(frames),
                rounds);
    for (const int layers : {6, 24}) {
        const auto f = measure(layers, frames, rounds);
        std::printf(
            "%2d layers: total %.1f us/frame, bare predictions %.1f us/frame, framework %.1f us/frame "
            "(target < 50)\n",
            layers, f.totalPerFrame * 1e6, f.predictionsPerFrame * 1e6, f.ownPerFrame * 1e6);
    }
    return 0;
}
