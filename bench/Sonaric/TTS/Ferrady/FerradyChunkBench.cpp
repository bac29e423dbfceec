// Measures the framework's own work in one 4,000-frame Ferrady chunk (500 ids of 8 frames each):
// the steps between and around the two predictions, timed one by one on the calling thread, and the
// whole chunk with scripted models that hand back ready-made outputs.
//
//   FerradyChunkBench [--rounds 10]
//
// Reported: best and median of the rounds, in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonaric/TTS/Ferrady/FerradyConstants.hpp"
#include "Sonaric/TTS/Ferrady/FerradyManager.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "bench/Support/RoundTimings.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
namespace ct = coreml::testing;
using benchsupport::milliseconds;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t ids = 500;
constexpr std::int64_t framesPerId = 8;
// 500 ids of 8 frames each gives 4,000 frames.
constexpr std::int64_t frames = ids * framesPerId;  // 4,000
// The sample count follows from the frame count times the per-frame sample count.
constexpr std::int64_t samples = frames * FerradyConstants::samplesPerFrame;
constexpr std::int64_t prosody = FerradyConstants::prosodyChannels;
constexpr std::int64_t text = FerradyConstants::textChannels;

}  // namespace

int main(int argc, char** argv) {
    // Reads --rounds from the command line and defaults to 10.
    const int rounds = benchsupport::parseRounds(argc, argv, 10);

    // Every id gets a duration of 8, so the expanded length is 500 * 8 = 4,000, which matches the
    // frames passed to expandByDurations.
    const std::vector<float> durationValues(ids, static_cast<float>(framesPerId));
    const auto d = ct::floatArray({1, prosody, ids}, std::vector<float>(prosody * ids, 0.5f));
    const auto asrTok = ct::floatArray({1, text, ids}, std::vector<float>(text * ids, 0.25f));
    const auto duration = ct::floatArray({1, ids}, durationValues);
    const auto audio = ct::floatArray({1, 1, samples}, std::vector<float>(samples, 0.125f));

    // The scripts capture by reference and return the same arrays on every call. Those arrays live
    // until main returns.
    const auto textModel = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, ids})},
                     {ct::arrayFeature("duration", MLMultiArrayDataType::Float32, {1, ids}),
                      ct::arrayFeature("d", MLMultiArrayDataType::Float32, {1, prosody, ids}),
                      ct::arrayFeature("asr_tok", MLMultiArrayDataType::Float32, {1, text, ids})}),
        [&](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"duration", duration}, {"d", d}, {"asr_tok", asrTok}};
        });
    const auto acousticModel =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("en", MLMultiArrayDataType::Float32, {1, prosody, frames}),
                                            ct::arrayFeature("asr", MLMultiArrayDataType::Float32, {1, text, frames}),
                                            ct::arrayFeature("noise", MLMultiArrayDataType::Float32, {1, 1, samples})},
                                           {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, samples})}),
                              [&](const ct::ScriptInputs&, coreml::MLState*) {
                                  return ct::ScriptOutputs{{"audio", audio}};
                              });
    // These providers hold the same arrays that the scripted models return, so the stage-by-stage
    // reads see the same data that synthesizeChunk reads.
    const coreml::MLDictionaryFeatureProvider textOutputs({{"duration", duration}, {"d", d}, {"asr_tok", asrTok}});
    const coreml::MLDictionaryFeatureProvider acousticOutputs({{"audio", audio}});
    // 500 ids, all set to 5, as synthesizeChunk's input.
    const std::vector<std::int32_t> inputIds(ids, 5);

    // Each vector gets one entry per round for its stage.
    std::vector<double> noiseMs, expandMs, arraysMs, readMs, ownMs, chunkMs;
    for (int round = 0; round < rounds; ++round) {
        // These vectors are declared fresh each round, so every round's stages pay for their own
        // allocations.
        std::vector<float> dValues, asrValues, en, asr, noise;
        std::vector<std::int64_t> durations;
        // read1 covers the three text-model reads and the duration conversion. It is added to the
        // audio read further on.
        const double read1 = milliseconds([&] {
            const auto dur = FerradySynthesis::readFloat32Output(textOutputs, "duration", 1, ids);
            dValues = FerradySynthesis::readFloat32Output(textOutputs, "d", prosody, ids);
            asrValues = FerradySynthesis::readFloat32Output(textOutputs, "asr_tok", text, ids);
            // Duration conversion at speed 1.0.
            durations = FerradySynthesis::frameDurations(dur, 1.0f);
        });
        expandMs.push_back(milliseconds([&] {
            // Each id's column is repeated over its 8 frames, which fills 4,000 columns per
            // channel.
            en = FerradySynthesis::expandByDurations(dValues, prosody, durations, frames);
            asr = FerradySynthesis::expandByDurations(asrValues, text, durations, frames);
        }));
        // A seed of 42 plus the round number gives each round different noise.
        noiseMs.push_back(milliseconds([&] { noise = GaussianNoise::generate(samples, 42 + round); }));
        // The three input arrays are built and then thrown away. Only the time spent building them
        // is kept.
        arraysMs.push_back(milliseconds([&] {
            const std::int64_t enShape[] = {1, prosody, frames};
            const std::int64_t asrShape[] = {1, text, frames};
            const std::int64_t noiseShape[] = {1, 1, samples};
            (void)SynthesisRuntime::makeFloat32MultiArray(en, enShape);
            (void)SynthesisRuntime::makeFloat32MultiArray(asr, asrShape);
            (void)SynthesisRuntime::makeFloat32MultiArray(noise, noiseShape);
        }));
        const double read2 =
            milliseconds([&] { (void)FerradySynthesis::readFloat32Output(acousticOutputs, "audio", 1, samples); });
        // readMs joins the time of the text-output reads and the audio read.
        readMs.push_back(read1 + read2);
        // ownMs is the sum of the separately timed stages, so it can be compared with the
        // whole-chunk time on the next line.
        ownMs.push_back(readMs.back() + expandMs.back() + noiseMs.back() + arraysMs.back());
        // The whole chunk, with seed 42 and speed 1.0, through the scripted models.
        chunkMs.push_back(milliseconds(
            [&] { (void)FerradySynthesis::synthesizeChunk(inputIds, 42, *textModel, *acousticModel, 1.0f); }));
    }
    // Prints the best and the median of the rounds for each label.
    const auto print = [](const char* label, const std::vector<double>& values) {
        benchsupport::printRounds(label, values);
    };
    std::printf("Ferrady chunk: %lld ids, %lld frames, %lld samples, %d rounds\n", static_cast<long long>(ids),
                static_cast<long long>(frames), static_cast<long long>(samples), rounds);
    print("noise (2.4 million samples)", noiseMs);
    print("expansion (224 + 512 channels)", expandMs);
    print("input arrays (en, asr, noise)", arraysMs);
    print("output reading (duration, d, asr_tok, audio)", readMs);
    print("outside the predictions, total", ownMs);
    print("whole chunk with scripted models", chunkMs);
    return 0;
}
