// One Canary window decoded greedily with trivial scripted models at the real sizes (128 decoder
// positions, 1024-wide hidden vectors, 16,384 scores, the 10-id prompt, so 118 steps and no end
// token), so that what is measured is the framework's own cost per step: the token and mask update,
// the decoder and projection calls through the model layer, the hidden-vector copy through the
// strides and the argmax over all scores. The models hand back arrays made once.
// Target: under 30 us per step on one core.
//   build/release/bench/Sonaric/ASR/Canary/CanaryDecodeBench

#include <benchmark/benchmark.h>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Canary/CanaryConfig.hpp"
#include "Sonaric/ASR/Canary/CanaryPipeline.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::CanaryConfig;
namespace ct = coreml::testing;

constexpr std::int64_t positions = CanaryConfig::maxDecoderSteps;
constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
constexpr std::int64_t scores = CanaryConfig::vocabSize;
constexpr std::int64_t steps = positions - static_cast<std::int64_t>(CanaryConfig::promptEnTranscribePnc.size());

// Float32 contiguous, or Float16 with the decoder rows padded to 1040 values and the scores a
// column of a two-wide block (the hidden copy and the argmax then go through strides).
struct Layout {
    MLMultiArrayDataType type;
    bool strided;
};

std::shared_ptr<MLMultiArray> decoderOutput(const Layout& layout) {
    const std::vector<std::int64_t> shape{1, positions, hidden};
    auto array = layout.strided ? std::make_shared<MLMultiArray>(shape, layout.type,
                                                                 std::vector<std::int64_t>{positions * 1040, 1040, 1})
                                : std::make_shared<MLMultiArray>(shape, layout.type);
    return array;
}

std::shared_ptr<MLMultiArray> logitsOutput(const Layout& layout) {
    auto array = layout.strided ? std::make_shared<MLMultiArray>(std::vector<std::int64_t>{scores, 1}, layout.type,
                                                                 std::vector<std::int64_t>{2, 1})
                                : std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, scores}, layout.type);
    // Token 42 everywhere: never the end token.
    array->set(42, 1.0);
    return array;
}

void BM_CanaryDecodeStep(benchmark::State& state) {
    const Layout layout{state.range(0) ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32,
                        state.range(0) != 0};
    const auto states = decoderOutput(layout);
    const auto logits = logitsOutput(layout);
    const auto decoder = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, positions}),
                      ct::arrayFeature("decoder_mask", MLMultiArrayDataType::Float32, {1, positions}),
                      ct::arrayFeature("encoder_embeddings", MLMultiArrayDataType::Float32, {1, 188, hidden}),
                      ct::arrayFeature("encoder_mask", MLMultiArrayDataType::Float32, {1, 188})},
                     {ct::arrayFeature("decoder", layout.type, {1, positions, hidden})}),
        [states](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"decoder", states}};
        });
    const auto projection =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("hidden", MLMultiArrayDataType::Float32, {1, hidden})},
                                           {ct::arrayFeature("logits", layout.type, {1, scores})}),
                              [logits](const ct::ScriptInputs&, coreml::MLState*) {
                                  return ct::ScriptOutputs{{"logits", logits}};
                              });
    sonaric::canary::EncodedWindow window{
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 188, hidden}, MLMultiArrayDataType::Float32),
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 188}, MLMultiArrayDataType::Float32)};
    const std::vector<std::int32_t> prompt(CanaryConfig::promptEnTranscribePnc.begin(),
                                           CanaryConfig::promptEnTranscribePnc.end());
    for (auto _ : state) {
        const auto tokens = sonaric::canary::greedyDecode(*decoder, *projection, window, prompt);
        if (static_cast<std::int64_t>(tokens.size()) != steps) state.SkipWithError("unexpected step count");
        benchmark::DoNotOptimize(tokens.data());
    }
    state.SetItemsProcessed(state.iterations() * steps);
    state.counters["us_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * steps),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                       benchmark::Counter::OneK::kIs1000);
    state.SetLabel(layout.strided ? "Float16, strided rows and scores" : "Float32, contiguous");
}
BENCHMARK(BM_CanaryDecodeStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The argmax alone over 16,384 scores.
void BM_CanaryArgmax(benchmark::State& state) {
    const Layout layout{state.range(0) ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32,
                        state.range(0) > 1};
    const auto logits = logitsOutput(layout);
    std::vector<float> scratch;
    for (auto _ : state) benchmark::DoNotOptimize(sonaric::canary::argmaxOfAllElements(*logits, scratch));
    state.SetLabel(state.range(0) == 0 ? "Float32" : state.range(0) == 1 ? "Float16" : "Float16, strided");
}
BENCHMARK(BM_CanaryArgmax)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
