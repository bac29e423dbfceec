// One hour of audio through the Sortformer diarizers with trivial bundles (constant predictions for the
// streaming model, a band average for the offline one), so that what is timed is the framework's own
// work: resampling-free intake, mel framing, chunking, model input copies and readback, the streaming
// state update, stitching and the timeline. Each benchmark reports the real-time factor (audio seconds
// per processing second) and the peak resident memory of its run. Run on one core:
//   taskset -c 0 build/ci/bench/Sonaric/Diarization/Streaming/SortformerDiarizerBench
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerDiarizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerDiarizer.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerModelTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonaric;

// One hour at 16 kHz is 3600 × 16000 = 57,600,000 samples. With 320-sample pieces, the streaming
// loop makes 180,000 `process` calls.
constexpr std::int64_t hourSamples = 3600 * 16000;
constexpr std::int64_t pieceSamples = 320;  // 20 ms

using benchsupport::peakResidentMiB;
using Noise = benchsupport::NoiseSource;

// The hour is filled in one pass by a default-built NoiseSource. It is made once per `wholeHour`
// run, before that run's timed span.
std::vector<float> hour() {
    std::vector<float> samples(static_cast<std::size_t>(hourSamples));
    Noise().fill(samples);
    return samples;
}

struct Bundles {
    // The process id in the folder name keeps runs started at the same time from writing into each
    // other's bundles.
    fs::path directory = fs::temp_directory_path() / ("sortformer-diarizer-bench-" + std::to_string(::getpid()));
    fs::path streaming;
    fs::path offline;
    SortformerConfig config = SortformerConfig::fastV2_1();

    // The row count is the sum of the speaker cache, the FIFO and a chunk's mel frames divided by
    // 8.
    Bundles() {
        fs::create_directories(directory);
        const std::int64_t rows = config.spkcacheLen + config.fifoLen + config.chunkMelFrames() / 8;
        std::vector<double> table(static_cast<std::size_t>(rows * 4));
        // Row r = i / 4 gets 0.9 in column r % 7 and 0.05 elsewhere. Row 2 has 0.9 in column 2,
        // while rows 4 to 6 match no column and stay 0.05 throughout.
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = (i / 4) % 7 == (i % 4) ? 0.9 : 0.05;
        streaming = sortformertest::writeStreamingBundle(config, directory / "Trivial.mlmodelc", {}, table);
        offline = sortformertest::writeOfflineBundle(directory / "TrivialOffline.mlmodelc");
    }
    // The temporary folder and both bundles are removed when the function-local static in
    // `bundles()` is destroyed at program exit.
    ~Bundles() { fs::remove_all(directory); }
};

// Built on first use, so bundle writing happens before any timed span starts.
Bundles& bundles() {
    static Bundles instance;
    return instance;
}

void report(benchmark::State& state, double seconds, double peak) {
    // Audio seconds per processing second: a 36 s run gives 3600 / 36 = 100.
    state.counters["realtime_x"] = 3600.0 / seconds;
    state.counters["peak_MiB"] = peak;
}

void BM_StreamingHourIn20msPieces(benchmark::State& state) {
    AppLogger::setMirrorsToConsole(false);
    auto& b = bundles();
    for (auto _ : state) {
        // A fresh diarizer is loaded in each iteration, before the peak reset and the start time,
        // so loading stays out of the figures.
        SortformerDiarizer diarizer(b.config);
        diarizer.initialize(b.streaming, coreml::MLComputeUnits::cpuOnly);
        Noise noise;
        std::vector<float> piece(pieceSamples);
        benchsupport::resetPeakResidentMemory();
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t at = 0; at < hourSamples; at += pieceSamples) {
            // Pausing keeps noise generation out of the library's own iteration time.
            state.PauseTiming();
            noise.fill(piece);
            state.ResumeTiming();
            diarizer.process(piece);
        }
        // Finalising the session falls inside the measured span, so its flushing work counts
        // toward the real-time factor.
        diarizer.finalizeSession();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reading the frame count keeps the diarizer's work observable to the optimiser.
        benchmark::DoNotOptimize(diarizer.numFramesProcessed());
        report(state, seconds, peakResidentMiB());
    }
}

// Times `diarize` on the whole hour (made once) after `prepare` built a loaded diarizer.
template <class Prepare, class Diarize>
void wholeHour(benchmark::State& state, Prepare prepare, Diarize diarize) {
    AppLogger::setMirrorsToConsole(false);
    // The audio is generated once, outside the iteration loop, so noise generation never enters
    // the timing.
    const auto audio = hour();
    for (auto _ : state) {
        auto diarizer = prepare();
        benchsupport::resetPeakResidentMemory();
        const auto start = std::chrono::steady_clock::now();
        const auto timeline = diarize(*diarizer, audio);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(timeline->numFrames());
        report(state, seconds, peakResidentMiB());
    }
}

void BM_ProcessCompleteHour(benchmark::State& state) {
    wholeHour(
        state,
        [] {
            // Each diarizer is returned through a unique_ptr because `wholeHour` reaches it with
            // `*diarizer`.
            auto diarizer = std::make_unique<SortformerDiarizer>(bundles().config);
            diarizer->initialize(bundles().streaming, coreml::MLComputeUnits::cpuOnly);
            return diarizer;
        },
        [](SortformerDiarizer& diarizer, const std::vector<float>& audio) { return diarizer.processComplete(audio); });
}

void BM_OfflineHour(benchmark::State& state) {
    wholeHour(
        state,
        [] {
            auto diarizer = std::make_unique<OfflineSortformerDiarizer>();
            diarizer->initialize(bundles().offline, coreml::MLComputeUnits::cpuOnly);
            return diarizer;
        },
        [](OfflineSortformerDiarizer& diarizer, const std::vector<float>& audio) {
            return diarizer.processComplete(audio);
        });
}

// One iteration each, since every run already covers an hour of audio and the result is reported
// in seconds.
BENCHMARK(BM_StreamingHourIn20msPieces)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ProcessCompleteHour)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OfflineHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
