// Measures one Prosel pass of 481 ids (a full 240-character chunk with its blanks) at the largest
// bucket: 124 positions of 5 frames and 357 of 4 make 2048 frames, so 192 × 2048 latent values are
// sampled. The steps between the two predictions are timed one by one, then the whole pass with
// scripted models that hand back ready-made outputs, on the calling thread.
//
//   ProselPassBench [--rounds 20]
//
// Reported: best and median of the rounds, in milliseconds.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"
#include "Sonaric/TTS/Prosel/ProselSynthesizer.hpp"
#include "bench/Support/RoundTimings.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
namespace ct = coreml::testing;
using benchsupport::milliseconds;
using coreml::MLMultiArrayDataType;

// 481 ids at 4 or 5 frames each: 124 × 5 + 357 × 4 = 620 + 1,428 = 2,048, the value of frames
// below and the one synthesizer bucket installed.
constexpr std::int64_t ids = 481;
constexpr std::int64_t longPositions = 124;  // 5 frames each, the others 4
constexpr std::int64_t frames = 2048;
constexpr std::int64_t channels = 192;
// Arrays are laid out over the encoder's fixed position count, so it must be at least ids; the
// positions past ids keep logw 0 and are cut off before durations are computed.
constexpr std::int64_t positions = ProselConstants::encoderTokens;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = benchsupport::parseRounds(argc, argv, 20);

    std::vector<float> logwValues(positions, 0.0f);
    // The 124 long positions get log(4.5) and the rest log(3.5); the total-frame check in the loop
    // aborts unless the durations step turns these into 5 and 4 frames, giving 2,048.
    for (std::int64_t i = 0; i < ids; ++i) logwValues[i] = std::log(i < longPositions ? 4.5f : 3.5f);
    std::vector<float> meanValues(channels * positions), logsValues(channels * positions);
    // Varied but repeatable values, so the latent sampler reads real-looking data: means run from
    // 0 to 0.996 in steps of 0.001 and log-deviations from -0.5 to -0.4912.
    for (std::size_t e = 0; e < meanValues.size(); ++e) {
        meanValues[e] = 0.001f * static_cast<float>(e % 997);
        logsValues[e] = -0.5f + 0.0001f * static_cast<float>(e % 89);
    }
    // One hop of samples per frame; the sine gives finishAudio non-constant audio to fade and
    // limit.
    std::vector<float> audioValues(frames * ProselConstants::hopLength);
    for (std::size_t j = 0; j < audioValues.size(); ++j) audioValues[j] = std::sin(0.01f * static_cast<float>(j));
    // Built once; both the scripted models and the feature providers below hand back these same
    // arrays every round.
    const auto meanP = ct::floatArray({1, channels, positions}, meanValues);
    const auto logsP = ct::floatArray({1, channels, positions}, logsValues);
    const auto logw = ct::floatArray({1, 1, positions}, logwValues);
    const auto audio = ct::floatArray({1, frames * ProselConstants::hopLength}, audioValues);

    const auto encoder = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, positions}),
                      ct::arrayFeature("x_mask", MLMultiArrayDataType::Float32, {1, 1, positions})},
                     {ct::arrayFeature("m_p", MLMultiArrayDataType::Float32, {1, channels, positions}),
                      ct::arrayFeature("logs_p", MLMultiArrayDataType::Float32, {1, channels, positions}),
                      ct::arrayFeature("logw", MLMultiArrayDataType::Float32, {1, 1, positions})}),
        [&](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"m_p", meanP}, {"logs_p", logsP}, {"logw", logw}};
        });
    const auto synthesizer = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("z_p", MLMultiArrayDataType::Float32, {1, channels, frames}),
                      ct::arrayFeature("y_mask", MLMultiArrayDataType::Float32, {1, 1, frames})},
                     {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, frames * 256})}),
        [&](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"audio", audio}};
        });
    // The store gets the encoder and a single synthesizer for the 2,048-frame bucket, so a pass
    // whose durations sum to anything else finds no bucket of its own.
    auto store =
        std::make_shared<ProselModelStore>(ProselVariant::micro, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    store->installForTesting(encoder, std::nullopt, {{frames, synthesizer}});
    const ProselSynthesizer pass(store, ProselVariant::micro);
    // The scripted encoder ignores its inputs, so the id value does not change the outputs; only
    // the count of 481 matters.
    const std::vector<std::int32_t> tokenIds(ids, 43);

    // Providers holding the encoder and synthesizer outputs let the steps between predictions be
    // timed on their own, without a prediction call.
    const coreml::MLDictionaryFeatureProvider encoderOutputs({{"m_p", meanP}, {"logs_p", logsP}, {"logw", logw}});
    const coreml::MLDictionaryFeatureProvider synthesizerOutputs({{"audio", audio}});

    std::vector<double> readMs, durationMs, sampleMs, finishMs, passMs;
    for (int round = 0; round < rounds; ++round) {
        std::vector<float> m, s, w, samples;
        std::vector<std::int64_t> durations;
        // Output reading is timed in two parts, the encoder's three arrays here and the audio
        // after sampling, and recorded as their sum.
        const double read1 = milliseconds([&] {
            m = ProselSynthesis::floatOutput(encoderOutputs, "m_p");
            s = ProselSynthesis::floatOutput(encoderOutputs, "logs_p");
            w = ProselSynthesis::floatOutput(encoderOutputs, "logw");
        });
        durationMs.push_back(milliseconds([&] {
            // first(ids) keeps only the real ids' log-durations, so padding positions add no
            // frames.
            durations = ProselSynthesis::durations(std::span(w).first(ids), 1.0f);
            // Aborting stops the bench from reporting timings for a pass of the wrong size.
            if (ProselSynthesis::totalFrames(durations) != frames) std::abort();
        }));
        sampleMs.push_back(milliseconds(
            [&] { (void)ProselSynthesis::sampleLatent(m, s, durations, channels, frames, 0.667f, 42 + round); }));
        const double read2 = milliseconds([&] { samples = ProselSynthesis::floatOutput(synthesizerOutputs, "audio"); });
        readMs.push_back(read1 + read2);
        finishMs.push_back(milliseconds([&] { ProselSynthesis::finishAudio(samples, frames); }));
        // The whole pass repeats the same steps plus the scripted predictions and the model
        // layer's input and output handling, so it is at least the sum of the steps above.
        passMs.push_back(milliseconds([&] { (void)pass.synthesize(tokenIds, 0.667f, 1.0f, 42 + round); }));
    }
    // Fixes the precision argument so each of the five reports below prints the same way.
    const auto print = [](const char* label, const std::vector<double>& values) {
        benchsupport::printRounds(label, values, 3);
    };
    std::printf("Prosel pass: %lld ids, %lld frames, %lld x %lld latent values, %d rounds\n",
                static_cast<long long>(ids), static_cast<long long>(frames), static_cast<long long>(channels),
                static_cast<long long>(frames), rounds);
    print("output reading (m_p, logs_p, logw, audio)", readMs);
    print("durations", durationMs);
    print("latent sampling (noise included)", sampleMs);
    print("cut, fades and limits", finishMs);
    print("whole pass with scripted models", passMs);
    return 0;
}
