// The host side of Chatterbox generation on one core. Targets: one decode step's host work under
// 100 microseconds, the transfer of both caches into the decode state under 150 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesizer.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArrayDataType;
// The logits buffer holds two rows of this length back to back, and the guided mix reads the
// second row at an offset of vocab.
constexpr std::int64_t vocab = 8194;

void DecodeStepHostWork(benchmark::State& state) {
    // A sine pattern fills both rows with values between -6 and 6, so no random generator runs
    // before the loop.
    std::vector<float> logits(2 * vocab);
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(static_cast<float>(i) * 0.13f) * 6.0f;
    std::vector<float> attentionRow(300, 0.01f);
    // speechEmb is vocab rows of 1024 and speechPos is 1024 rows of 1024. The loop reads one row
    // of each with indices that it keeps in range.
    std::vector<float> speechEmb(vocab * 1024, 0.01f), speechPos(1024 * 1024, 0.02f);
    std::vector<float> guided(vocab), embeds(2 * 1024);
    // Every pushed value is i * 37 % 6561 and so lies below 6561. The last one, for i = 199, is
    // 7363 % 6561 = 802.
    std::vector<std::int64_t> history{6561};
    for (int i = 0; i < 200; ++i) history.push_back(i * 37 % 6561);
    const sonaric::ChatterboxSamplingParameters sampling;
    std::uint64_t random = 1;
    // The analyzer is built outside the timed loop, so its construction is not measured and every
    // iteration steps the same object.
    sonaric::ChatterboxAlignmentAnalyzer analyzer(34, 34 + 60, 6562);
    std::int64_t k = 0;
    const std::int64_t shape[] = {2, 1, 1024};
    for (auto _ : state) {
        // The first row is pushed away from the second by half their difference. For example, 2
        // and 1 give 2 + 0.5 * 1 = 2.5.
        for (std::int64_t i = 0; i < vocab; ++i) guided[i] = logits[i] + 0.5f * (logits[i] - logits[vocab + i]);
        const std::span<const float> rows[] = {attentionRow};
        // With history.back() at 802, the third argument cycles through 802, 803 and 804 as k
        // advances.
        analyzer.step(guided, rows, history.back() + k % 3);
        const auto token = sonaric::chatterboxSampleToken(guided, history, random, sampling);
        // Reducing the token modulo 6561 keeps t below 6561, which is inside the vocab rows of
        // speechEmb.
        const auto t = static_cast<std::size_t>(token % 6561);
        // p runs from 1 to 1023 and then starts again: k = 0 gives 1, k = 1022 gives 1023 and k =
        // 1023 gives 1. Row 0 is never read and p stays within the 1024 rows. The loop below
        // writes the same sum into both halves of embeds.
        const auto p = static_cast<std::size_t>(k % 1023 + 1);
        for (std::size_t c = 0; c < 1024; ++c)
            embeds[c] = embeds[1024 + c] = speechEmb[t * 1024 + c] + speechPos[p * 1024 + c];
        // A fresh 2 x 1 x 1024 float array is built from embeds on every iteration, so its
        // allocation and copy count toward the step time.
        auto array = sonaric::SynthesisRuntime::makeFloat32MultiArray(embeds, shape);
        benchmark::DoNotOptimize(array);
        ++k;
    }
}
// Results are reported in microseconds, to compare against the 100-microsecond target.
BENCHMARK(DecodeStepHostWork)->Unit(benchmark::kMicrosecond);

void CacheTransferIntoState(benchmark::State& state) {
    namespace ct = coreml::testing;
    const std::int64_t n = sonaric::chatterboxCacheLayerElements;
    std::vector<coreml::MLFeatureDescription> states;
    // Each of the 30 layers gets two Float16 state features of n elements, kv_k_l and kv_v_l,
    // which makes 60 states.
    for (int l = 0; l < 30; ++l) {
        states.push_back(ct::stateFeature("kv_k_" + std::to_string(l), MLMultiArrayDataType::Float16, {n}));
        states.push_back(ct::stateFeature("kv_v_" + std::to_string(l), MLMultiArrayDataType::Float16, {n}));
    }
    // The script returns no outputs. This benchmark never calls predict, so only the model's state
    // description matters.
    const auto model =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("x", MLMultiArrayDataType::Float32, {1})},
                                           {ct::arrayFeature("y", MLMultiArrayDataType::Float32, {1})}, states),
                              [](const ct::ScriptInputs&, coreml::MLState*) { return ct::ScriptOutputs{}; });
    // Argument 16 gives a Float16 source, which has the same type as the Float16 states. Any other
    // argument, here 32, gives a Float32 source.
    const auto type = state.range(0) == 16 ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32;
    coreml::MLMultiArray keys({30, n}, type), values({30, n}, type);
    // The state is made once, so every timed transfer writes into the same state.
    const auto decodeState = model->makeState();
    for (auto _ : state) sonaric::chatterboxTransferCaches(keys, values, *decodeState);
}
// Five fixed iterations per type, reported in milliseconds against the 150 ms target.
BENCHMARK(CacheTransferIntoState)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
