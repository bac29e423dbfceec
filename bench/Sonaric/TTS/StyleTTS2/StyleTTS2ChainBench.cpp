// The StyleTTS2 chain's own time for one chunk of 256 ids on one core: input arrays, the 1,280
// noise deviates, duration rounding, the alignment matrix, both aligned matrix products, the
// one-frame shift and the output reading, with scripted stages that hand back ready-made outputs
// of realistic sizes (4 frames per id: 1,024 frames, 512 x 2,048 decoder features, 307,200 samples).
// The figure includes the model layer's input checks and output copies, so it bounds the chain's
// own time from above. Target: under 20 ms.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t ids = 256;
// Four frames per id gives 1,024 frames; at 300 samples per frame that is 307,200 samples.
constexpr std::int64_t frames = ids * 4;
constexpr std::int64_t samples = frames * 300;
constexpr auto F32 = MLMultiArrayDataType::Float32;
constexpr auto I32 = MLMultiArrayDataType::Int32;

// The element count is the product of the shape's dimensions: {1, 512, 256} gives 131,072 values,
// all set to value.
std::shared_ptr<coreml::MLMultiArray> filled(const Shape& shape, float value) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return ct::floatArray(shape, std::vector<float>(static_cast<std::size_t>(count), value));
}

// Output descriptions are taken from the answer arrays' own shapes, so description and answer
// always agree; the answer is captured by copy and returned unchanged on every call, whatever the
// inputs.
std::shared_ptr<coreml::MLModel> stage(std::vector<coreml::MLFeatureDescription> inputs, ct::ScriptOutputs answer) {
    std::vector<coreml::MLFeatureDescription> described;
    for (const auto& [name, array] : answer) described.push_back(ct::arrayFeature(name, F32, array->shape()));
    return ct::makeScriptedModel(ct::describe(std::move(inputs), std::move(described)),
                                 [answer](const ct::ScriptInputs&, coreml::MLState*) { return answer; });
}

std::shared_ptr<sonaric::StyleTTS2ModelStore> scriptedStore() {
    const auto in = [](const std::string& name, MLMultiArrayDataType type, Shape shape) {
        return ct::arrayFeature(name, type, std::move(shape));
    };
    const Shape row{1, ids}, style{1, 128};
    // Four of the 50 logits of every id are certain: 4 frames each.
    std::vector<float> logits(static_cast<std::size_t>(ids * 50), -30.0f);
    for (std::int64_t t = 0; t < ids; ++t)
        for (int j = 0; j < 4; ++j) logits[static_cast<std::size_t>(t * 50 + j)] = 30.0f;
    // Only slots 0, 2 and 4 to 7 are filled here; the two stages that vary with the id count are
    // installed separately below.
    sonaric::StyleTTS2ModelStore::DefaultModels m;
    m[0] = stage({in("tokens", I32, row), in("input_lengths", I32, {1}), in("text_mask", F32, row)},
                 {{"t_en", filled({1, 512, ids}, 0.5f)}});
    const auto bert = stage({in("tokens", I32, row), in("attention_mask", I32, row)},
                            {{"bert_dur", filled({1, ids, 768}, 0.1f)}, {"d_en", filled({1, 768, ids}, 0.2f)}});
    m[2] = stage({in("mel", F32, {1, 1, 80, 200})}, {{"ref_s", filled({1, 256}, 0.3f)}});
    const auto sampler = stage({in("noise_init", F32, {1, 1, 256}), in("noises_aux", F32, {4, 1, 1, 256}),
                                in("embedding", F32, {1, ids, 768}), in("features", F32, {1, 256})},
                               {{"s_pred", filled({1, 256}, 0.4f)}});
    m[4] = stage({in("d_en", F32, {1, 768, ids}), in("s", F32, style), in("text_mask", F32, row)},
                 {{"d", filled({1, ids, 640}, 0.6f)}, {"logits", ct::floatArray({1, ids, 50}, logits)}});
    // F0 and N have two values per frame, 2,048 each, and the harmonic source one per output
    // sample.
    m[5] =
        stage({in("en", F32, {1, 640, frames}), in("s", F32, style)}, {{"F0_pred", filled({1, 2 * frames}, 1.0f)},
                                                                       {"N_pred", filled({1, 2 * frames}, 2.0f)},
                                                                       {"har_source", filled({1, 1, samples}, 3.0f)}});
    m[6] = stage({in("asr", F32, {1, 512, frames}), in("f0_pred", F32, {1, 2 * frames}),
                  in("n_pred", F32, {1, 2 * frames}), in("ref", F32, style)},
                 {{"x_pre", filled({1, 512, 2 * frames}, 0.5f)}});
    m[7] =
        stage({in("x_pre", F32, {1, 512, 2 * frames}), in("ref", F32, style), in("har_source", F32, {1, 1, samples})},
              {{"waveform", filled({1, samples}, 0.01f)}});
    auto store = std::make_shared<sonaric::StyleTTS2ModelStore>(std::nullopt, coreml::MLComputeUnits::cpuOnly);
    // The bert and sampler stages are keyed by 256, the chunk length, so a chunk of 256 ids
    // selects them.
    store->installForTesting(m, "/unused", {{256, bert}}, {{256, sampler}});
    return store;
}

void ChainOf256Ids(benchmark::State& state) {
    // Logging is kept off the console so printing does not add to the measured time.
    sonaric::AppLogger::setMirrorsToConsole(false);
    sonaric::StyleTTS2Synthesizer synthesizer(scriptedStore());
    std::vector<std::int32_t> tokens(ids);
    // Ids cycle from 1 to 170, never 0.
    for (std::int64_t i = 0; i < ids; ++i) tokens[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(1 + i % 170);
    // 80 bands by 200 frames, matching the 200 passed as the mel length and the reference stage's
    // {1, 1, 80, 200} input.
    const std::vector<float> mel(80 * 200, -4.0f);
    for (auto _ : state) {
        auto wave = synthesizer.synthesize(tokens, mel, 200, 0.3f, 0.7f, 1);
        benchmark::DoNotOptimize(wave.data());
    }
}

}  // namespace

BENCHMARK(ChainOf256Ids)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
