// One chunk of the streaming Sortformer diarizer's own work around the model: copying the chunk, speaker
// cache and FIFO into the model inputs, reading the outputs back, and the state update with a speaker-
// cache compression on every call. The bundle is trivial (constant predictions, embeddings sliced from
// the chunk), so what is timed is the framework, not a network. Run on one core:
//   taskset -c 0 build/ci/bench/Sonaric/Diarization/Streaming/SortformerChunkBench
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Diarization/Streaming/SortformerModels.hpp"
#include "Sonaric/Diarization/Streaming/SortformerStateUpdater.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerModelTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonaric;
// Short aliases for the config's speaker count and pre-encoder width.
constexpr std::int64_t N = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;

// Writes a trivial model bundle to a temporary directory, loads it for the CPU only, and deletes
// the directory again when destroyed. It also holds a full starting state, one mel chunk and a
// prediction table.
struct Fixture {
    SortformerConfig config;
    fs::path directory;
    std::optional<SortformerModels> models;
    SortformerStreamingState start;  // a full cache and a full FIFO: the next update compresses
    std::vector<float> chunk;
    std::vector<float> preds;

    explicit Fixture(SortformerConfig c) : config(std::move(c)) {
        std::mt19937 random(11);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        // T is a chunk's mel frames divided by 8. It sizes the predictions to cover the cache,
        // FIFO and chunk: (spkcacheLen + fifoLen + T) rows of N values.
        const std::int64_t T = config.chunkMelFrames() / 8;
        preds.resize(static_cast<std::size_t>((config.spkcacheLen + config.fifoLen + T) * N));
        // About 30% of the predictions fall in [0.5, 1.0) and the rest in [0, 0.3).
        for (float& p : preds) p = unit(random) < 0.3f ? unit(random) * 0.5f + 0.5f : unit(random) * 0.3f;
        // The process id in the name keeps bench processes running at the same time out of each
        // other's directories.
        directory = fs::temp_directory_path() / ("sortformer-bench-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        // The predictions are widened to doubles for `writeStreamingBundle`, so the bundle and
        // `preds` hold the same values.
        const std::vector<double> table(preds.begin(), preds.end());
        const fs::path bundle = sortformertest::writeStreamingBundle(config, directory / "Trivial.mlmodelc", {}, table);
        models.emplace(SortformerModels::load(config, bundle, coreml::MLComputeUnits::cpuOnly));
        chunk.resize(static_cast<std::size_t>(config.chunkMelFrames() * SortformerConfig::melFeatures));
        for (float& v : chunk) v = unit(random);
        // The state is rebuilt from the config, then the cache and FIFO are filled to their full
        // lengths.
        start = SortformerStreamingState(config);
        start.spkcache.resize(static_cast<std::size_t>(config.spkcacheLen * D));
        for (float& v : start.spkcache) v = unit(random);
        start.spkcacheLength = config.spkcacheLen;
        // The cache predictions are the first spkcacheLen × N entries of `preds`, the same values
        // the prediction table starts with.
        start.spkcachePreds = std::vector<float>(preds.begin(), preds.begin() + config.spkcacheLen * N);
        start.fifo.resize(static_cast<std::size_t>(config.fifoLen * D));
        for (float& v : start.fifo) v = unit(random);
        start.fifoLength = config.fifoLen;
    }
    // Removes the bundle and its directory, including when the benchmark ends.
    ~Fixture() { fs::remove_all(directory); }
};

// With `withModel` set, the main model runs and the update uses its embeddings and predictions.
// Without it, the embeddings are the first chunkMelFrames/8 × D floats of the mel chunk and the
// predictions are `fixture.preds`, so only the update is timed.
void chunkWork(benchmark::State& state, const SortformerConfig& config, bool withModel) {
    Fixture fixture(config);
    const SortformerStateUpdater updater(config);
    SortformerStreamingState streaming = fixture.start;
    for (auto _ : state) {
        state.PauseTiming();
        streaming = fixture.start;  // keeps every call compressing
        state.ResumeTiming();
        std::span<const float> embeddings;
        std::span<const float> preds = fixture.preds;
        SortformerModels::MainModelOutput output;
        if (withModel) {
            output =
                fixture.models->runMainModel(fixture.chunk, config.chunkMelFrames(), streaming.spkcache,
                                             streaming.spkcacheLength, streaming.fifo, streaming.fifoLength, config);
            // The slice is capped at the output's size, so a chunk length larger than the returned
            // embeddings cannot make `first()` read past the end.
            embeddings = std::span<const float>(output.chunkEmbeddings)
                             .first(static_cast<std::size_t>(std::min<std::int64_t>(
                                 output.chunkLength * D, static_cast<std::int64_t>(output.chunkEmbeddings.size()))));
            preds = output.predictions;
        } else {
            embeddings = std::span<const float>(fixture.chunk)
                             .first(static_cast<std::size_t>(std::min<std::int64_t>(
                                 config.chunkMelFrames() / 8 * D, static_cast<std::int64_t>(fixture.chunk.size()))));
        }
        // This receives the state restored above, whose full cache makes every call compress.
        auto result =
            updater.streamingUpdate(streaming, embeddings, preds, config.chunkLeftContext, config.chunkRightContext);
        benchmark::DoNotOptimize(result.confirmed.data());
    }
}

// Four benchmarks cover the fast and high-context configs, each with and without the model run.
void BM_FastChunk(benchmark::State& state) {
    chunkWork(state, SortformerConfig::fastV2_1(), true);
}
void BM_FastStateUpdate(benchmark::State& state) {
    chunkWork(state, SortformerConfig::fastV2_1(), false);
}
void BM_HighContextChunk(benchmark::State& state) {
    chunkWork(state, SortformerConfig::highContextV2_1(), true);
}
void BM_HighContextStateUpdate(benchmark::State& state) {
    chunkWork(state, SortformerConfig::highContextV2_1(), false);
}
BENCHMARK(BM_FastChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastStateUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HighContextChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HighContextStateUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
