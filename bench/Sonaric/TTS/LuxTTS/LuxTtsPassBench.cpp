// The framework's own work in one LuxTTS synthesis pass on one core, the models left out: the mel of
// a 5-s prompt, the starting noise and four anchor-Euler updates over 1024 x 100 features, the
// vocoder input of the largest bucket and the pause detection over its 48 kHz audio. Target: under
// 15 ms per pass. A second benchmark runs whole passes through the synthesizer with scripted models
// that answer at once, so it adds the array building and reading around the predictions.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsContinuation.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;

// A 180 Hz sine at amplitude 0.3 during voiced spans and exact zeros in the gaps. Time is i /
// rate, so the on/off pattern is the same at any sample rate.
std::vector<float> speechLikeSignal(std::size_t samples, double rate) {
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Syllables of 200 ms with 60-ms gaps.
        const bool voiced = std::fmod(t, 0.26) < 0.2;
        audio[i] = voiced ? static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 180.0 * t)) : 0.0f;
    }
    return audio;
}

void FrameworkWorkPerPass(benchmark::State& state) {
    const LuxTtsMelExtractor extractor;
    // 120,000 samples at 24 kHz is 5 s. The audio below is 554 × 512 = 283,648 samples, about 5.9
    // s at 48 kHz.
    const auto prompt = speechLikeSignal(120000, 24000.0);
    const auto audio = speechLikeSignal(554 * 512, 48000.0);
    // A constant velocity makes the update cost independent of the model's output.
    const std::vector<float> velocity(1024 * 100, 0.25f);
    // Indexed 0 to 4 below, so four steps need five time values.
    const auto times = LuxTtsSolver::timeSteps(4, 0.5);
    std::vector<float> features(1024 * 100);
    std::vector<float> mel(100 * 555);
    for (auto _ : state) {
        const auto promptMel = extractor.extractFlat(prompt);
        benchmark::DoNotOptimize(promptMel.data());
        // A fresh source seeded with 42 on every iteration gives each pass the same starting
        // noise.
        StyleTTS2NoiseSource(42).fill(features);
        for (int k = 0; k < 4; ++k)
            LuxTtsSolver::anchorEulerUpdateInPlace(features, velocity, static_cast<float>(times[k]),
                                                   static_cast<float>(times[k + 1]), k == 3);
        // Turns the frame-major features (frame × 100 + channel) into a channel-major 100 × 555
        // mel scaled by 10. It takes frames 469 to 1023; 469 + 554 = 1023, so the modulo never
        // wraps. For example, c = 2, j = 0 reads features[46902].
        for (int c = 0; c < 100; ++c)
            for (int j = 0; j < 555; ++j) mel[c * 555 + j] = 10.0f * features[(469 + j) % 1024 * 100 + c];
        benchmark::DoNotOptimize(mel.data());
        const auto runs = LuxTtsContinuation::speechRuns(audio, 48000);
        benchmark::DoNotOptimize(LuxTtsContinuation::pauseCount(runs, 48000));
    }
}

void ScriptedSynthesisPass(benchmark::State& state) {
    const std::vector<std::int64_t> frames{1, 1024, 100};
    // Each scripted model returns the same prepared array whatever its inputs, so predictions cost
    // almost nothing.
    auto embeds = ct::floatArray({1, 256, 100}, std::vector<float>(256 * 100, 0.1f));
    auto v = ct::floatArray(frames, std::vector<float>(1024 * 100, 0.25f));
    auto audio = ct::floatArray({1, 555 * 512}, speechLikeSignal(555 * 512, 48000.0));
    auto encoder = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 256}),
                      ct::arrayFeature("padding_mask", MLMultiArrayDataType::Float32, {1, 256})},
                     {ct::arrayFeature("token_embeds", MLMultiArrayDataType::Float32, {1, 256, 100})}),
        [embeds](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"token_embeds", embeds}};
        });
    auto decoder =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("t", MLMultiArrayDataType::Float32, {1}),
                                            ct::arrayFeature("x", MLMultiArrayDataType::Float32, frames),
                                            ct::arrayFeature("text_condition", MLMultiArrayDataType::Float32, frames),
                                            ct::arrayFeature("speech_condition", MLMultiArrayDataType::Float32, frames),
                                            ct::arrayFeature("guidance_scale", MLMultiArrayDataType::Float32, {1}),
                                            ct::arrayFeature("padding_mask", MLMultiArrayDataType::Float32, {1, 1024})},
                                           {ct::arrayFeature("v", MLMultiArrayDataType::Float32, frames)}),
                              [v](const ct::ScriptInputs&, coreml::MLState*) {
                                  return ct::ScriptOutputs{{"v", v}};
                              });
    auto vocoder =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 100, 555})},
                                           {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 555 * 512})}),
                              [audio](const ct::ScriptInputs&, coreml::MLState*) {
                                  return ct::ScriptOutputs{{"audio", audio}};
                              });
    auto store = std::make_shared<LuxTtsModelStore>(std::nullopt, "gpu", std::nullopt);
    // The vocoder is installed only for bucket 555, matching its {1, 100, 555} mel input and 555 ×
    // 512 audio output.
    store->installLoadedForTesting(encoder, decoder, {{555, vocoder}},
                                   std::make_shared<const LuxTtsTokenizer>(LuxTtsTokenizer::parse("_\t0\n")));
    AppLogger::setMirrorsToConsole(false);
    const LuxTtsSynthesizer synthesizer(AppLogger("LuxTtsSynthesizer"), store);
    const auto prompt = speechLikeSignal(120000, 24000.0);
    // 469 prompt frames and 120 prompt tokens: 100 text tokens give 391 generated frames.
    const std::vector<std::int64_t> promptIds(120, 4), textIds(100, 5);
    for (auto _ : state) {
        // The seed is fixed at 42, so every pass does the same work.
        auto result = synthesizer.synthesize(promptIds, textIds, prompt, 42, 1.0f);
        benchmark::DoNotOptimize(result.samples.data());
        const auto runs = LuxTtsContinuation::speechRuns(result.samples, 48000);
        benchmark::DoNotOptimize(LuxTtsContinuation::pauseCount(runs, 48000));
    }
}

}  // namespace

// Both benchmarks report milliseconds per pass.
BENCHMARK(FrameworkWorkPerPass)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptedSynthesisPass)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
