// One chunk of the Nemotron-3 diarizer's own work around the model: copying the chunk, speaker cache and
// FIFO into the inputs (or projecting and packing them for the split graph), reading the outputs back and
// the state update, with a full cache and FIFO so that every call compresses the cache. The model is
// trivial (constant outputs), so what is timed is the framework, not a network. The projection's matrix
// product is timed on its own as well. Run on one core:
//   taskset -c 0 build/ci/bench/Sonaric/Diarization/Streaming/Nemotron3ChunkBench
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <random>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Models.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StateUpdater.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;
// Short aliases for the config's speaker count, pre-encoder width and upsampling factor, used to
// size every array below.
constexpr std::int64_t ns = Nemotron3Config::numSpeakers;
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
constexpr std::int64_t U = Nemotron3Config::upsampleFactor;

// With `probabilities` set, about 30% of the values fall in [0.5, 1.0) and the rest in [0, 0.3),
// so the predictions mix active and inactive speakers. Otherwise the values are uniform in [0, 1).
std::vector<float> randomValues(std::size_t count, std::mt19937& random, bool probabilities) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out)
        v = probabilities ? (unit(random) < 0.3f ? 0.5f + 0.5f * unit(random) : 0.3f * unit(random)) : unit(random);
    return out;
}

// Holds one config, models built on a scripted model that returns constant outputs, a starting
// state with a full speaker cache and FIFO, and one mel chunk. Each benchmark copies `start` and
// never changes it.
struct Fixture {
    Nemotron3Config config;
    std::optional<Nemotron3Models> models;
    Nemotron3StreamingState start;
    std::vector<float> chunk;

    // `start(config)` relies on member order. `config` is declared first, so it is already moved
    // in when `start` is built from it.
    explicit Fixture(Nemotron3Config c) : config(std::move(c)), start(config) {
        std::mt19937 random(5);
        // P is the packed frame count and E the encoder frames of one chunk. The predictions have
        // P rows, and P × U rows at the higher rate.
        const std::int64_t P = config.packedFrames(), E = config.chunkEncFrames();
        // The outputs are generated once. The script returns the same values on every call, so no
        // timed call pays for random numbers.
        ct::ScriptOutputs outputs{
            {"speaker_preds", ct::floatArray({1, P, ns}, randomValues(P * ns, random, true))},
            {"speaker_preds_10ms", ct::floatArray({1, P * U, ns}, randomValues(P * U * ns, random, true))}};
        std::vector<coreml::MLFeatureDescription> inputs,
            outs{ct::arrayFeature("speaker_preds", MLMultiArrayDataType::Float32, {1, P, ns}),
                 ct::arrayFeature("speaker_preds_10ms", MLMultiArrayDataType::Float32, {1, P * U, ns})};
        std::optional<std::vector<float>> projection;
        // The split graph takes packed inputs of width D plus a bias and a mask, and the models
        // get a projection matrix of `projectionInputs` × D. The other graph takes the raw chunk,
        // cache and FIFO with their lengths, and also returns E × D pre-encode embeddings.
        if (config.splitGraph) {
            inputs = {ct::arrayFeature("packed", MLMultiArrayDataType::Float32, {1, P, D}),
                      ct::arrayFeature("attn_bias", MLMultiArrayDataType::Float32, {1, 1, 1, P}),
                      ct::arrayFeature("output_mask", MLMultiArrayDataType::Float32, {1, P, 1})};
            projection = randomValues(Nemotron3Models::projectionInputs * D, random, false);
        } else {
            inputs = {ct::arrayFeature("chunk", MLMultiArrayDataType::Float32, {1, config.chunkMelFrames(), 128}),
                      ct::arrayFeature("chunk_lengths", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("spkcache", MLMultiArrayDataType::Float32, {1, config.spkcacheLen, D}),
                      ct::arrayFeature("spkcache_lengths", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("fifo", MLMultiArrayDataType::Float32, {1, config.fifoLen, D}),
                      ct::arrayFeature("fifo_lengths", MLMultiArrayDataType::Int32, {1})};
            outs.push_back(ct::arrayFeature("chunk_pre_encode_embs", MLMultiArrayDataType::Float32, {1, E, D}));
            outputs["chunk_pre_encode_embs"] = ct::floatArray({1, E, D}, randomValues(E * D, random, false));
        }
        // The lambda captures `outputs` by value and ignores its inputs.
        auto model = ct::makeScriptedModel(ct::describe(inputs, outs),
                                           [outputs](const ct::ScriptInputs&, coreml::MLState*) { return outputs; });
        // `models` is optional so that it can be built here, once the scripted model exists.
        models.emplace(config, model, randomValues(D, random, false), projection, 0.0);
        chunk = randomValues(config.chunkMelFrames() * config.melFeatures, random, false);
        // The cache and FIFO are filled to their full lengths and marked compressed, so the update
        // on each call has to compress the cache.
        start.spkcache = randomValues(start.spkcache.size(), random, false);
        start.spkcacheLength = config.spkcacheLen;
        start.spkcachePreds = randomValues(start.spkcachePreds.size(), random, true);
        start.spkcacheCompressed = true;
        start.fifo = randomValues(start.fifo.size(), random, false);
        start.fifoLength = config.fifoLen;
    }
};

// Times the model call (`runSplit` or `run`, as `splitGraph` chooses) together with the state
// update. Timing pauses while `start` is copied back, so the copy is not counted.
void chunkWork(benchmark::State& state, const Nemotron3Config& config) {
    Fixture fixture(config);
    const Nemotron3StateUpdater updater(config, fixture.models->silenceEmbedding());
    Nemotron3StreamingState streaming = fixture.start;
    for (auto _ : state) {
        state.PauseTiming();
        streaming = fixture.start;  // keeps every call compressing
        state.ResumeTiming();
        const auto out = config.splitGraph
                             ? fixture.models->runSplit(fixture.chunk, config.chunkMelFrames(), streaming, config)
                             : fixture.models->run(fixture.chunk, config.chunkMelFrames(), streaming, config);
        // The update uses exactly the run's outputs: embeddings, their length, and both prediction
        // rates.
        auto result = updater.update(streaming, out.chunkEmbeddings, out.chunkLength, out.predictions,
                                     out.highResPredictions, config.chunkLeftContext, config.chunkRightContext);
        // Passing the probabilities' data to `DoNotOptimize` keeps the compiler from dropping the
        // update as unused.
        benchmark::DoNotOptimize(result.probabilities.data());
    }
}

// The state update alone, on the outputs of one run.
void updateOnly(benchmark::State& state, const Nemotron3Config& config) {
    // The model runs once, before the loop, and its outputs are reused, so each iteration times
    // only the update.
    Fixture fixture(config);
    const Nemotron3StateUpdater updater(config, fixture.models->silenceEmbedding());
    Nemotron3StreamingState streaming = fixture.start;
    const auto out = config.splitGraph
                         ? fixture.models->runSplit(fixture.chunk, config.chunkMelFrames(), streaming, config)
                         : fixture.models->run(fixture.chunk, config.chunkMelFrames(), streaming, config);
    for (auto _ : state) {
        state.PauseTiming();
        // Restoring the full state each time keeps the cache from shrinking after the first
        // compression, so later iterations cost the same as the first.
        streaming = fixture.start;
        state.ResumeTiming();
        auto result = updater.update(streaming, out.chunkEmbeddings, out.chunkLength, out.predictions,
                                     out.highResPredictions, config.chunkLeftContext, config.chunkRightContext);
        benchmark::DoNotOptimize(result.probabilities.data());
    }
}

// Only the state update, with the fast config.
void BM_FastStateUpdate(benchmark::State& state) {
    updateOnly(state, Nemotron3Config::fast());
}
void BM_FastChunk(benchmark::State& state) {
    chunkWork(state, Nemotron3Config::fast());
}
// The preset's config decides, through `splitGraph`, whether `chunkWork` calls `runSplit` or
// `run`.
void BM_C256SplitChunk(benchmark::State& state) {
    chunkWork(state, *Nemotron3Config::preset("c256-split"));
}

// The split graph's projection alone: [260, 1024] x [1024, 512].
void BM_C256ProjectionSgemm(benchmark::State& state) {
    // E comes from the same preset as the chunk benchmark, so the shapes match its projection.
    std::mt19937 random(3);
    const int E = static_cast<int>(Nemotron3Config::preset("c256-split")->chunkEncFrames());
    const auto a = randomValues(static_cast<std::size_t>(E) * 1024, random, false);
    const auto b = randomValues(1024 * D, random, false);
    std::vector<float> c(static_cast<std::size_t>(E) * D);
    for (auto _ : state) {
        // Row-major C(E × D) = A(E × 1024) · B(1024 × D). With alpha 1 and beta 0, C is
        // overwritten. The leading dimensions equal the row widths: 1024, D and D.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, E, D, 1024, 1.0f, a.data(), 1024, b.data(), D, 0.0f,
                    c.data(), D);
        benchmark::DoNotOptimize(c.data());
    }
}

// Benchmarks run in the order they are registered here, not the order they are defined.
BENCHMARK(BM_FastChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastStateUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_C256SplitChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_C256ProjectionSgemm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
