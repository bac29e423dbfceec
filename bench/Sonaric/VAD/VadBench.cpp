// One hour of 16 kHz audio through both voice activity detectors with trivial scripted models, so
// that what is measured is the framework's own work: chunking, the pooled input arrays, the output
// lookup and checks, the segment builder, and the FSMN chunk loop with its scorer buckets and
// frame state machine. Target: under 2 s per hour for each detector on one core.
//   build/release/bench/Sonaric/VAD/VadBench

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/VAD/FsmnVadManager.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArrayDataType;
namespace scripted = coreml::testing;

// 3,600 s × 16,000 samples per second = 57,600,000 samples.
constexpr std::size_t hourSamples = 3600 * 16000;

std::vector<float> hourOfAudio() {
    std::vector<float> audio(hourSamples);
    // The sine's argument wraps every 100,000 samples, which keeps it small enough for single
    // precision to stay accurate over the hour.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i % 100000));
    return audio;
}

// Speech for 10 s, then 3 s of silence, over and over; the states pass through unchanged.
std::shared_ptr<coreml::MLModel> trivialDetector() {
    using scripted::arrayFeature;
    // Each prediction takes 4,160 samples plus the two 128-value recurrent states.
    auto description = scripted::describe({arrayFeature("audio_input", MLMultiArrayDataType::Float32, {1, 4160}),
                                           arrayFeature("hidden_state", MLMultiArrayDataType::Float32, {1, 128}),
                                           arrayFeature("cell_state", MLMultiArrayDataType::Float32, {1, 128})},
                                          {arrayFeature("vad_output", MLMultiArrayDataType::Float32, {1, 1}),
                                           arrayFeature("new_hidden_state", MLMultiArrayDataType::Float32, {1, 128}),
                                           arrayFeature("new_cell_state", MLMultiArrayDataType::Float32, {1, 128})});
    // The output arrays are made once and returned by every call, so the script does no per-call
    // allocation.
    auto voiced = scripted::floatArray({1, 1}, {0.95f});
    auto silent = scripted::floatArray({1, 1}, {0.05f});
    auto state = scripted::floatArray({1, 128}, std::vector<float>(128, 0.0f));
    // The lambda is captured by copy and is not mutable, so the call counter lives behind a shared
    // pointer that all copies increment.
    auto calls = std::make_shared<std::size_t>(0);
    return scripted::makeScriptedModel(description, [=](const scripted::ScriptInputs&, coreml::MLState*) {
        // Of every 50 calls, the first 39 return 0.95 and the next 11 return 0.05.
        const bool speech = (*calls)++ % 50 < 39;
        return scripted::ScriptOutputs{
            {"vad_output", speech ? voiced : silent}, {"new_hidden_state", state}, {"new_cell_state", state}};
    });
}

void BM_SileroStyleOneHour(benchmark::State& benchState) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    const auto audio = hourOfAudio();
    sonaric::VadManager vad(sonaric::VadConfig::defaultConfig(), trivialDetector());
    std::size_t segments = 0;
    for (auto _ : benchState) {
        const auto results = vad.process(audio);
        // Segments are built from the per-chunk results and the total sample count; their number
        // is kept as a counter.
        segments = vad.segmentSpeech(results, static_cast<std::int64_t>(audio.size()), {}).size();
        benchmark::DoNotOptimize(segments);
    }
    benchState.counters["segments"] = static_cast<double>(segments);
}

void BM_FsmnOneHour(benchmark::State& benchState) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    const auto audio = hourOfAudio();
    using scripted::arrayFeature;
    // A range shape from 1 to 488,320 samples lets the preprocessor take any chunk length up to
    // that, including a shorter last chunk.
    auto waveform = arrayFeature("waveform", MLMultiArrayDataType::Float32, {1, 488320});
    waveform.multiArrayConstraint->shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::range;
    waveform.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 488320}};
    auto preprocessor = scripted::makeScriptedModel(
        scripted::describe({waveform}, {arrayFeature("features", MLMultiArrayDataType::Float32, {1, 0, 400})}),
        [](const scripted::ScriptInputs& inputs, coreml::MLState*) {
            // One feature row per 160 samples: a full 488,320-sample chunk gives 3,052 rows.
            const std::int64_t frames = inputs.multiArray("waveform")->shape()[1] / 160;
            return scripted::ScriptOutputs{
                {"features", std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, frames, 400},
                                                                    MLMultiArrayDataType::Float32)}};
        });
    // The scorer accepts only these four row counts, so the manager's feature rows have to fit one
    // of the buckets.
    auto feats = arrayFeature("feats", MLMultiArrayDataType::Float32, {1, 512, 400});
    feats.multiArrayConstraint->shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::enumerated;
    feats.multiArrayConstraint->shapeConstraint.enumeratedShapes = {
        {1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}};
    // Speech for 10 s, then 3 s of silence, frame by frame.
    auto calls = std::make_shared<std::int64_t>(0);
    auto scorer = scripted::makeScriptedModel(
        scripted::describe({feats}, {arrayFeature("scores", MLMultiArrayDataType::Float32, {1, 0, 1})}),
        [calls](const scripted::ScriptInputs& inputs, coreml::MLState*) {
            const std::int64_t rows = inputs.multiArray("feats")->shape()[1];
            auto scores = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, rows, 1},
                                                                 MLMultiArrayDataType::Float32);
            float* out = static_cast<float*>(scores->dataPointer());
            // A 1,300-row cycle of 1,000 rows at 0.1 and 300 at 0.9; at 160 samples, or 10 ms, per
            // row that is 10 s and 3 s.
            for (std::int64_t t = 0; t < rows; ++t) out[t] = (*calls + t) % 1300 < 1000 ? 0.1f : 0.9f;
            *calls += 3050;
            return scripted::ScriptOutputs{{"scores", scores}};
        });
    sonaric::FsmnVadManager manager({preprocessor, scorer});
    std::size_t segments = 0;
    for (auto _ : benchState) {
        segments = manager.detect(audio).size();
        benchmark::DoNotOptimize(segments);
    }
    benchState.counters["segments"] = static_cast<double>(segments);
}

}  // namespace

// One pass over an hour of audio is long enough that a single iteration per detector is timed.
BENCHMARK(BM_SileroStyleOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FsmnOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
