// The Cohere log-mel front end on 35 s of 16 kHz audio (560,000 samples, 3,501 frames of 257 bins,
// 128 bands), with the model's settings. Target: at least 1,000x faster than real time on one core,
// that is under 35 ms per call. The "realtime" counter is the audio's duration over the time taken.

#include <benchmark/benchmark.h>

#include "Sonaric/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "tests/Support/Cohere/ScriptedCohere.hpp"

namespace {

void BM_CohereMelSpectrogram(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const auto audio = coheretest::speechLike(samples);
    const sonaric::CohereMelSpectrogram mel(coheretest::modelConfig());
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
