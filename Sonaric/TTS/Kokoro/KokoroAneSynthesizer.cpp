/*
 * Runs the seven legacy stage models in sequence for one chunk, passing each stage's outputs on as
 * fresh arrays of fixed types, and assembles the result. A small Stage helper binds a stage to the
 * model store and to its timing field. It runs one timed prediction and reads outputs by feature
 * name, throwing an error that names the stage when an output is absent. The postAlbert durations
 * are the only values interpreted: they are rounded, limited and summed into the frame count
 * before alignment runs.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesizer.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric::KokoroAneSynthesizer {

namespace {

using namespace KokoroAneMultiArray;
using SynthesisRuntime::FeatureArrays;
using Outputs = std::shared_ptr<coreml::MLDictionaryFeatureProvider>;

// Each voice-pack row splits into two halves of this length, and synthesize rejects style vectors
// of any other size before any model runs.
constexpr std::size_t styleLength = 128;

// One stage: its model from the store, a timed prediction, and readers of its outputs that name the
// stage in their errors.
class Stage {
public:
    // Holds references, so the store and the timing slot must outlive the Stage; in synthesize,
    // each Stage is a local declared after `timings`.
    Stage(KokoroAneStage stage, const KokoroAneModelStore& store, double& timing)
        : stage_(stage), store_(store), timing_(timing) {}

    // The model is fetched anew on every run, so a store cleanup between stages surfaces at the
    // next stage. The error factory wraps a failed prediction with this stage's name. The stage's
    // measured time overwrites, not adds to, its timing slot.
    Stage& run(const FeatureArrays& inputs) {
        const auto model = store_.model(stage_);
        auto prediction = SynthesisRuntime::predictTimed(*model, inputs, [this](std::exception_ptr error) {
            return KokoroAneError::predictionFailed(name(), error);
        });
        timing_ = prediction.milliseconds;
        outputs_ = std::move(prediction.outputs);
        return *this;
    }

    // A stage that has not run has no outputs and reports the feature as missing, just like a
    // model that did not produce it.
    ArrayPtr require(const std::string& feature) const {
        auto array = outputs_ ? SynthesisRuntime::outputArray(*outputs_, feature) : nullptr;
        if (!array) throw KokoroAneError::unexpectedOutputShape(name(), "MLMultiArray for '" + feature + "'", "nil");
        return array;
    }
    // Copies the output into a fresh float16 array of the same shape, the type the next legacy
    // stage takes for these features.
    ArrayPtr copyF16(const std::string& feature) const {
        const auto array = require(feature);
        return alignedFloat16Array(array->shape(), *array);
    }
    ArrayPtr copyF32(const std::string& feature) const {
        const auto array = require(feature);
        return alignedFloat32Array(array->shape(), *array);
    }
    std::vector<float> floats(const std::string& feature) const { return floatValues(*require(feature)); }

private:
    std::string name() const { return std::string(rawValue(stage_)); }

    KokoroAneStage stage_;
    const KokoroAneModelStore& store_;
    double& timing_;
    Outputs outputs_;
};

void checkCancellation() {
    platform::Task<>::checkCancellation();
}

}  // namespace

// Every value is validated before any is converted, so a single NaN or infinity throws without
// returning a partial vector.
std::vector<std::int32_t> clampedDurations(std::span<const float> durations) {
    for (const float value : durations)
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    const float cap = static_cast<float>(KokoroAneConstants::maxAcousticFrames);
    for (const float value : durations) {
        // Limited while still a float, so the conversion is always in range.
        const float rounded = std::round(value);
        // Examples: 0.4 rounds to 0 and becomes 1; 2.5 rounds to 3; -3 becomes 1; 2500.2 becomes
        // the cap, 2000.
        frames.push_back(static_cast<std::int32_t>(rounded <= 1.0f ? 1.0f : (rounded > cap ? cap : rounded)));
    }
    return frames;
}

KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store) {
    if (styleS.size() != styleLength)
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    if (styleTimbre.size() != styleLength)
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    // The first cancellation point comes after the cheap size checks, so a bad voice pack still
    // reports its own error.
    checkCancellation();

    const std::int64_t tokens = static_cast<std::int64_t>(inputIds.size());
    const std::vector<std::int64_t> idShape{1, tokens};
    const std::vector<std::int64_t> styleShape{1, static_cast<std::int64_t>(styleLength)};
    const std::vector<std::int64_t> speedShape{1};
    const auto ids = alignedInt32Array(idShape, inputIds);
    // The mask is all ones: every id in the chunk is real and none is padding.
    const auto mask = alignedInt32Array(idShape, std::vector<std::int32_t>(inputIds.size(), 1));
    const auto styleS16 = alignedFloat16Array(styleShape, styleS);
    // The timbre half goes to noise as float32 and to vocoder as float16, so both copies are built
    // once up front.
    const auto timbre32 = alignedFloat32Array(styleShape, styleTimbre);
    const auto timbre16 = alignedFloat16Array(styleShape, styleTimbre);
    const float speedValue[1] = {speed};
    const auto speed16 = alignedFloat16Array(speedShape, speedValue);
    KokoroAneStageTimings timings;

    Stage albert(KokoroAneStage::albert, store, timings.albert);
    albert.run({{"input_ids", ids}, {"attention_mask", mask}});
    const auto bertDur = albert.copyF16("bert_dur");
    checkCancellation();

    Stage postAlbert(KokoroAneStage::postAlbert, store, timings.postAlbert);
    postAlbert.run({{"bert_dur", bertDur},
                    {"input_ids", ids},
                    {"style_s", styleS16},
                    {"speed", speed16},
                    {"attention_mask", mask}});
    // The sum is kept in 64 bits, so even many ids each at the 2000 cap cannot overflow. Any total
    // above the cap aborts here, before alignment runs.
    const auto durations = clampedDurations(postAlbert.floats("duration"));
    std::int64_t frames = 0;
    for (const auto d : durations) frames += d;
    if (frames > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    const auto d = postAlbert.copyF16("d");
    const auto tEn = postAlbert.copyF16("t_en");
    // pred_dur has shape {1, ids} and holds the clamped integer durations, not the model's raw
    // floats.
    const std::vector<std::int64_t> durationShape{1, static_cast<std::int64_t>(durations.size())};
    const auto predDur = alignedInt32Array(durationShape, durations);
    checkCancellation();

    Stage alignment(KokoroAneStage::alignment, store, timings.alignment);
    alignment.run({{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const auto en = alignment.copyF16("en");
    const auto asr = alignment.copyF16("asr");
    checkCancellation();

    Stage prosody(KokoroAneStage::prosody, store, timings.prosody);
    prosody.run({{"en", en}, {"style_s", styleS16}});
    // F0 and N are kept uncopied because each feeds a later copy of a different type: F0 goes into
    // noise as float32 and into vocoder as float16, and N goes into vocoder as float16.
    const auto f0 = prosody.require("F0");
    const auto n = prosody.require("N");
    checkCancellation();
    const auto f0Curve32 = alignedFloat32Array(f0->shape(), *f0);

    Stage noise(KokoroAneStage::noise, store, timings.noise);
    noise.run({{"F0_curve", f0Curve32}, {"style_timbre", timbre32}});
    checkCancellation();
    const auto xSource0 = noise.copyF16("x_source_0");
    const auto xSource1 = noise.copyF16("x_source_1");

    Stage vocoder(KokoroAneStage::vocoder, store, timings.vocoder);
    vocoder.run({{"asr", asr},
                 {"F0_curve", alignedFloat16Array(f0->shape(), *f0)},
                 {"N_pred", alignedFloat16Array(n->shape(), *n)},
                 {"x_source_0", xSource0},
                 {"x_source_1", xSource1},
                 {"style_timbre", timbre16}});
    checkCancellation();
    const auto xPre = vocoder.copyF32("x_pre");

    Stage tail(KokoroAneStage::tail, store, timings.tail);
    tail.run({{"x_pre", xPre}});
    // The audio is whatever length the tail model returns; nothing here derives or checks it
    // against the frame count.
    auto samples = tail.floats("audio");

    KokoroAneSynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = tokens;
    result.acousticFrames = frames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = durations;
    result.timings = timings;
    // Always false for this chain; merging ANDs this flag, so any legacy chunk marks the merged
    // result as not fast.
    result.usedFastVocoder = false;
    return result;
}

}  // namespace sonaric::KokoroAneSynthesizer
