// The standard 128-band log-mel of one hour of 16 kHz audio on one thread. The "x_realtime" counter
// is audio seconds per second of compute.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace {

// Built once, on the first call, as a static local: 57,600,000 samples (16000 × 3600) of seed-1
// normal noise with standard deviation 0.1. Both benchmarks share it, so generating it never
// counts toward the timings.
const std::vector<float>& oneHour() {
    static const std::vector<float> audio = [] {
        std::vector<float> samples(16000 * 3600);
        std::mt19937 rng(1);
        std::normal_distribution<float> dist(0.0f, 0.1f);
        for (auto& s : samples) s = dist(rng);
        return samples;
    }();
    return audio;
}

void BM_LogMelOneHour(benchmark::State& state) {
    const auto& audio = oneHour();
    sonaric::AudioMelSpectrogram mel;
    for (auto _ : state) {
        // The whole hour is passed in one call, with 0 as the previous sample.
        auto out = mel.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(out.mel.data());
    }
    // kIsRate divides by the elapsed time, and each iteration covers 3600 s of audio, so the
    // counter is audio seconds per second.
    state.counters["x_realtime"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelOneHour)->Unit(benchmark::kMillisecond)->UseRealTime();

// A streaming caller: 10-second chunks with the previous sample carried over.
void BM_LogMelStreamingChunks(benchmark::State& state) {
    const auto& audio = oneHour();
    sonaric::AudioMelSpectrogram mel;
    // 160000 samples is 10 s at 16 kHz, so the hour splits into 360 full chunks.
    const std::size_t chunk = 160000;
    for (auto _ : state) {
        float last = 0.0f;
        for (std::size_t start = 0; start < audio.size(); start += chunk) {
            std::span<const float> piece(audio.data() + start, std::min(chunk, audio.size() - start));
            auto out = mel.computeFlatTransposed(piece, last);
            // The chunk's final sample is carried into the next call as its previous sample.
            last = piece.back();
            benchmark::DoNotOptimize(out.mel.data());
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelStreamingChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
