// The per-frame best token of a logits tensor as the CTC-style recognisers read their model output:
// 1,000 frames of 10,000 scores, in Float32 (read in place) and Float16 (widened frame by frame).
// Target: at least 2 GB/s of Float32 logits on one core. The bytes reported are those of the tensor.

#include <benchmark/benchmark.h>

#include <random>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"

namespace {

constexpr std::int64_t frames = 1000, vocabulary = 10000;

std::shared_ptr<coreml::MLMultiArray> logits(coreml::MLMultiArrayDataType type) {
    auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, frames, vocabulary}, type);
    std::mt19937 rng(7);
    std::normal_distribution<float> score(0.0f, 4.0f);
    for (std::int64_t i = 0; i < frames * vocabulary; ++i) {
        const float value = score(rng);
        if (type == coreml::MLMultiArrayDataType::Float32)
            static_cast<float*>(array->dataPointer())[i] = value;
        else
            static_cast<std::uint16_t*>(array->dataPointer())[i] = coreml::floatToHalf(value);
    }
    return array;
}

void argmax(benchmark::State& state, coreml::MLMultiArrayDataType type) {
    const auto array = logits(type);
    for (auto _ : state) benchmark::DoNotOptimize(sonaric::argmaxTokenIds(*array, frames));
    state.SetBytesProcessed(state.iterations() * frames * vocabulary *
                            static_cast<std::int64_t>(coreml::elementSize(type)));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * frames), benchmark::Counter::kIsRate);
}

void BM_ArgmaxFloat32(benchmark::State& state) {
    argmax(state, coreml::MLMultiArrayDataType::Float32);
}
void BM_ArgmaxFloat16(benchmark::State& state) {
    argmax(state, coreml::MLMultiArrayDataType::Float16);
}

BENCHMARK(BM_ArgmaxFloat32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgmaxFloat16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
