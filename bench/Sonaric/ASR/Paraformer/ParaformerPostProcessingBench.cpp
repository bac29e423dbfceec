// What one 512-frame Paraformer transcription computes around its models: continuous
// integrate-and-fire over 512 encoder rows of 512 values (128 tokens), and the word timings of those
// tokens (the argmax of 128 logits rows over an 8,404-piece vocabulary, the fire search, the 10 ms
// envelope of 10 s of audio and the span fitting). Target: under 2 ms in all on one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "Sonaric/ASR/Paraformer/ParaformerPipeline.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerTimestamps.hpp"

namespace {

using namespace sonaric;

constexpr std::int64_t frames = 512, width = 512, tokens = 128, pieces = 8404;

struct Inputs {
    paraformer::FloatRows rows{width, {}};
    std::vector<float> alphas;
    std::shared_ptr<coreml::MLMultiArray> logits;
    std::vector<float> audio;
    TokenVocabulary vocabulary;
};

const Inputs& inputs() {
    static const Inputs made = [] {
        Inputs in;
        std::mt19937 rng(3);
        std::normal_distribution<float> value(0.0f, 1.0f);
        in.rows.values.resize(static_cast<std::size_t>(frames * width));
        for (auto& v : in.rows.values) v = value(rng);
        in.alphas.assign(frames, 0.25f);  // 128 tokens
        in.logits = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, tokens, pieces},
                                                           coreml::MLMultiArrayDataType::Float32);
        auto* scores = static_cast<float*>(in.logits->dataPointer());
        for (std::int64_t i = 0; i < tokens * pieces; ++i) scores[i] = value(rng);
        // 10 s of syllable-like bursts: 200 ms of tone, 100 ms of quiet.
        in.audio.resize(160000);
        for (std::size_t i = 0; i < in.audio.size(); ++i) {
            const bool loud = (i / 1600) % 3 != 2;
            in.audio[i] = (loud ? 0.3f : 0.003f) * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        }
        for (std::int64_t id = 0; id < pieces; ++id) in.vocabulary[id] = (id % 5 == 0 ? "\u2581p" : "p@@");
        return in;
    }();
    return made;
}

void BM_ContinuousIntegrateAndFire(benchmark::State& state) {
    const auto& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(paraformer::continuousIntegrateAndFire(in.rows, in.alphas));
}

void BM_Timestamps(benchmark::State& state) {
    const auto& in = inputs();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            paraformer::buildTimestampedSegments(*in.logits, tokens, in.alphas, in.audio, in.vocabulary));
}

// What a timestamped transcription computes besides its four predictions.
void BM_PostProcessing(benchmark::State& state) {
    const auto& in = inputs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(paraformer::continuousIntegrateAndFire(in.rows, in.alphas));
        benchmark::DoNotOptimize(
            paraformer::buildTimestampedSegments(*in.logits, tokens, in.alphas, in.audio, in.vocabulary));
    }
}

BENCHMARK(BM_ContinuousIntegrateAndFire)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timestamps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostProcessing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
