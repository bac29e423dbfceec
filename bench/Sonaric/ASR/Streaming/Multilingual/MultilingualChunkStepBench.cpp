// Ten minutes of audio through the multilingual recogniser's chunk step with trivial scripted
// models at the real sizes (128 mel bands, 1.12-s chunks of 14 encoder frames, 1024-wide frames,
// 640-wide projections and predictor state, 13,088 classes), once with the speculative window and
// once with the per-frame loop. Reports the framework's own time per chunk beyond the model
// predictions and the mel front end (target: under 0.5 ms on one core), and the whole step's time
// per chunk. The prefetch is switched off: its mel and encoder run beside the decode, so their time
// could not be taken out of the step's.
// A second benchmark streams one hour of audio in 20-ms pieces through process(): the time of the
// calls that only buffer (target: under 50 us per piece), and the resident memory after the first
// and the last ten minutes (target: flat in the recording's length).
//   build/release/bench/Sonaric/ASR/Streaming/Multilingual/MultilingualChunkStepBench

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::StreamingNemotronMultilingualAsrManager;
namespace ct = coreml::testing;

// Each chunk's encoder output spans 14 frames; the header's 1.12-s chunks make that 80 ms per
// frame.
constexpr std::int64_t frames = 14;
constexpr std::int64_t encoderDim = 1024;
constexpr std::int64_t hidden = 640;
constexpr std::int64_t layers = 2;
// The blank id is the last class: ids 0 to 13086 are tokens, so the joint scores 13,088 classes.
constexpr std::int64_t blank = 13087;
constexpr std::int64_t classes = 13088;
// Rows scored per call by the batched joint model; its inputs and outputs below are sized by it.
constexpr std::int64_t window = 8;

// Time spent inside the scripted models, so that it can be taken out of the step's time.
std::atomic<std::uint64_t> modelNanos{0};

// Wraps a script so that its run time is added to the shared modelNanos counter, which the chunk
// benchmark resets before each pass and subtracts from the step's time.
template <class Script>
std::shared_ptr<coreml::MLModel> timed(coreml::MLModelDescription description, Script script) {
    // The script is captured by value, so state it holds through shared pointers, such as the
    // encoder's chunk counter, stays shared across calls.
    return ct::makeScriptedModel(std::move(description), [script](const ct::ScriptInputs& in, coreml::MLState* state) {
        const auto start = platform::uptimeNanoseconds();
        auto out = script(in, state);
        modelNanos += platform::uptimeNanoseconds() - start;
        return out;
    });
}

// A Float32 array of the given shape; callers write the entries they need and rely on no other
// values.
std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
}

// A token on the first frame of every third chunk, blank otherwise.
StreamingNemotronMultilingualAsrManager::Models models(sonaric::NemotronMultilingualStreamingConfig& config) {
    using D = MLMultiArrayDataType;
    StreamingNemotronMultilingualAsrManager::Models m;
    auto encoded = zeros({1, encoderDim, frames});
    auto projected = zeros({1, frames, 640});
    // Counts encoder calls across copies of the script; a fresh count starts with each call to
    // models(), so each benchmark pass marks the same chunks.
    auto chunkIndex = std::make_shared<std::atomic<std::int64_t>>(0);
    m.encoder =
        timed(ct::describe({ct::arrayFeature("mel", D::Float32, {1, 128, config.totalMelFrames}),
                            ct::arrayFeature("mel_length", D::Int32, {1}),
                            ct::arrayFeature("cache_channel", D::Float32, config.cacheChannelShape),
                            ct::arrayFeature("cache_time", D::Float32, config.cacheTimeShape),
                            ct::arrayFeature("cache_len", D::Int32, {1}), ct::arrayFeature("prompt_id", D::Int32, {1})},
                           {ct::arrayFeature("encoded", D::Float32, {1, encoderDim, frames}),
                            ct::arrayFeature("encoder_proj", D::Float32, {1, frames, 640}),
                            ct::arrayFeature("cache_channel_out", D::Float32, config.cacheChannelShape),
                            ct::arrayFeature("cache_time_out", D::Float32, config.cacheTimeShape),
                            ct::arrayFeature("cache_len_out", D::Int32, {1})}),
              [=](const ct::ScriptInputs& in, coreml::MLState*) {
                  // Calls 0, 3, 6 and so on get marker 1, the rest 0; the third call (index 2)
                  // gives 0.
                  const float marker = (*chunkIndex)++ % 3 == 0 ? 1.0f : 0.0f;
                  auto e = zeros({1, encoderDim, frames});
                  // Only the first channel of the first frame carries the marker, which the fused
                  // argmax model reads as its encoder input's first element.
                  e->set({0, 0, 0}, marker);
                  auto p = zeros({1, frames, 640});
                  p->set({0, 0, 0}, marker);
                  // The caches go back as they came in, so the manager's cache hand-over runs
                  // without any model work.
                  return ct::ScriptOutputs{{"encoded", e},
                                           {"encoder_proj", p},
                                           {"cache_channel_out", in.multiArray("cache_channel")},
                                           {"cache_time_out", in.multiArray("cache_time")},
                                           {"cache_len_out", in.multiArray("cache_len")}};
              });
    // The predictor's h and c state is echoed from input to output, shared by both decoder-step
    // models.
    const auto state = [](const ct::ScriptInputs& in) {
        return ct::ScriptOutputs{{"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
    };
    const std::vector<coreml::MLFeatureDescription> stepInputs{
        ct::arrayFeature("token", D::Int32, {1, 1}), ct::arrayFeature("token_length", D::Int32, {1}),
        ct::arrayFeature("h_in", D::Float32, {layers, 1, hidden}),
        ct::arrayFeature("c_in", D::Float32, {layers, 1, hidden})};
    const std::vector<coreml::MLFeatureDescription> stateOutputs{
        ct::arrayFeature("h_out", D::Float32, {layers, 1, hidden}),
        ct::arrayFeature("c_out", D::Float32, {layers, 1, hidden})};
    // Made once and returned on every decoder call, so no allocation is timed inside the model.
    auto decoderOut = zeros({1, hidden, 1});
    auto decoderOutputs = stateOutputs;
    decoderOutputs.push_back(ct::arrayFeature("decoder_out", D::Float32, {1, hidden, 1}));
    m.decoder = timed(ct::describe(stepInputs, decoderOutputs), [=](const ct::ScriptInputs& in, coreml::MLState*) {
        auto out = state(in);
        out["decoder_out"] = decoderOut;
        return out;
    });
    // Blank everywhere except a marked frame fed the blank.
    auto blankLogits = zeros({1, 1, 1, classes});
    static_cast<float*>(blankLogits->dataPointer())[blank] = 1;
    auto tokenLogits = zeros({1, 1, 1, classes});
    static_cast<float*>(tokenLogits->dataPointer())[42] = 1;
    auto argmaxInputs = stepInputs;
    argmaxInputs.push_back(ct::arrayFeature("encoder", D::Float32, {1, encoderDim, 1}));
    auto argmaxOutputs = stateOutputs;
    argmaxOutputs.push_back(ct::arrayFeature("token_id", D::Int32, {1}));
    m.decoderJointArgmax =
        timed(ct::describe(argmaxInputs, argmaxOutputs), [=](const ct::ScriptInputs& in, coreml::MLState*) {
            // Emits token 42 only on a marked frame fed the blank; the next call then gets token
            // 42 and answers blank, which ends that frame's loop after one emission.
            const bool speak = in.multiArray("encoder")->get(0).floatValue() == 1.0f &&
                               in.multiArray("token")->get(0).int64Value() == blank;
            auto out = state(in);
            out["token_id"] = ct::int32Array({1}, {static_cast<std::int32_t>(speak ? 42 : blank)});
            return out;
        });
    // One logits array, rewritten in place on each call and returned each time; rows points into
    // its storage.
    auto batched = zeros({1, window, 1, classes});
    auto* rows = static_cast<float*>(batched->dataPointer());
    m.jointNoEncProjBatched =
        timed(ct::describe({ct::arrayFeature("encoder_proj", D::Float32, {1, window, 640}),
                            ct::arrayFeature("decoder", D::Float32, {1, hidden, 1})},
                           {ct::arrayFeature("logits", D::Float32, {1, window, 1, classes})}),
              [=](const ct::ScriptInputs& in, coreml::MLState*) {
                  const auto proj = in.multiArray("encoder_proj");
                  // Each of the 8 rows is cleared and then gets a single 1: at id 42 when that
                  // row's first projection value is the marker, else at the blank. Row 0 of a
                  // marked chunk thus scores 42 and rows 1 to 7 the blank.
                  for (std::int64_t i = 0; i < window; ++i) {
                      std::fill(rows + i * classes, rows + (i + 1) * classes, 0.0f);
                      rows[i * classes + (proj->get({0, i, 0}).floatValue() == 1.0f ? 42 : blank)] = 1;
                  }
                  return ct::ScriptOutputs{{"logits", batched}};
              });
    return m;
}

void BM_ChunkStepTenMinutes(benchmark::State& state) {
    const bool speculative = state.range(0) != 0;
    // The speculative window is left to its default when unset and turned off with "0"; the triple
    // stage is off in both cases.
    if (speculative) {
        ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
    } else {
        ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", "0", 1);
    }
    ::setenv("SONARIC_DISABLE_TRIPLE_STAGE", "1", 1);
    sonaric::NemotronMultilingualStreamingConfig config;
    config.decoderLayers = layers;
    // Cache shapes both models and the manager agree on, since the encoder's feature descriptions
    // are built from this config.
    config.cacheChannelShape = {1, 24, 56, 1024};
    config.cacheTimeShape = {1, 24, 1024, 8};
    auto tokenizer = std::make_shared<sonaric::NemotronMultilingualTokenizer>(
        sonaric::Tokenizer(std::map<std::string, std::string>{{"42", "\u2581a"}}), config.langTagTokenIds);
    const std::int64_t chunkSamples = config.chunkSamples();
    // Integer division keeps only whole chunks of ten minutes at 16 kHz: with 17,920 samples per
    // chunk (1.12 s) that is 9,600,000 / 17,920, so 535 chunks.
    const std::int64_t chunks = 600 * 16000 / chunkSamples;
    std::vector<float> audio(static_cast<std::size_t>(chunks * chunkSamples));
    // The modulo keeps the sine's argument small so float precision does not drift over 9.6
    // million samples.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i % 100000));

    double frameworkNanos = 0, stepNanos = 0;
    std::int64_t steps = 0;
    for (auto _ : state) {
        // A new manager and new models each pass, so the chunk counter and any decoder state start
        // over.
        StreamingNemotronMultilingualAsrManager manager;
        manager.installModels(models(config), config, tokenizer);
        // Reset before the clock starts, so only this pass's model time is subtracted.
        modelNanos = 0;
        const auto prepBefore = manager.prepNanos();
        const auto start = platform::uptimeNanoseconds();
        for (std::int64_t n = 0; n < chunks; ++n) {
            const std::span<const float> chunk(audio.data() + n * chunkSamples, static_cast<std::size_t>(chunkSamples));
            manager.processChunk(chunk);
        }
        const double elapsed = static_cast<double>(platform::uptimeNanoseconds() - start);
        stepNanos += elapsed;
        // The framework's share is the wall time less the model scripts' time and the manager's
        // own prep time (the mel front end) measured across the same pass.
        frameworkNanos +=
            elapsed - static_cast<double>(modelNanos.load()) - static_cast<double>(manager.prepNanos() - prepBefore);
        steps += chunks;
    }
    state.counters["ms_per_chunk"] = stepNanos / 1e6 / static_cast<double>(steps);
    state.counters["framework_ms_per_chunk"] = frameworkNanos / 1e6 / static_cast<double>(steps);
    state.SetLabel(speculative ? "speculative window" : "per-frame loop");
    ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
    ::unsetenv("SONARIC_DISABLE_TRIPLE_STAGE");
}
// Arg(1) runs the speculative window first; one iteration is one full ten-minute pass.
BENCHMARK(BM_ChunkStepTenMinutes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// Resident set size in KiB, from /proc.
double residentKiB() {
    return benchsupport::statusKiB("self", "VmRSS:");
}

// Streams the same sine through process() in 320-sample pieces: 57,600,000 / 320 gives 180,000
// pieces for an hour.
void BM_ProcessOneHourIn20MsPieces(benchmark::State& state) {
    ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", "0", 1);
    sonaric::NemotronMultilingualStreamingConfig config;
    config.decoderLayers = layers;
    config.cacheChannelShape = {1, 24, 56, 1024};
    config.cacheTimeShape = {1, 24, 1024, 8};
    auto tokenizer = std::make_shared<sonaric::NemotronMultilingualTokenizer>(
        sonaric::Tokenizer(std::map<std::string, std::string>{{"42", "\u2581a"}}), config.langTagTokenIds);
    constexpr std::int64_t piece = 320;  // 20 ms
    constexpr std::int64_t pieces = 3600 * 16000 / piece;
    std::vector<float> audio(piece);
    double bufferingNanos = 0, bufferingCalls = 0, afterTenMinutes = 0, afterOneHour = 0;
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.installModels(models(config), config, tokenizer);
        for (std::int64_t n = 0; n < pieces; ++n) {
            // The phase continues from n * piece, so consecutive pieces form one unbroken signal.
            for (std::int64_t i = 0; i < piece; ++i)
                audio[static_cast<std::size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(n * piece + i));
            const auto chunksBefore = manager.chunkCount();
            const auto start = platform::uptimeNanoseconds();
            manager.process(audio);
            const auto elapsed = platform::uptimeNanoseconds() - start;
            // A call counts as buffering only when no chunk completed during it; calls that ran a
            // chunk step are left out of the average.
            if (manager.chunkCount() == chunksBefore) {
                bufferingNanos += static_cast<double>(elapsed);
                ++bufferingCalls;
            }
            // pieces / 6 is piece 30,000, that is 600 s in.
            if (n == pieces / 6) afterTenMinutes = residentKiB();
        }
        afterOneHour = residentKiB();
    }
    // Mean time of the buffering calls in microseconds; the resident sizes below go from KiB to
    // MiB.
    state.counters["us_per_buffering_piece"] = bufferingNanos / 1e3 / bufferingCalls;
    state.counters["rss_MiB_at_10_min"] = afterTenMinutes / 1024;
    state.counters["rss_MiB_at_60_min"] = afterOneHour / 1024;
    ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
}
BENCHMARK(BM_ProcessOneHourIn20MsPieces)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
