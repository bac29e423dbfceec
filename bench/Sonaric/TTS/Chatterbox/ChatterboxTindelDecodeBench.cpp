// The host side of a Chatterbox Tindel decode step on one core, at the recommended sampling values
// (temperature 0.8, top-k 1000, top-p 0.95, penalty 1.2). Target: under 150 microseconds per step.
//
// TindelDecodeStep runs whole syntheses with scripted models that answer ready-made logits, and
// reports the synthesizer's own decode time divided by its steps: sampling, the step's input writes,
// the prediction call through the model layer and the check and read of the logits. TindelSampleToken
// is the sampler alone.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSampler.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSynthesizer.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;
// Index 6562, the last entry, is set apart: the model-like logits hold it at -20, and the decode
// script's array from step 400 raises it to 100.
constexpr std::int64_t vocab = 6563;
// H is the width of every embedding table row and the last dimension of inputs_embeds.
constexpr std::int64_t H = 768;
// The number of decode calls after which the scripted decoder switches to the array that favours
// index 6562.
constexpr std::int64_t stepsBeforeStop = 400;

// Logits shaped like a language model's: a few dozen strong candidates over a long tail.
std::vector<float> modelLikeLogits(int variant) {
    // Each value is 4 * sin(x) * sin(0.013 x) - 2, which falls in [-6, 2]. The slow factor
    // sin(0.013 x) lets peaks stand out only in some bands. For i = 0 and variant 0 the value is
    // -2.
    std::vector<float> logits(vocab);
    for (std::int64_t i = 0; i < vocab; ++i) {
        // Each variant shifts x by 1.7, so the 16 variants place their peaks at different indices.
        const float x = static_cast<float>(i) * 0.37f + static_cast<float>(variant) * 1.7f;
        logits[static_cast<std::size_t>(i)] = 4.0f * std::sin(x) * std::sin(x * 0.013f) - 2.0f;
    }
    // -20 is far below the floor of -6 for the other entries, so this index almost never wins in
    // these arrays.
    logits[6562] = -20.0f;
    return logits;
}

void TindelSampleToken(benchmark::State& state) {
    std::vector<std::vector<float>> variants;
    // The 16 variants are computed once, before timing starts.
    for (int v = 0; v < 16; ++v) variants.push_back(modelLikeLogits(v));
    std::vector<std::int64_t> history;
    for (int i = 0; i < 200; ++i) history.push_back(i * 37 % 6561);
    sonaric::ChatterboxTindelSampler sampler;
    std::uint64_t random = 1;
    std::vector<float> logits(vocab);
    std::size_t k = 0;
    for (auto _ : state) {
        // The variant is copied back into the buffer on every iteration, so each call starts from
        // unchanged values whatever the sampler does with the buffer. The copy of 6563 floats is
        // inside the timed loop.
        logits = variants[k++ % variants.size()];
        benchmark::DoNotOptimize(sampler.sampleToken(logits, history, random));
    }
}
BENCHMARK(TindelSampleToken)->Unit(benchmark::kMicrosecond);

// Builds a table of rows x H values, all equal to value.
sonaric::ChatterboxTables::Table filled(std::int64_t rows, float value) {
    sonaric::ChatterboxTables::Table table;
    table.rows = rows;
    table.cols = H;
    table.values.assign(static_cast<std::size_t>(rows * H), value);
    return table;
}

// steps is held by reference by the prefill and decode scripts and by the caller. It must outlive
// the returned models while they run.
sonaric::ChatterboxTindelModels scriptedModels(const std::filesystem::path& folder, std::int64_t& steps) {
    std::filesystem::create_directories(folder);
    // Minimal tokenizer files: a three-entry vocabulary, empty merges and no added tokens.
    std::ofstream(folder / "vocab.json") << R"({"A": 1, "a": 2, ".": 3})";
    std::ofstream(folder / "merges.txt") << "";
    std::ofstream(folder / "added_tokens.json") << "{}";

    // The logit arrays sit behind a shared_ptr, so both lambdas copy a pointer rather than the 16
    // arrays.
    auto logitArrays = std::make_shared<std::vector<std::shared_ptr<MLMultiArray>>>();
    for (int v = 0; v < 16; ++v) logitArrays->push_back(ct::floatArray({1, vocab}, modelLikeLogits(v)));
    std::vector<float> stop(vocab, 0.0f);
    stop[6562] = 100.0f;
    const auto stopArray = ct::floatArray({1, vocab}, stop);
    const std::int64_t n = sonaric::chatterboxTindelCacheLayerElements;
    // A single Float16 array of 12 x n is returned as both kv_k and kv_v from prefill.
    const auto cache = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{12, n}, MLMultiArrayDataType::Float16);

    std::vector<coreml::MLFeatureDescription> states;
    for (int l = 0; l < 12; ++l) {
        states.push_back(ct::stateFeature("kv_k_" + std::to_string(l), MLMultiArrayDataType::Float16, {n}));
        states.push_back(ct::stateFeature("kv_v_" + std::to_string(l), MLMultiArrayDataType::Float16, {n}));
    }
    sonaric::ChatterboxTindelModels models;
    models.prefill = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {1, 512, H}),
                      ct::arrayFeature("input_len", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, vocab}),
                      ct::arrayFeature("kv_k", MLMultiArrayDataType::Float16, {12, n}),
                      ct::arrayFeature("kv_v", MLMultiArrayDataType::Float16, {12, n})}),
        [=, &steps](const ct::ScriptInputs&, coreml::MLState*) {
            // Prefill resets the shared counter, so each synthesis counts its decode calls from
            // zero.
            steps = 0;
            return ct::ScriptOutputs{{"logits", logitArrays->at(0)}, {"kv_k", cache}, {"kv_v", cache}};
        });
    models.decode = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("inputs_embeds", MLMultiArrayDataType::Float32, {1, 1, H}),
                      ct::arrayFeature("cur_len", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, vocab})}, states),
        [=, &steps](const ct::ScriptInputs&, coreml::MLState*) {
            ++steps;
            // Step 1 returns variant 1 and step 16 returns variant 0 (16 % 16). From step 400 on,
            // the stop array is returned.
            const auto& logits = steps >= stepsBeforeStop ? stopArray : logitArrays->at(steps % logitArrays->size());
            return ct::ScriptOutputs{{"logits", logits}};
        });
    models.flow = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 500}),
                      ct::arrayFeature("token_len", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("prompt_len", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("prompt_feat", MLMultiArrayDataType::Float32, {1, 1000, 80}),
                      ct::arrayFeature("embedding", MLMultiArrayDataType::Float32, {1, 192}),
                      ct::arrayFeature("z", MLMultiArrayDataType::Float32, {1, 80, 1000})},
                     {ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, 1000})}),
        [](const ct::ScriptInputs&, coreml::MLState*) {
            // Each call returns a new 1 x 80 x 1000 array matching the declared mel output.
            return ct::ScriptOutputs{{"mel", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 80, 1000},
                                                                            MLMultiArrayDataType::Float32)}};
        });
    models.vocoder = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, 1000}),
                      ct::arrayFeature("phase_vec", MLMultiArrayDataType::Float32, {1, 9, 1}),
                      ct::arrayFeature("noise", MLMultiArrayDataType::Float32, {1, 9, 480000})},
                     {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 480000})}),
        [](const ct::ScriptInputs&, coreml::MLState*) {
            // Each call returns a new 1 x 480000 array matching the declared audio output.
            return ct::ScriptOutputs{{"audio", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 480000},
                                                                              MLMultiArrayDataType::Float32)}};
        });
    // The tokenizer reads the files written above, which is why the folder is created first.
    models.tokenizer = std::make_shared<sonaric::ChatterboxTindelTokenizer>(
        folder / "vocab.json", folder / "merges.txt", folder / "added_tokens.json");
    auto tables = std::make_shared<sonaric::ChatterboxTables::Tindel>();
    // textEmb has 8 rows and speechEmb has one row per vocab entry, all H wide.
    tables->textEmb = filled(8, 0.1f);
    tables->speechEmb = filled(vocab, 0.2f);
    models.tables = tables;
    // A built-in voice of the usual size: 34 conditioning rows, 50 prompt tokens.
    auto voice = std::make_shared<sonaric::ChatterboxTables::Voice>();
    // 34 rows of condEmb, 50 prompt tokens all set to 7, a promptFeat table of 100 x 80 = 8000
    // values and a 192-value embedding, matching the flow model's embedding input.
    voice->condEmb = filled(34, 0.3f);
    voice->promptTokens.assign(50, 7);
    voice->promptFeat.rows = 100;
    voice->promptFeat.cols = 80;
    voice->promptFeat.values.assign(8000, 0.0f);
    voice->embedding.assign(192, 0.0f);
    models.voice = voice;
    return models;
}

void TindelDecodeStep(benchmark::State& state) {
    // The process id in the folder name keeps concurrent runs from sharing files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("chatterbox-tindel-bench-" + std::to_string(::getpid()));
    std::int64_t steps = 0;
    // steps is declared before the synthesizer, so the reference the scripts hold stays valid for
    // the whole function.
    const sonaric::ChatterboxTindelSynthesizer synthesizer{scriptedModels(folder, steps)};
    std::uint64_t seed = 1;
    for (auto _ : state) {
        // The seed advances each round, so each synthesis samples differently.
        const auto result = synthesizer.synthesize("a a a a a a a a a a a a.", seed++);
        // With manual time, each iteration reports the average host time per decode step, not the
        // whole synthesis.
        state.SetIterationTime(result.decodeSeconds / static_cast<double>(result.decodeSteps));
        // The counter is overwritten on each iteration and shows the step count of the last
        // synthesis.
        state.counters["steps"] = static_cast<double>(result.decodeSteps);
    }
    // The folder is removed after all iterations have finished.
    std::filesystem::remove_all(folder);
}
// Five iterations with manual time, in microseconds, against the 150-microsecond target.
BENCHMARK(TindelDecodeStep)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
