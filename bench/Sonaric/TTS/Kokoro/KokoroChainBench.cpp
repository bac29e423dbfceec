// Measures the framework's own time in one run of the seven-stage Kokoro chain: input tensors, the
// copies and type conversions between stages, the duration handling and the output reading, with
// scripted stages that hand back ready-made outputs of realistic sizes.
//
//   KokoroChainBench [--rounds 10]
//
// The chunk is 512 ids whose durations add up to 2,000 frames (1.2 million samples of audio). The
// chain's own timings cover the prediction calls alone; the figure reported is the rest of the
// wall time (best and median of the rounds), on the calling thread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using Shape = std::vector<std::int64_t>;

// Short names for the element types used in the stage descriptions below.
constexpr auto F16 = MLMultiArrayDataType::Float16;
constexpr auto F32 = MLMultiArrayDataType::Float32;
constexpr auto I32 = MLMultiArrayDataType::Int32;
// The chunk length, used as the sequence dimension of every stage.
constexpr std::int64_t ids = 512;
constexpr std::int64_t frames = 2000;
// 600 samples per frame gives 1,200,000 samples; the noise outputs are samples/300 = 4,000 and
// samples/60 = 20,000 long.
constexpr std::int64_t samples = frames * 600;

// One output of a scripted stage: its name, element type and shape.
struct Output {
    std::string name;
    MLMultiArrayDataType type;
    Shape shape;
};

// Builds an array whose element count is the product of the shape, every element set to `value`;
// for example {1, 512, 768} gives 393,216 elements. Float16 gets a half array and any other type a
// float array.
std::shared_ptr<coreml::MLMultiArray> filled(MLMultiArrayDataType type, const Shape& shape, float value) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count), value);
    return type == F16 ? ct::halfArray(shape, values) : ct::floatArray(shape, values);
}

// A stage that checks nothing beyond the description and answers fixed outputs.
std::shared_ptr<coreml::MLModel> stage(std::vector<coreml::MLFeatureDescription> inputs, std::vector<Output> outputs,
                                       std::vector<float> durations = {}) {
    // `answer` is built once and captured by value, so every prediction returns the same arrays
    // without rebuilding them.
    std::vector<coreml::MLFeatureDescription> described;
    ct::ScriptOutputs answer;
    for (const auto& o : outputs) {
        described.push_back(ct::arrayFeature(o.name, o.type, o.shape));
        // Only "duration" carries the given values, so `durations` must hold as many values as its
        // shape; {1, 512} needs 512. Every other output is filled with 0.25.
        answer[o.name] = o.name == "duration" ? ct::floatArray(o.shape, durations) : filled(o.type, o.shape, 0.25f);
    }
    return ct::makeScriptedModel(ct::describe(std::move(inputs), std::move(described)),
                                 [answer](const ct::ScriptInputs&, coreml::MLState*) { return answer; });
}

// Scripts all seven stages, keyed by stage. Each stage's input names, types and shapes line up
// with what the chain feeds it from earlier outputs, for example postAlbert's d {1, 512, 640} into
// alignment, and alignment's en and asr at `frames` into prosody and the vocoder.
KokoroAneModelStore::Models scriptedStages() {
    const auto in = [](const std::string& name, MLMultiArrayDataType type, Shape shape) {
        return ct::arrayFeature(name, type, std::move(shape));
    };
    // 464 ids of 4 frames and 48 of 3: exactly 2,000 frames.
    std::vector<float> durations(ids, 4.0f);
    // The sum must stay equal to `frames`, the length every later stage is scripted with.
    for (std::int64_t i = ids - 48; i < ids; ++i) durations[i] = 3.0f;
    const Shape row{1, ids}, style{1, 128};
    KokoroAneModelStore::Models m;
    // Takes the ids and their mask and answers bert_dur {1, 512, 768}.
    m[KokoroAneStage::albert] =
        stage({in("input_ids", I32, row), in("attention_mask", I32, row)}, {{"bert_dur", F16, {1, ids, 768}}});
    m[KokoroAneStage::postAlbert] =
        stage({in("bert_dur", F16, {1, ids, 768}), in("input_ids", I32, row), in("style_s", F16, style),
               in("speed", F16, {1}), in("attention_mask", I32, row)},
              {{"duration", F32, row}, {"d", F16, {1, ids, 640}}, {"t_en", F16, {1, 512, ids}}}, durations);
    // Alignment wants pred_dur as Int32, while postAlbert answers duration as Float32, so the
    // chain has to convert between them.
    m[KokoroAneStage::alignment] =
        stage({in("pred_dur", I32, row), in("d", F16, {1, ids, 640}), in("t_en", F16, {1, 512, ids})},
              {{"en", F16, {1, 640, frames}}, {"asr", F16, {1, 512, frames}}});
    m[KokoroAneStage::prosody] = stage({in("en", F16, {1, 640, frames}), in("style_s", F16, style)},
                                       {{"F0", F16, {1, 2 * frames}}, {"N", F16, {1, 2 * frames}}});
    // Noise takes F0_curve as Float32 while prosody answers F0 as Float16, and the vocoder takes
    // F0_curve back as Float16.
    m[KokoroAneStage::noise] =
        stage({in("F0_curve", F32, {1, 2 * frames}), in("style_timbre", F32, style)},
              {{"x_source_0", F16, {1, 22, samples / 300}}, {"x_source_1", F16, {1, 22, samples / 60}}});
    m[KokoroAneStage::vocoder] =
        stage({in("asr", F16, {1, 512, frames}), in("F0_curve", F16, {1, 2 * frames}),
               in("N_pred", F16, {1, 2 * frames}), in("x_source_0", F16, {1, 22, samples / 300}),
               in("x_source_1", F16, {1, 22, samples / 60}), in("style_timbre", F16, style)},
              {{"x_pre", F16, {1, 128, samples / 60}}});
    // The tail takes x_pre as Float32 while the vocoder answers Float16; its audio length is what
    // `main` checks against `samples`.
    m[KokoroAneStage::tail] = stage({in("x_pre", F32, {1, 128, samples / 60})}, {{"audio", F32, {1, samples}}});
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // `atoi` gives 0 for a non-number, and the `max` keeps at least one round, so the
            // sorted vectors below are never empty.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            // Any other argument, or "--rounds" with no value after it, prints the usage line and
            // exits with status 2.
            std::fprintf(stderr, "usage: KokoroChainBench [--rounds N]\n");
            return 2;
        }
    }
    // `installLoadedForTesting` puts the scripted stages and an empty vocabulary in place of
    // loaded models.
    KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    store.installLoadedForTesting(scriptedStages(), KokoroAneVocab{}, ".");
    std::vector<std::int32_t> inputIds(ids);
    // The ids cycle through 1 to 170; for example, index 170 gives 1.
    for (std::int64_t i = 0; i < ids; ++i) inputIds[i] = static_cast<std::int32_t>(1 + i % 170);
    // 128 values each, matching the {1, 128} style inputs.
    const std::vector<float> styleS(128, 0.1f), styleTimbre(128, -0.1f);

    std::vector<double> own, predictions;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const auto result = KokoroAneSynthesizer::synthesize(inputIds, styleS, styleTimbre, 1.0f, store);
        // Wall time in milliseconds for the whole call, predictions included.
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // A wrong frame or sample count exits with status 1 before anything is reported.
        if (result.acousticFrames != frames || static_cast<std::int64_t>(result.samples.size()) != samples) {
            std::fprintf(stderr, "unexpected result: %lld frames, %zu samples\n",
                         static_cast<long long>(result.acousticFrames), result.samples.size());
            return 1;
        }
        predictions.push_back(result.timings.totalMs());
        // The framework's own share is the wall time minus the chain's own prediction timings.
        own.push_back(total - result.timings.totalMs());
    }
    // The copy leaves `own` unsorted. The median taken is `sorted[size / 2]`, which is index 5 for
    // 10 rounds, the upper of the two middle values.
    std::vector<double> sorted = own;
    std::sort(sorted.begin(), sorted.end());
    std::printf("Kokoro chain, %lld ids, %lld frames, %lld samples, %d rounds\n", static_cast<long long>(ids),
                static_cast<long long>(frames), static_cast<long long>(samples), rounds);
    std::printf("  outside the predictions: best %.2f ms, median %.2f ms (target < 10 ms)\n", sorted.front(),
                sorted[sorted.size() / 2]);
    // `predictions` is not needed in round order, so it is sorted in place.
    std::sort(predictions.begin(), predictions.end());
    std::printf("  scripted predictions:    median %.2f ms\n", predictions[predictions.size() / 2]);
    return 0;
}
