// One hour of 16 kHz audio through the Nemotron-3 live front end in 20-ms pieces, every chunk cut as
// soon as its right context is there, then the end-of-stream flush: mel frames, pre-emphasis, trimming
// and chunk copies, as the streaming diarizer drives them. For comparison, the whole-recording path
// (one centred spectrogram of the hour, then the loader's chunks). Counters: "realtime_x" (audio
// seconds per second of compute), "peak_MiB" (peak resident memory of the run), and for the stream the
// most samples and mel frames held between pieces. Run on one core:
//   taskset -c 0 build/ci/bench/Sonaric/Diarization/Streaming/Nemotron3FrontendBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3FeatureLoader.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StreamingFrontend.hpp"
#include "bench/Support/ProcessMeasures.hpp"

namespace {

using namespace sonaric;

constexpr std::int64_t hourSamples = 3600 * 16000;
constexpr std::int64_t pieceSamples = 320;  // 20 ms

using benchsupport::peakResidentMiB;
using Noise = benchsupport::NoiseSource;

void report(benchmark::State& state, double seconds) {
    state.counters["realtime_x"] = 3600.0 / seconds;
    state.counters["peak_MiB"] = peakResidentMiB();
}

void BM_StreamingFrontendHourIn20msPieces(benchmark::State& state, Nemotron3Config config) {
    for (auto _ : state) {
        Nemotron3StreamingFrontend frontend(config);
        Noise noise;
        std::vector<float> piece(pieceSamples);
        std::int64_t chunks = 0, mostSamples = 0, mostFrames = 0;
        double seconds = 0;
        benchsupport::resetPeakResidentMemory();
        for (std::int64_t at = 0; at < hourSamples; at += pieceSamples) {
            noise.fill(piece);
            const auto start = std::chrono::steady_clock::now();
            frontend.appendAudio(piece);
            while (auto chunk = frontend.nextChunk(false)) {
                benchmark::DoNotOptimize(chunk->features.data());
                ++chunks;
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            mostSamples = std::max(mostSamples, frontend.bufferedSamples());
            mostFrames = std::max(mostFrames, frontend.cachedMelFrames());
        }
        const auto start = std::chrono::steady_clock::now();
        while (auto chunk = frontend.nextChunk(true)) ++chunks;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, seconds);
        state.counters["chunks"] = double(chunks);
        state.counters["mel_frames"] = double(frontend.melFramesComputed());
        state.counters["most_samples_held"] = double(mostSamples);
        state.counters["most_frames_held"] = double(mostFrames);
    }
}

void BM_WholeRecordingHour(benchmark::State& state, Nemotron3Config config) {
    std::vector<float> hour(hourSamples);
    Noise().fill(hour);
    for (auto _ : state) {
        benchsupport::resetPeakResidentMemory();
        const auto start = std::chrono::steady_clock::now();
        auto mel = nemotron3_detail::makeMelSpectrogram(nemotron3_detail::preemphasis)
                       ->computeFlatTransposed(hour, 0.0f, AudioMelSpectrogram::PaddingMode::center);
        Nemotron3FeatureLoader loader(config, std::move(mel.mel), mel.melLength, mel.numFrames);
        std::int64_t chunks = 0;
        while (auto chunk = loader.next()) {
            benchmark::DoNotOptimize(chunk->features.data());
            ++chunks;
        }
        report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["chunks"] = double(chunks);
    }
}

BENCHMARK_CAPTURE(BM_StreamingFrontendHourIn20msPieces, fast, Nemotron3Config::fast())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_StreamingFrontendHourIn20msPieces, ultra, Nemotron3Config::ultraLow())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_StreamingFrontendHourIn20msPieces, c256_split, *Nemotron3Config::preset("c256-split"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeRecordingHour, fast, Nemotron3Config::fast())->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
