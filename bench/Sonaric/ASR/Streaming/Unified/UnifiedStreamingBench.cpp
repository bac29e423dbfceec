// The live Parakeet unified recogniser on the 320 ms preset (a window every 160 ms: 94,720 samples,
// 593 mel frames, 74 encoder frames of width 1,024, a decoder state of (2, 1, 640)) with trivial
// scripted models that answer preallocated arrays, so that what is measured is the framework's own
// cost per window: the window copy, the front end of 593 frames with its normalisation, the encoder
// input tensors, the frame bookkeeping and the greedy loop around the predictions. Target on one
// core: under 5 ms per window.
//   build/release/bench/Sonaric/ASR/Streaming/Unified/UnifiedStreamingBench
//
// Counters: BM_UnifiedTenMinutes320ms streams ten minutes in 100 ms buffers (a token on every
// decoded frame of one window in four, as speech gives) and reports the real-time factor and the
// time per window; BM_UnifiedFrontEnd593 is the front end alone (log-mel and normalisation of one
// 320 ms-preset window).
//
// The offline recogniser (UnifiedAsrManager) over one hour with the same trivial models: 278 windows
// of 15 s (1,501 mel frames, 188 encoder frames each), a token on every frame (the most the merges,
// words and timings can be given).
// BM_UnifiedOfflineOneHour reports the framework's time per window (window copy, front end, encoder
// inputs, greedy loop, chunk merges at the seams, word merges and timings; target on one core: under
// 20 ms), the real-time factor and the peak resident memory above the hour of audio the caller holds
// (peak_extra_MiB; the recording itself is 220 MiB). BM_UnifiedFrontEnd1501 is the 15-second front end
// alone. Pin to one core with `taskset -c 0`.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedMelExtractor.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::StreamingUnifiedAsrManager;
using sonaric::UnifiedConfig;
using namespace coreml::testing;

constexpr std::int64_t encoderWidth = 1024;

std::shared_ptr<MLMultiArray> constant(std::vector<std::int64_t> shape, float value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(array->dataPointer());
    std::fill(data, data + array->count(), value);
    return array;
}

// `emitting`: whether the joint answers one token per frame or blank throughout. `windowSamples`: the
// front end's window (0: the configuration's live window).
StreamingUnifiedAsrManager::Models trivialModels(const UnifiedConfig& c, std::shared_ptr<std::atomic<bool>> emitting,
                                                 std::int64_t windowSamples = 0) {
    const auto f32 = MLMultiArrayDataType::Float32, i32 = MLMultiArrayDataType::Int32;
    if (windowSamples == 0) windowSamples = c.windowSamples();
    const std::int64_t melFrames = windowSamples / 160 + 1;
    const std::int64_t frames = (windowSamples + c.frameSamples - 1) / c.frameSamples;
    const std::vector<std::int64_t> state = {c.decoderLayers, 1, c.decoderHidden};
    auto encoded = constant({1, encoderWidth, frames}, 0.5f);
    auto encoder = makeScriptedModel(
        describe({arrayFeature("mel", f32, {1, c.melFeatures, melFrames}), arrayFeature("mel_length", i32, {1})},
                 {arrayFeature("encoder", f32, {1, encoderWidth, frames}), arrayFeature("encoder_length", i32, {1})}),
        [=](const ScriptInputs& inputs, coreml::MLState*) {
            const auto length = inputs.multiArray("mel_length")->get(0).int32Value();
            return ScriptOutputs{{"encoder", encoded}, {"encoder_length", int32Array({1}, {length / 8})}};
        });
    auto decoderOut = constant({1, c.decoderHidden, 1}, 0.25f);
    auto h = constant(state, 0.0f), cell = constant(state, 0.0f);
    auto decoder =
        makeScriptedModel(describe({arrayFeature("targets", i32, {1, 1}), arrayFeature("target_length", i32, {1}),
                                    arrayFeature("h_in", f32, state), arrayFeature("c_in", f32, state)},
                                   {arrayFeature("decoder", f32, {1, c.decoderHidden, 1}),
                                    arrayFeature("h_out", f32, state), arrayFeature("c_out", f32, state)}),
                          [=](const ScriptInputs&, coreml::MLState*) {
                              return ScriptOutputs{{"decoder", decoderOut}, {"h_out", h}, {"c_out", cell}};
                          });
    // Tokens 1 ... 500 in turn, so that seams and words have something to align.
    std::vector<std::shared_ptr<MLMultiArray>> tokens;
    for (std::int32_t id = 1; id <= 500; ++id) tokens.push_back(int32Array({1}, {id}));
    auto blank = int32Array({1}, {static_cast<std::int32_t>(c.blankIdx)});
    auto prob = floatArray({1}, {0.9f});
    auto calls = std::make_shared<std::int64_t>(0);
    auto joint = makeScriptedModel(describe({arrayFeature("encoder_step", f32, {1, encoderWidth, 1}),
                                             arrayFeature("decoder_step", f32, {1, c.decoderHidden, 1})},
                                            {arrayFeature("token_id", i32, {1}), arrayFeature("token_prob", f32, {1})}),
                                   [=](const ScriptInputs&, coreml::MLState*) {
                                       // One token per frame: a token, then blank.
                                       const std::int64_t call = (*calls)++;
                                       const bool speak = *emitting && call % 2 == 0;
                                       const auto& token = tokens[static_cast<std::size_t>(call / 2 % 500)];
                                       return ScriptOutputs{{"token_id", speak ? token : blank}, {"token_prob", prob}};
                                   });
    std::map<std::string, std::string> vocab;
    for (int id = 1; id <= 500; ++id) vocab[std::to_string(id)] = (id % 3 == 0 ? "ing" : "▁w") + std::to_string(id);
    auto tokenizer = std::make_shared<const sonaric::Tokenizer>(std::move(vocab));
    return {encoder, decoder, joint, tokenizer};
}

std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i % 100000));
    return samples;
}

void BM_UnifiedTenMinutes320ms(benchmark::State& state) {
    constexpr std::int64_t seconds = 600;
    const auto samples = audio(static_cast<std::size_t>(seconds * 16000));
    const auto config = UnifiedConfig::withContext(2, 2);
    auto emitting = std::make_shared<std::atomic<bool>>(false);
    std::int64_t windows = 0;
    double elapsed = 0;
    for (auto _ : state) {
        StreamingUnifiedAsrManager asr(std::nullopt, config, sonaric::UnifiedEncoderPrecision::int8);
        asr.loadModels(trivialModels(config, emitting));
        asr.setPartialTranscriptCallback([](const std::string& text) { benchmark::DoNotOptimize(text.size()); });
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            // Tokens in one window of four.
            *emitting = (at / 5120) % 4 == 0;
            asr.appendSamples(
                std::span<const float>(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
            asr.processBufferedAudio();
            // A caller that takes its word timings as they come keeps them from piling up.
            if (at % 160'000 == 0) benchmark::DoNotOptimize(asr.consumeWordTimings());
        }
        benchmark::DoNotOptimize(asr.finish());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        windows += asr.processedChunks();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["windows"] = static_cast<double>(windows) / iterations;
    state.counters["ms_per_window"] = elapsed * 1000.0 / static_cast<double>(windows);
    state.counters["rtf"] = elapsed / (iterations * static_cast<double>(seconds));
}
BENCHMARK(BM_UnifiedTenMinutes320ms)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnifiedFrontEnd593(benchmark::State& state) {
    const auto config = UnifiedConfig::withContext(2, 2);
    const auto extractor = sonaric::UnifiedMelExtractor::make(128, config.windowSamples());
    const auto window = audio(static_cast<std::size_t>(config.windowSamples()));
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extract(window, config.windowSamples()));
    state.counters["mel_frames"] = static_cast<double>(extractor.totalFrames);
}
BENCHMARK(BM_UnifiedFrontEnd593)->Unit(benchmark::kMillisecond);

void BM_UnifiedOfflineOneHour(benchmark::State& state) {
    constexpr std::int64_t seconds = 3600;
    const auto config = UnifiedConfig::withContext(13, 13);
    auto emitting = std::make_shared<std::atomic<bool>>(false);
    const auto hour = audio(static_cast<std::size_t>(seconds * 16000));
    std::int64_t windows = 0;
    double elapsed = 0, peakExtra = 0;
    for (auto _ : state) {
        sonaric::UnifiedAsrManager asr(std::nullopt, config, sonaric::UnifiedEncoderPrecision::int8);
        asr.loadModels(trivialModels(config, emitting, 15 * config.sampleRate));
        // A token on every frame: more than speech gives, so the merges and timings weigh their most.
        *emitting = true;
        auto copy = hour;  // the caller's recording, handed over
        const double base = benchsupport::peakResidentMiB();
        benchsupport::resetPeakResidentMemory();
        const auto start = std::chrono::steady_clock::now();
        const auto result = asr.transcribeWithTimings(std::move(copy));
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peakExtra = std::max(peakExtra, benchsupport::peakResidentMiB() - base);
        benchmark::DoNotOptimize(result.text.size());
        windows += static_cast<std::int64_t>(asr.layout().windowStarts(seconds * 16000).size());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["windows"] = static_cast<double>(windows) / iterations;
    state.counters["ms_per_window"] = elapsed * 1000.0 / static_cast<double>(windows);
    state.counters["rtf"] = elapsed / (iterations * static_cast<double>(seconds));
    state.counters["peak_extra_MiB"] = peakExtra;
}
BENCHMARK(BM_UnifiedOfflineOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnifiedFrontEnd1501(benchmark::State& state) {
    const auto extractor = sonaric::UnifiedMelExtractor::make(128, 240'000);
    const auto window = audio(240'000);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extract(window, 239'360));
    state.counters["mel_frames"] = static_cast<double>(extractor.totalFrames);
}
BENCHMARK(BM_UnifiedFrontEnd1501)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
