// The StyleTTS2 reference log-mel of 30 s of 24 kHz audio on one core (2,401 frames of a 2048-point
// transform and 80 bands), allocation included. Target: under 60 ms, 500 times faster than real time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Sonaric/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

namespace {

std::vector<float> speechLikeSignal(std::size_t samples) {
    std::vector<float> audio(samples);
    std::uint32_t state = 2024;
    for (std::size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 24000.0;
        const double voiced =
            0.3 * std::sin(2.0 * std::numbers::pi * 180.0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 1250.0 * t);
        audio[i] = static_cast<float>(voiced + 0.02 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5));
    }
    return audio;
}

void ReferenceLogMel30s(benchmark::State& state) {
    const auto extractor = sonaric::StyleTTS2MelExtractor::standard();
    const auto audio = speechLikeSignal(30 * 24000);
    for (auto _ : state) {
        auto result = extractor.compute(audio);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(ReferenceLogMel30s)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
