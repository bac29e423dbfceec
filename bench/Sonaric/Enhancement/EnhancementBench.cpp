// The framework's own work around the enhancement and form-option models, measured with trivial
// scripted models whose predictions return ready arrays:
// - one hour of 16 kHz audio through a QuelvoStream at 256 samples per call (the lock, the input
//   copies, the state hand-over, the output read and the delay bookkeeping); target under 20 us per
//   block beyond the prediction itself, which BM_EnhancePredictionOnly measures alone;
// - `score` with 32 options (encoding, output checks, the softmax); target under 100 us per call
//   beyond the prediction, which BM_ScorePredictionOnly measures alone.
//   build/ci/bench/Sonaric/Enhancement/EnhancementBench

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/Enhancement/QuelvoStream.hpp"
#include "Sonaric/FormOptions/ZimS1FormsManager.hpp"
#include "tests/Sonaric/FormOptions/FormOptionsTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArrayDataType;
namespace scripted = coreml::testing;

// Samples per `enhance` call. It is also the length of the mic, ref and enhanced arrays.
constexpr std::int64_t block = 256;
// 57,600,000 / 256 = 225,000 blocks make one hour.
constexpr std::size_t hourBlocks = 3600 * 16000 / block;

std::shared_ptr<coreml::MLModel> trivialEnhancer() {
    using scripted::arrayFeature;
    // The names and shapes here define the model interface that QuelvoStream is built against: two
    // audio blocks plus two 64-wide state arrays in, and the enhanced block plus the next state
    // out.
    auto description = scripted::describe({arrayFeature("mic", MLMultiArrayDataType::Float32, {1, block}),
                                           arrayFeature("ref", MLMultiArrayDataType::Float32, {1, block}),
                                           arrayFeature("in_gru", MLMultiArrayDataType::Float32, {1, 64}),
                                           arrayFeature("in_conv", MLMultiArrayDataType::Float32, {1, 64})},
                                          {arrayFeature("enhanced", MLMultiArrayDataType::Float32, {1, block}),
                                           arrayFeature("out_gru", MLMultiArrayDataType::Float32, {1, 64}),
                                           arrayFeature("out_conv", MLMultiArrayDataType::Float32, {1, 64})});
    // The output arrays are made once and captured by the script, so each prediction returns the
    // same ready arrays and the measured time is the stream's own work.
    auto enhanced = scripted::floatArray({1, block}, std::vector<float>(block, 0.25f));
    // The recurrent and convolution states come back as zeros on every call, so the hand-over
    // moves the same values each block.
    auto gru = scripted::floatArray({1, 64}, std::vector<float>(64, 0.0f));
    auto conv = scripted::floatArray({1, 64}, std::vector<float>(64, 0.0f));
    return scripted::makeScriptedModel(description, [=](const scripted::ScriptInputs&, coreml::MLState*) {
        return scripted::ScriptOutputs{{"enhanced", enhanced}, {"out_gru", gru}, {"out_conv", conv}};
    });
}

void BM_EnhanceOneHour(benchmark::State& state) {
    const auto model = trivialEnhancer();
    sonaric::QuelvoStream stream(model, block);
    std::vector<float> mic(block), reference(block, 0.0f);
    // The same sine block is fed on every call, with a silent reference.
    for (std::int64_t i = 0; i < block; ++i) mic[static_cast<std::size_t>(i)] = std::sin(0.01f * static_cast<float>(i));
    std::size_t produced = 0;
    for (auto _ : state) {
        // The sizes returned by `enhance` and `flush` are summed so the outputs are used and
        // cannot be discarded.
        for (std::size_t i = 0; i < hourBlocks; ++i) produced += stream.enhance(mic, reference).size();
        produced += stream.flush().size();
    }
    benchmark::DoNotOptimize(produced);
    // Seconds per block (shown with an SI prefix, "1.8u" = 1.8 us).
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(hourBlocks) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A single iteration, because one pass already makes 225,000 calls.
BENCHMARK(BM_EnhanceOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

// The scripted prediction alone, with the stream's inputs, to subtract from the figure above.
void BM_EnhancePredictionOnly(benchmark::State& state) {
    const auto model = trivialEnhancer();
    // These inputs are allocated once, outside the loop, so only the provider construction and the
    // prediction are timed.
    auto mic =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, block}, MLMultiArrayDataType::Float32);
    auto ref =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, block}, MLMultiArrayDataType::Float32);
    auto gru = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 64}, MLMultiArrayDataType::Float32);
    auto conv = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 64}, MLMultiArrayDataType::Float32);
    for (auto _ : state) {
        // The feature provider is rebuilt in each iteration, so building its map is counted along
        // with the prediction.
        coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
            {"mic", mic}, {"ref", ref}, {"in_gru", gru}, {"in_conv", conv}});
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
}
BENCHMARK(BM_EnhancePredictionOnly)->Unit(benchmark::kMicrosecond);

std::shared_ptr<coreml::MLModel> trivialScorer() {
    // The probabilities are uniform, 1/32 = 0.03125 each, so they sum to 1. Each logit is 0.1 × (i
    // % 7); for example, option 9 gets 0.2.
    std::vector<float> logits(32), probabilities(32, 1.0f / 32.0f);
    for (std::size_t i = 0; i < 32; ++i) logits[i] = 0.1f * static_cast<float>(i % 7);
    auto logitArray = scripted::floatArray({1, 32}, logits);
    auto probabilityArray = scripted::floatArray({1, 32}, probabilities);
    // The scorer uses the shared test description, and every prediction returns the same two
    // arrays.
    return scripted::makeScriptedModel(
        formtest::scorerDescription(), [=](const scripted::ScriptInputs&, coreml::MLState*) {
            return scripted::ScriptOutputs{{"logits", logitArray}, {"probabilities", probabilityArray}};
        });
}

void BM_Score32Options(benchmark::State& state) {
    // The scorer is built once, outside the loop; each iteration times one `score` call over all
    // 32 options.
    sonaric::ZimS1FormsManager scorer(trivialScorer());
    std::vector<std::string> options;
    // Every option shares the same wording apart from its number, so encoding work stays similar
    // across options.
    for (int i = 0; i < 32; ++i) options.push_back("Option number " + std::to_string(i) + " with a few more words");
    const std::string context = "The caller described a billing problem with the last invoice and asked for help.";
    for (auto _ : state) benchmark::DoNotOptimize(scorer.score(context, options));
}
BENCHMARK(BM_Score32Options)->Unit(benchmark::kMicrosecond);

void BM_ScorePredictionOnly(benchmark::State& state) {
    const auto model = trivialScorer();
    // Int32 inputs shaped 1×224, 1×32×96 and 1×32 under the names `score` passes to the model.
    // Their contents are left as allocated.
    auto context =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 224}, MLMultiArrayDataType::Int32);
    auto options =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 32, 96}, MLMultiArrayDataType::Int32);
    auto mask = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 32}, MLMultiArrayDataType::Int32);
    for (auto _ : state) {
        coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
            {"context_ids", context}, {"option_ids", options}, {"option_mask", mask}});
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
}
BENCHMARK(BM_ScorePredictionOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
