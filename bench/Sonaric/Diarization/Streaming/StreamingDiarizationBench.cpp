// One hour of streaming diarization work outside the model, on one thread:
// - the timeline taking 1-s chunks of 10 frames x 4 slots (counter "frame_slots": frame-slots per
//   second of compute);
// - the LS-EEND front end turning one hour of 8 kHz audio, given in 100-ms pieces, into normalised
//   log-mel chunks loaded into the model input (counter "x_realtime": audio seconds per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Sonaric/Diarization/Streaming/DiarizerTimeline.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDFeatureProvider.hpp"

namespace {

using namespace sonaric;

// Speech-like activity: each slot talks in turns of a few seconds, with soft edges.
std::vector<float> hourOfProbabilities(std::int64_t frames, std::int64_t slots) {
    std::vector<float> values(static_cast<std::size_t>(frames * slots));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t k = 0; k < slots; ++k) {
            const bool talking = ((f / 37 + k * 3) % 5) < 2;
            values[static_cast<std::size_t>(f * slots + k)] = (talking ? 0.8f : 0.15f) + noise(rng);
        }
    return values;
}

void BM_TimelineHourInOneSecondChunks(benchmark::State& state) {
    constexpr std::int64_t slots = 4;
    constexpr std::int64_t framesPerChunk = 10;
    constexpr std::int64_t frames = 3600 * framesPerChunk;
    const auto probabilities = hourOfProbabilities(frames, slots);
    auto config = DiarizerTimelineConfig(slots, 0.1f, 0.5f, 0.4f, 1, 1, 2, 3);
    config.maxStoredFrames = 600;
    std::size_t segments = 0;
    for (auto _ : state) {
        DiarizerTimeline timeline(config);
        for (std::int64_t c = 0; c + 1 < frames / framesPerChunk; ++c) {
            const auto begin = probabilities.begin() + c * framesPerChunk * slots;
            auto update = timeline.addPredictions(
                std::vector<float>(begin, begin + framesPerChunk * slots),
                std::vector<float>(begin + framesPerChunk * slots, begin + (framesPerChunk + 2) * slots));
            segments += update.finalizedSegments.size();
        }
        benchmark::DoNotOptimize(segments);
    }
    state.counters["frame_slots"] = benchmark::Counter(
        static_cast<double>(frames * slots) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimelineHourInOneSecondChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The geometry of the published 100-ms models: 8 kHz, 23 bands, 10-ms hop, 25-ms window, ten mel
// frames per model frame, seven frames of context.
LSEENDMetadata publishedGeometry() {
    LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 8000;
    m.maxNspks = 4;
    m.hopLength = 80;
    m.winLength = 200;
    m.nMels = 23;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 8;
    m.nUnits = 256;
    m.nHeads = 4;
    m.encNLayers = 4;
    m.decNLayers = 2;
    m.convKernelSize = 15;
    return m;
}

void BM_LSEENDFrontEndHour(benchmark::State& state) {
    const std::size_t rate = 8000;
    std::vector<float> hour(rate * 3600);
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    for (std::size_t i = 0; i < hour.size(); ++i)
        hour[i] = dist(rng) + 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const std::size_t piece = rate / 10;
    std::int64_t chunks = 0;
    for (auto _ : state) {
        LSEENDFeatureProvider provider(publishedGeometry());
        for (std::size_t at = 0; at < hour.size(); at += piece) {
            provider.enqueueAudio(std::span(hour).subspan(at, std::min(piece, hour.size() - at)), std::nullopt, true);
            while (provider.emitNextChunk() != nullptr) ++chunks;
        }
        provider.drainRightContextWithSilence(true);
        while (provider.emitNextChunk() != nullptr) ++chunks;
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LSEENDFrontEndHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
