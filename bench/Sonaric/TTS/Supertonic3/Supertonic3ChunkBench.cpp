// One Supertonic-3 chunk of 70 characters with 8 denoising steps through tiny stand-in bundles whose
// work is a few element-wise operations: what is measured is the framework's own time (front end,
// noise, tensors, latent hand-over between steps, output reading and trimming) plus the executor's
// fixed cost per prediction. Target: under 2 ms on one core.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "tests/Sonaric/TTS/Supertonic3/Supertonic3TinyBundles.hpp"

namespace {

void Chunk70Characters8Steps(benchmark::State& state) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    const auto root = std::filesystem::temp_directory_path() / "supertonic3-chunk-bench";
    std::filesystem::remove_all(root);
    supertonic3_tiny::writeDynamicFolder(root / "supertonic-3", 1.0 / 64);
    sonaric::Supertonic3Manager manager(root, coreml::MLComputeUnits::cpuOnly,
                                        sonaric::Supertonic3VectorEstimator::fp16Dynamic());
    manager.initialize();
    const std::string text = "The quick brown fox jumps over the lazy dog near the quiet river bank.";
    const sonaric::Supertonic3VoiceStyle style{
        "B1", std::vector<float>(50 * 256, 0.1f), {1, 50, 256}, std::vector<float>(128, 0.2f), {1, 8, 16}};
    for (auto _ : state) {
        auto result = manager.synthesize(text, "en", style, 8, 1.05f, 0.05f);
        benchmark::DoNotOptimize(result.samples.data());
    }
    manager.cleanup();
    std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(Chunk70Characters8Steps)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
