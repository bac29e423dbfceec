// The Cohere log-mel front end on 35 s of 16 kHz audio (560,000 samples, 3,501 frames of 257 bins,
// 128 bands), with the model's settings. Target: at least 1,000x faster than real time on one core,
// that is under 35 ms per call. The "realtime" counter is the audio's duration over the time taken.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "Sonaric/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

void BM_CohereMelSpectrogram(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    auto audio = sonaric::testing::noise(samples, 1, 11, 0.05f);
    for (std::size_t i = 0; i < samples; ++i)
        audio[i] += static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000.0));
    const sonaric::CohereMelSpectrogram mel({.sampleRate = 16000,
                                             .winLength = 400,
                                             .hopLength = 160,
                                             .nMels = 128,
                                             .fMin = 0.0f,
                                             .fMax = 8000.0f,
                                             .preemph = 0.97f,
                                             .magPower = 2.0f,
                                             .logZeroGuard = 0x1p-24f,
                                             .cmvnEpsilon = 1e-5f});
    for (auto _ : state) {
        auto out = mel.compute(audio);
        benchmark::DoNotOptimize(out.mel.data());
    }
    const double seconds = static_cast<double>(samples) / 16000.0;
    state.counters["realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CohereMelSpectrogram)->Arg(560000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
