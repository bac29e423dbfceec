// The Nemotron recogniser on the 560 ms layout (full-size caches, decoder state, vocabulary and
// encoder frames) with trivial scripted models that answer preallocated arrays, so that what is
// measured is the framework's own cost: the log-mel front end and the encoder's input assembly per
// chunk, and the bookkeeping around the two predictions of each greedy step. Targets on one core:
// under 1 ms of feature and input assembly per chunk, under 40 µs per greedy step.
//   build/release/bench/Sonaric/ASR/Streaming/Nemotron/NemotronStreamingBench
//
// Counters: BM_NemotronTenMinutes streams ten minutes in 100 ms buffers (a token now and then) and
// reports the real-time factor and the time per chunk; BM_NemotronChunkWithoutFrames is a chunk
// whose encoder answers no frames (front end, input assembly, commit); BM_NemotronGreedySteps is a
// chunk of 7 frames that each emit 10 tokens (70 steps) and reports its cost beyond the empty chunk,
// per step.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::NemotronStreamingConfig;
using sonaric::StreamingNemotronAsrManager;
using namespace coreml::testing;

NemotronStreamingConfig layout560() {
    auto c = NemotronStreamingConfig::readerDefaults();
    c.chunkMs = 560;
    c.chunkMelFrames = 56;
    c.totalMelFrames = 65;
    return c;
}

std::shared_ptr<MLMultiArray> constant(std::vector<std::int64_t> shape, float value,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    for (std::int64_t i = 0; i < array->count(); ++i) array->set(i, coreml::Number(value));
    return array;
}

// `emitting`: whether the joint answers a token (never blank) or blank.
StreamingNemotronAsrManager::Models trivialModels(const NemotronStreamingConfig& c, std::int64_t frames,
                                                  std::shared_ptr<std::atomic<bool>> emitting) {
    const auto f32 = MLMultiArrayDataType::Float32, i32 = MLMultiArrayDataType::Int32;
    const std::vector<std::int64_t> state = {c.decoderLayers, 1, c.decoderHidden};
    auto encoded = constant({1, c.encoderDim, frames}, 0.5f);
    auto channel = constant(c.cacheChannelShape, 0.0f);
    auto time = constant(c.cacheTimeShape, 0.0f);
    auto length = constant({1}, 1.0f, i32);
    auto encoder = makeScriptedModel(
        describe({arrayFeature("mel", f32, {1, c.melFeatures, c.totalMelFrames}), arrayFeature("mel_length", i32, {1}),
                  arrayFeature("cache_channel", f32, c.cacheChannelShape),
                  arrayFeature("cache_time", f32, c.cacheTimeShape), arrayFeature("cache_len", i32, {1})},
                 {arrayFeature("encoded", f32, {1, c.encoderDim, frames}),
                  arrayFeature("cache_channel_out", f32, c.cacheChannelShape),
                  arrayFeature("cache_time_out", f32, c.cacheTimeShape), arrayFeature("cache_len_out", i32, {1})}),
        [=](const ScriptInputs&, coreml::MLState*) {
            return ScriptOutputs{{"encoded", encoded},
                                 {"cache_channel_out", channel},
                                 {"cache_time_out", time},
                                 {"cache_len_out", length}};
        });
    auto decoderOut = constant({1, c.decoderHidden, 1}, 0.25f);
    auto h = constant(state, 0.0f), cell = constant(state, 0.0f);
    auto decoder =
        makeScriptedModel(describe({arrayFeature("token", i32, {1, 1}), arrayFeature("token_length", i32, {1}),
                                    arrayFeature("h_in", f32, state), arrayFeature("c_in", f32, state)},
                                   {arrayFeature("decoder_out", f32, {1, c.decoderHidden, 1}),
                                    arrayFeature("h_out", f32, state), arrayFeature("c_out", f32, state)}),
                          [=](const ScriptInputs&, coreml::MLState*) {
                              return ScriptOutputs{{"decoder_out", decoderOut}, {"h_out", h}, {"c_out", cell}};
                          });
    std::vector<float> tokenLogits(static_cast<std::size_t>(c.blankIdx + 1), 0.0f), blankLogits = tokenLogits;
    tokenLogits[7] = 1.0f;
    blankLogits[static_cast<std::size_t>(c.blankIdx)] = 1.0f;
    auto token = floatArray({1, 1, 1, c.blankIdx + 1}, tokenLogits);
    auto blank = floatArray({1, 1, 1, c.blankIdx + 1}, blankLogits);
    auto joint = makeScriptedModel(describe({arrayFeature("encoder", f32, {1, c.encoderDim, 1}),
                                             arrayFeature("decoder", f32, {1, c.decoderHidden, 1})},
                                            {arrayFeature("logits", f32, {1, 1, 1, c.blankIdx + 1})}),
                                   [=](const ScriptInputs&, coreml::MLState*) {
                                       return ScriptOutputs{{"logits", *emitting ? token : blank}};
                                   });
    auto tokenizer = std::make_shared<const sonaric::Tokenizer>(std::map<std::string, std::string>{{"7", "▁a"}});
    return {encoder, decoder, joint, nullptr, tokenizer};
}

std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i % 100000));
    return samples;
}

void BM_NemotronTenMinutes(benchmark::State& state) {
    constexpr std::int64_t seconds = 600;
    const auto samples = audio(static_cast<std::size_t>(seconds * 16000));
    const auto config = layout560();
    auto emitting = std::make_shared<std::atomic<bool>>(false);
    std::int64_t chunks = 0;
    double elapsed = 0;
    for (auto _ : state) {
        StreamingNemotronAsrManager asr;
        asr.loadModels(trivialModels(config, 7, emitting), config);
        asr.setPartialCallback([](const std::string& text) { benchmark::DoNotOptimize(text.size()); });
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            // A token in one chunk of four, as speech gives.
            *emitting = (at / 8960) % 4 == 0;
            asr.appendSamples(
                std::span<const float>(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
            asr.processBufferedAudio();
        }
        benchmark::DoNotOptimize(asr.finish());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        chunks += asr.processedChunks();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunks) / iterations;
    state.counters["ms_per_chunk"] = elapsed * 1000.0 / static_cast<double>(chunks);
    state.counters["rtf"] = elapsed / (iterations * static_cast<double>(seconds));
}
BENCHMARK(BM_NemotronTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

// Seconds per chunk of `chunks` chunks through a recogniser whose encoder answers `frames` frames.
double secondsPerChunk(std::int64_t frames, bool emit, int chunks) {
    const auto config = layout560();
    auto emitting = std::make_shared<std::atomic<bool>>(emit);
    StreamingNemotronAsrManager asr;
    try {
        asr.loadModels(trivialModels(config, frames, emitting), config);
    } catch (const sonaric::ASRError&) {
        // An encoder without frames fails the load's probe as all-zero; its models stay installed
        // over a fresh stream, which is all this measurement needs.
        if (frames != 0) throw;
    }
    const auto samples = audio(static_cast<std::size_t>(config.chunkSamples()));
    double elapsed = 0;
    for (int i = 0; i < chunks; ++i) {
        asr.appendSamples(samples);
        const auto start = std::chrono::steady_clock::now();
        asr.processBufferedAudio();
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i % 50 == 49) asr.finish();  // keeps the transcript short
    }
    return elapsed / chunks;
}

void BM_NemotronChunkWithoutFrames(benchmark::State& state) {
    double perChunk = 0;
    for (auto _ : state) perChunk = secondsPerChunk(0, false, 500);
    state.counters["ms_per_chunk"] = perChunk * 1000.0;
}
BENCHMARK(BM_NemotronChunkWithoutFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NemotronGreedySteps(benchmark::State& state) {
    double perStep = 0, empty = 0, full = 0;
    for (auto _ : state) {
        empty = secondsPerChunk(0, false, 500);
        full = secondsPerChunk(7, true, 500);  // 7 frames x 10 tokens
        perStep = (full - empty) / 70.0;
    }
    state.counters["us_per_step"] = perStep * 1e6;
    state.counters["ms_per_chunk_70_steps"] = full * 1000.0;
}
BENCHMARK(BM_NemotronGreedySteps)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
