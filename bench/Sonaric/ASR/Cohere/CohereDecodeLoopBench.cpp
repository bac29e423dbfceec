// The Cohere greedy decode loop with a trivial scripted decoder, so that what is measured is the
// framework's own cost per step: building the step's inputs, the model stand-in's input checks, the
// float16 logits widened to floats, the score rules and the argmax over 16,384 scores, and the hand-
// over of the 16 caches. The decoder answers preallocated arrays (logits and two alternating sets of
// caches) and never emits the end token, so every call runs the full 108 steps. Target: under 30 µs
// per step. The "step" counter is the time per decoder step.
//
// BM_LogitsStep isolates the part that scales with the vocabulary: the float16 conversion of 16,384
// scores and the argmax over them.

#include <benchmark/benchmark.h>

#include <random>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASR/Cohere/CoherePipeline.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"
#include "tests/Support/Cohere/ScriptedCohere.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace coreml;
using namespace coreml::testing;

constexpr std::int64_t vocabulary = sonaric::CohereAsrConfig::vocabSize;
const std::vector<std::int64_t> cacheShape{1, 8, 108, 128};

// Random logits whose best entry is never the end token.
std::shared_ptr<MLMultiArray> halfLogits() {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> score(-8.0f, 8.0f);
    std::vector<float> values(static_cast<std::size_t>(vocabulary));
    for (auto& v : values) v = score(random);
    values[3] = -20.0f;
    values[1234] = 20.0f;
    return floatArray({1, 1, vocabulary}, values)->converted(MLMultiArrayDataType::Float16);
}

std::shared_ptr<MLModel> trivialDecoder() {
    coheretest::DecoderPlan plan;
    plan.cacheType = MLMultiArrayDataType::Float16;
    plan.logitsType = MLMultiArrayDataType::Float16;
    auto description = coheretest::decoderDescription(plan, vocabulary);
    std::vector<std::string> names;
    for (const auto& output : description.outputDescriptions())
        if (output.name != "logits") names.push_back(output.name);
    auto logits = halfLogits();
    std::array<ScriptOutputs, 2> sets;
    for (auto& set : sets) {
        set["logits"] = logits;
        for (const auto& name : names)
            set[name] = std::make_shared<MLMultiArray>(cacheShape, MLMultiArrayDataType::Float16);
    }
    auto step = std::make_shared<std::size_t>(0);
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    return makeScriptedModel(
        std::move(description),
        [sets = std::move(sets), step](const ScriptInputs&, MLState*) { return sets[(*step)++ % 2]; }, configuration);
}

void BM_DecodeLoop(benchmark::State& state) {
    const auto decoder = trivialDecoder();
    auto hidden =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 438, 1280}, MLMultiArrayDataType::Float32);
    const std::int64_t ngram = state.range(0);
    const float penalty = ngram > 0 ? 1.1f : 1.0f;
    std::size_t steps = 0;
    for (auto _ : state) {
        const auto tokens = sonaric::CoherePipeline::greedyDecode(
            hidden, 200, sonaric::CohereAsrConfig::Language::english, 200, ngram, *decoder, true, penalty);
        steps += tokens.size() + 9;
        benchmark::DoNotOptimize(tokens.data());
    }
    state.counters["step"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 0: the score rules off; 3: a repetition penalty of 1.1 and 3-gram bans, as a caller would set them.
BENCHMARK(BM_DecodeLoop)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_LogitsStep(benchmark::State& state) {
    const auto logits = halfLogits();
    std::vector<float> scores(static_cast<std::size_t>(vocabulary));
    for (auto _ : state) {
        sonaric::readFloats(*logits, 0, 1, vocabulary, scores.data());
        benchmark::DoNotOptimize(sonaric::argmaxFromNegativeInfinity(scores.data(), vocabulary));
    }
}
BENCHMARK(BM_LogitsStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
