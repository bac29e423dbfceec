// The v3 pipeline's harmonic source on one core: 4,000 F0 values (a 2,000-frame utterance, 50 s of
// audio) to 1.2 million source samples and their spectral features. Target: under 250 ms for both,
// 200 times faster than real time.

#include <benchmark/benchmark.h>

#include <cblas.h>

#include <cmath>
#include <vector>

#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3NativeSource.hpp"

namespace {

sonaric::KokoroAneV3NativeSource source() {
    sonaric::KokoroAneV3NativeSource s;
    for (int k = 0; k < 9; ++k) s.parameters.linearWeights[k] = 0.5f / static_cast<float>(k + 1);
    s.parameters.linearBias = 0.01f;
    for (int b = 0; b < 11; ++b)
        for (int r = 0; r < 20; ++r) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * r / 20);
            s.parameters.realBasis[b * 20 + r] = static_cast<float>(window * std::cos(2 * M_PI * b * r / 20));
            s.parameters.imagBasis[b * 20 + r] = static_cast<float>(-window * std::sin(2 * M_PI * b * r / 20));
        }
    return s;
}

// A speaking voice: 90-260 Hz glides with unvoiced stretches.
std::vector<float> pitch() {
    std::vector<float> f0(4000);
    for (std::size_t j = 0; j < f0.size(); ++j)
        f0[j] = (j / 40) % 5 == 4 ? 0.0f : 175.0f + 85.0f * std::sin(static_cast<float>(j) * 0.013f);
    return f0;
}

void HarmonicSource(benchmark::State& state) {
    openblas_set_num_threads(1);
    const auto s = source();
    const auto f0 = pitch();
    for (auto _ : state) benchmark::DoNotOptimize(s.harmonicSource(f0).data());
    state.SetItemsProcessed(state.iterations() * 1'200'000);
}

void SpectralFeatures(benchmark::State& state) {
    openblas_set_num_threads(1);
    const auto s = source();
    const auto wave = s.harmonicSource(pitch());
    for (auto _ : state) benchmark::DoNotOptimize(s.spectralFeatures(wave).data());
    state.SetItemsProcessed(state.iterations() * 1'200'000);
}

void SourceAndFeatures(benchmark::State& state) {
    openblas_set_num_threads(1);
    const auto s = source();
    const auto f0 = pitch();
    for (auto _ : state) benchmark::DoNotOptimize(s.spectralFeatures(s.harmonicSource(f0)).data());
    state.SetItemsProcessed(state.iterations() * 1'200'000);
}

}  // namespace

BENCHMARK(HarmonicSource)->Unit(benchmark::kMillisecond);
BENCHMARK(SpectralFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(SourceAndFeatures)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
