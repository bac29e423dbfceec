// Measures how fast the stateful engine moves a voice's cache in and out of the model state: restore
// (before every chunk) and snapshot (once per cloned voice) of a 24-layer cache, 2 x 24 x 1 MiB of
// half-precision data, on the calling thread.
//
//   PocketTtsStateBench [--rounds 20]
//
// Contiguous: the engine's restore and snapshot over a scripted stateful model's state (the platform
// always makes contiguous state buffers). Strided: the same words through the engine's buffer copies
// into padded arrays (rows of 64 values in slots of 72), the element-by-element fallback. Also the
// conversion of a 24-layer voice cache (S = 200) to a half-precision snapshot. Figures are the best
// round, as throughput of the bytes moved.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;
using Engine = PocketTtsStateEngine;

constexpr int layers = 24;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

PocketTtsStateModels statefulModels() {
    std::vector<coreml::MLFeatureDescription> states;
    for (int i = 0; i < layers; ++i) {
        states.push_back(coreml::testing::stateFeature("k_cache" + std::to_string(i), MLMultiArrayDataType::Float16,
                                                       {1, 512, 16, 64}));
        states.push_back(coreml::testing::stateFeature("v_cache" + std::to_string(i), MLMultiArrayDataType::Float16,
                                                       {1, 512, 16, 64}));
    }
    const auto description = coreml::testing::describe(
        {coreml::testing::arrayFeature("position", MLMultiArrayDataType::Float32, {1})}, {}, states);
    const auto none = [](const coreml::testing::ScriptInputs&, coreml::MLState*) {
        return coreml::testing::ScriptOutputs{};
    };
    return {coreml::testing::makeScriptedModel(description, none),
            coreml::testing::makeScriptedModel(description, none)};
}

template <typename F>
double best(int rounds, F&& body) {
    double fastest = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        body();
        fastest = std::min(fastest, seconds(Clock::now() - start));
    }
    return fastest;
}

void report(const char* name, double bytes, double secondsTaken) {
    std::printf("%-34s %8.3f ms  %7.2f GB/s\n", name, secondsTaken * 1e3, bytes / secondsTaken / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    const double cacheBytes = 2.0 * layers * Engine::bufferElements * 2.0;
    std::vector<std::vector<std::uint16_t>> k(layers), v(layers);
    for (int i = 0; i < layers; ++i) {
        k[i].assign(Engine::bufferElements, static_cast<std::uint16_t>(0x3C00 + i));
        v[i].assign(Engine::bufferElements, static_cast<std::uint16_t>(0x4000 + i));
    }

    Engine engine(statefulModels(), layers);
    engine.restore(k, v, 100.0f);
    report("restore, contiguous state", cacheBytes, best(rounds, [&] { engine.restore(k, v, 100.0f); }));
    Engine::Fp16Snapshot snapshot;
    report("snapshot, contiguous state", cacheBytes, best(rounds, [&] { snapshot = engine.snapshot(); }));
    if (snapshot.kBuffers != k || snapshot.vBuffers != v) {
        std::fprintf(stderr, "snapshot differs from the restored cache\n");
        return 1;
    }

    std::vector<std::unique_ptr<coreml::MLMultiArray>> padded;
    for (int i = 0; i < 2 * layers; ++i)
        padded.push_back(std::make_unique<coreml::MLMultiArray>(
            std::vector<std::int64_t>{1, 512, 16, 64}, MLMultiArrayDataType::Float16,
            std::vector<std::int64_t>{512 * 16 * 72, 16 * 72, 72, 1}));
    report("restore, strided buffers", cacheBytes, best(rounds, [&] {
               for (int i = 0; i < layers; ++i) {
                   Engine::writeStateBuffer(*padded[2 * i], "k_cache", k[i]);
                   Engine::writeStateBuffer(*padded[2 * i + 1], "v_cache", v[i]);
               }
           }));
    std::vector<std::vector<std::uint16_t>> read(2 * layers);
    report("snapshot, strided buffers", cacheBytes, best(rounds, [&] {
               for (int i = 0; i < 2 * layers; ++i) read[i] = Engine::readStateBuffer(*padded[i], "k_cache");
           }));
    if (read[0] != k[0] || read[1] != v[0]) {
        std::fprintf(stderr, "strided copy differs\n");
        return 1;
    }

    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 200;
    for (int i = 0; i < layers; ++i)
        voice.layers.push_back({std::vector<float>(200 * 2048, 0.1f * static_cast<float>(i)), 200});
    report("voice cache to fp16 snapshot (S=200)", cacheBytes,
           best(rounds, [&] { snapshot = Engine::Fp16Snapshot(voice, layers); }));
    return 0;
}
