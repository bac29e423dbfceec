// The multi-array conversions of the Kokoro pipelines on one core: an array of one million
// elements from Float32 to Float16 and back, allocation included. Target: at least 500 million
// elements per second in each direction.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"

namespace {

namespace KMA = sonaric::KokoroAneMultiArray;

constexpr std::int64_t kElements = 1'000'000;
const std::vector<std::int64_t> kShape{1, kElements};

std::vector<float> signal() {
    std::vector<float> values(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) values[i] = static_cast<float>((i % 2001) - 1000) / 997.0f;
    return values;
}

template <bool Aligned>
void FloatToHalf(benchmark::State& state) {
    const auto source = KMA::plainFloat32Array(kShape, signal());
    for (auto _ : state) {
        auto half = Aligned ? KMA::alignedFloat16Array(kShape, *source) : KMA::plainFloat16Array(kShape, *source);
        benchmark::DoNotOptimize(half->dataPointer());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}

template <bool Aligned>
void HalfToFloat(benchmark::State& state) {
    const auto source = KMA::plainFloat16Array(kShape, signal());
    for (auto _ : state) {
        auto full = Aligned ? KMA::alignedFloat32Array(kShape, *source) : KMA::plainFloat32Array(kShape, *source);
        benchmark::DoNotOptimize(full->dataPointer());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}

BENCHMARK(FloatToHalf<true>)->Name("AlignedFloat32ToFloat16")->Unit(benchmark::kMicrosecond);
BENCHMARK(HalfToFloat<true>)->Name("AlignedFloat16ToFloat32")->Unit(benchmark::kMicrosecond);
BENCHMARK(FloatToHalf<false>)->Name("PlainFloat32ToFloat16")->Unit(benchmark::kMicrosecond);
BENCHMARK(HalfToFloat<false>)->Name("PlainFloat16ToFloat32")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
