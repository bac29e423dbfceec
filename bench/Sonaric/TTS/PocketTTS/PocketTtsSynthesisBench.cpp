// Measures the PocketTTS framework's own time for a whole batch synthesis: chunking and tokenizing the
// text, conditioning each chunk, the frame loop, the hand-over through the frame stream, the de-essing
// and the WAV encoding, with scripted 6-layer models standing in for the networks.
//
//   PocketTtsSynthesisBench [--rounds 3]
//
// The text is two sentences of 28 words; without an end of speech each chunk runs its
// (28 + 2) × 12.5 = 375 frames, 750 frames in all: 60 s of audio. The run is timed, then the same
// predictions (every frame's three models and every conditioned row's cond_step) with ready-made
// inputs; the framework's own time is the difference. Generation runs on one task thread while the
// caller waits, so one core is busy at a time. The figure reported is the best round.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "bench/Sonaric/TTS/PocketTTS/PocketTtsBenchSupport.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"

namespace {

using namespace sonaric;
using pockettts_bench::Clock;
using pockettts_bench::seconds;
constexpr int layers = 6;

double processorSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string sentence() {
    std::string text;
    for (int i = 0; i < 7; ++i) text += i == 0 ? "Hello world one two" : " hello world one two";
    return text + ".";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    if (rounds < 1) {
        std::fprintf(stderr, "usage: PocketTtsSynthesisBench [--rounds N]\n");
        return 2;
    }

    pockettts_testing::ScriptedPack pack(layers, false);
    pack.record = false;
    pack.mimi = pockettts_testing::fullStateMimi();
    pack.mimiKeys = PocketTtsMimiKeys::discover(*pack.mimi);
    const auto items = pack.storeItems(
        std::make_shared<PocketTtsConstantsBundle>(pockettts_testing::scriptedConstants()), "/nonexistent");
    auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt,
                                                       PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    store->setLoadedItemsForTesting(items);
    const PocketTtsVoiceData voice{{}, 0, pockettts_testing::snapshotAt(layers, 1)};
    const std::string text = sentence() + " " + sentence();
    const auto mimi = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);

    double bestOwn = 1e9, bestTotal = 0, bestPredictions = 0, bestProcessor = 0;
    std::int64_t frames = 0;
    for (int round = 0; round < rounds; ++round) {
        pack.condSteps->store(0);
        const auto cpuStart = processorSeconds();
        const auto start = Clock::now();
        const auto result = PocketTtsSynthesizer::modelStoreContext().withValue(store, [&] {
            return PocketTtsSynthesizer::synthesize(text, voice, 0.7f, 1, true, 512, PocketTtsLanguage::english);
        });
        const double total = seconds(Clock::now() - start);
        const double processor = processorSeconds() - cpuStart;
        frames = result.frameCount;
        if (result.samples.size() != static_cast<std::size_t>(frames) * 1920) {
            std::fprintf(stderr, "unexpected sample count\n");
            return 1;
        }
        const double predictions = pockettts_bench::barePredictionSeconds(pack, layers, mimi, frames, *pack.condSteps);
        if (total - predictions < bestOwn) {
            bestOwn = total - predictions;
            bestTotal = total;
            bestPredictions = predictions;
            bestProcessor = processor;
        }
    }
    const double audio = static_cast<double>(frames) * 1920.0 / 24000.0;
    std::printf("PocketTTS batch synthesis, %d layers, %lld frames (%.1f s of audio), best of %d rounds\n", layers,
                static_cast<long long>(frames), audio, rounds);
    std::printf(
        "total %.3f s (processor %.3f s), bare predictions %.3f s, framework %.3f s (target < 0.2), "
        "real-time factor apart from the models %.5f\n",
        bestTotal, bestProcessor, bestPredictions, bestOwn, bestOwn / audio);
    return 0;
}
