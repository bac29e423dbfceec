// The per-window array work of the recognisers and diarizers: half conversion of a 15-second model
// input (portable and F16C routes), copies between dense and padded layouts, and the step-wise fill
// and copy of decoder state. The "bytes_per_second" counters are the bytes read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Core/Float16Conversion.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The fixed seed 7 makes both half-conversion benchmarks convert identical values.
std::vector<float> noise(std::size_t count) {
    std::vector<float> values(count);
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    for (auto& v : values) v = dist(rng);
    return values;
}

void BM_HalfConversionPortable(benchmark::State& state) {
    // 240000 samples is 15 s at 16 kHz.
    const auto source = noise(240000);
    std::vector<std::uint16_t> out(source.size());
    for (auto _ : state) {
        sonaric::Float16Conversion::convertPortable(source.data(), out.data(), source.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Counts bytes read: 240000 floats × 4 bytes = 960000 per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size() * sizeof(float)));
}
BENCHMARK(BM_HalfConversionPortable);

void BM_HalfConversionHardware(benchmark::State& state) {
    // The check runs before any allocation, so a processor without the hardware route reports a
    // skip instead of a timing.
    if (!sonaric::Float16Conversion::hasHardwareConversion()) {
        state.SkipWithError("no F16C on this processor");
        return;
    }
    const auto source = noise(240000);
    std::vector<std::uint16_t> out(source.size());
    for (auto _ : state) {
        sonaric::Float16Conversion::convertHardware(source.data(), out.data(), source.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size() * sizeof(float)));
}
BENCHMARK(BM_HalfConversionHardware);

// A mel window [1, 128, 1501] (rows padded to 1504 in the aligned layout).
void BM_ConvertToFloat16PaddedRows(benchmark::State& state) {
    auto source = sonaric::ANEMemoryUtils::createAlignedArray({1, 128, 1501}, MLMultiArrayDataType::Float32, true);
    // Every iteration returns a freshly converted array, and passing it to DoNotOptimize keeps the
    // conversion from being discarded.
    for (auto _ : state) benchmark::DoNotOptimize(sonaric::ANEMemoryUtils::convertToFloat16(*source));
    // Counts 4 bytes for each of the source's count() float32 elements.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source->count() * 4));
}
BENCHMARK(BM_ConvertToFloat16PaddedRows);

void BM_StrideAwareCopyDenseToPadded(benchmark::State& state) {
    MLMultiArray dense({1, 128, 1501}, MLMultiArrayDataType::Float32);
    auto padded = sonaric::ANEMemoryUtils::createAlignedArray({1, 128, 1501}, MLMultiArrayDataType::Float32, false);
    for (auto _ : state) {
        // Copies the dense [1, 128, 1501] array into the padded layout; ClobberMemory keeps the
        // stores from being optimised away.
        sonaric::ANEMemoryUtils::strideAwareCopy(dense, *padded);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dense.count() * 4));
}
BENCHMARK(BM_StrideAwareCopyDenseToPadded);

// One decoder step's state: [2, 1, 640] filled and copied.
void BM_DecoderStateFillAndCopy(benchmark::State& state) {
    MLMultiArray hidden({2, 1, 640}, MLMultiArrayDataType::Float32);
    MLMultiArray saved({2, 1, 640}, MLMultiArrayDataType::Float32);
    for (auto _ : state) {
        // Each step zeroes 2 × 1 × 640 = 1280 floats and then copies them. No byte counter is set,
        // so only time per iteration is reported.
        sonaric::fill(hidden, 0);
        sonaric::copyContents(saved, hidden);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DecoderStateFillAndCopy);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
