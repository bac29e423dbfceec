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
#include "bench/Sonaric/TTS/PocketTTS/PocketTtsBenchSupport.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"

namespace {

using namespace sonaric;
using pockettts_bench::Clock;
using pockettts_bench::seconds;

struct Figures {
    double totalPerFrame = 1e9, predictionsPerFrame = 1e9, ownPerFrame = 1e9;
};

Figures measure(int layers, std::int64_t frames, int rounds) {
    pockettts_testing::ScriptedPack pack(layers, false);
    pack.record = false;
    pack.mimi = pockettts_testing::fullStateMimi();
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
        const double predictions = pockettts_bench::barePredictionSeconds(pack, layers, mimi, frames);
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
