/*
 * Builds the scripted Cohere encoder and cache-external decoder on top of the ScriptedModel
 * helpers, plus the mel front end's settings and synthetic test audio. scriptedEncoder records
 * each call's feature length, and the features when asked, then answers a new hidden-state array
 * that it also stores in EncoderSeen::lastOutput. scriptedDecoder's script logs every step into
 * the shared DecoderSeen and checks masks, caches and hidden states against what earlier calls
 * answered. It then answers the plan's scores as logits, plus sixteen new cache arrays that the
 * next step is checked against. The plan is only read; all recorded state lives in the Seen
 * objects, which the test and the scripts share through shared_ptr.
 */
#include "tests/Support/Cohere/ScriptedCohere.hpp"

#include <cmath>
#include <numbers>

#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace coheretest {

using namespace coreml;
using namespace coreml::testing;

// Only the window length varies. At 16000 Hz a hop of 160 samples gives 100 frames a second, and
// 0x1p-24f is 2^-24.
sonaric::CohereMelSpectrogram::Config modelConfig(std::int64_t winLength) {
    return {.sampleRate = 16000,
            .winLength = winLength,
            .hopLength = 160,
            .nMels = 128,
            .fMin = 0.0f,
            .fMax = 8000.0f,
            .preemph = 0.97f,
            .magPower = 2.0f,
            .logZeroGuard = 0x1p-24f,
            .cmvnEpsilon = 1e-5f};
}

// The chirp's phase is 2π(200t + 3000t²), so its frequency starts at 200 Hz and rises by 6000 Hz
// each second. The two tones add at most 0.5 to the noise.
std::vector<float> speechLike(std::size_t count) {
    auto audio = sonaric::testing::noise(count, 1, 7, 0.05f);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] += static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                       0.2 * std::sin(2 * std::numbers::pi * (200 + 3000 * t) * t));
    }
    return audio;
}

// `token` must lie in [0, vocabulary); the index is not checked.
std::vector<float> oneHot(std::int64_t token) {
    std::vector<float> scores(static_cast<std::size_t>(vocabulary), 0.0f);
    scores[static_cast<std::size_t>(token)] = 1.0f;
    return scores;
}

namespace {

// Shape of every k/v cache input and output. Its 108 matches the last dimension of the
// self-attention mask declared in decoderDescription.
const std::vector<std::int64_t> cacheShape{1, 8, 108, 128};

// Reads through values(), so strided arrays and half or integer element types are compared as
// floats.
bool allZero(const MLMultiArray& array) {
    for (float v : values(array))
        if (v != 0.0f) return false;
    return true;
}

}  // namespace

// Both masks take the caches' declared type, which defaults to Float16 when the plan declares
// none. A v1 plan makes the self-attention mask flexible from 1 to 108 in its last dimension
// instead of a fixed 108.
MLModelDescription decoderDescription(const DecoderPlan& plan, std::int64_t vocabularySize) {
    const MLMultiArrayDataType type = plan.cacheType.value_or(MLMultiArrayDataType::Float16);
    std::vector<MLFeatureDescription> inputs = {
        arrayFeature("input_id", MLMultiArrayDataType::Int32, {1, 1}),
        arrayFeature("position_id", MLMultiArrayDataType::Int32, {1, 1}),
        rangedArrayFeature("encoder_hidden_states", MLMultiArrayDataType::Float32, {{1, 1}, {1, 4096}, {1, 4096}}),
        rangedArrayFeature("cross_attention_mask", type, {{1, 1}, {1, 1}, {1, 1}, {1, 4096}}),
        plan.v1 ? rangedArrayFeature("attention_mask", type, {{1, 1}, {1, 1}, {1, 1}, {1, 108}})
                : arrayFeature("attention_mask", type, {1, 1, 1, 108}),
    };
    std::vector<MLFeatureDescription> outputs;
    if (plan.withLogits) outputs.push_back(arrayFeature("logits", plan.logitsType, {1, 1, vocabularySize}));
    for (int i = 0; i < 8; ++i) {
        for (const char* kind : {"k", "v"}) {
            const std::string name = std::string(kind) + "_cache_" + std::to_string(i);
            inputs.push_back(arrayFeature(name, type, cacheShape));
            // Naming e.g. "v_cache_3_out" in missingCacheOutput drops only that output; the
            // matching input stays declared.
            if (name + "_out" != plan.missingCacheOutput)
                outputs.push_back(arrayFeature(name + "_out", type, cacheShape));
        }
    }
    // Index 5 is "k_cache_0" only because five fixed inputs come before the cache loop; reordering
    // them would strip the type from a different input.
    if (!plan.cacheType) inputs[5].multiArrayConstraint.reset();  // "k_cache_0" without a declared type
    return describe(std::move(inputs), std::move(outputs));
}

std::shared_ptr<MLModel> scriptedDecoder(std::shared_ptr<const DecoderPlan> plan, std::shared_ptr<DecoderSeen> seen) {
    auto description = decoderDescription(*plan, vocabulary);
    return makeScriptedModel(std::move(description), [plan, seen](const ScriptInputs& in, MLState*) {
        // Numbers are read through floatValue() and truncated to int32.
        const std::int32_t position = static_cast<std::int32_t>(in.multiArray("position_id")->get(0).floatValue());
        // Each position 0 starts a window, so during the first window windows is 1 and the plan
        // sees window index windows - 1 = 0.
        if (position == 0) ++seen->windows;
        seen->inputIds.push_back(static_cast<std::int32_t>(in.multiArray("input_id")->get(0).floatValue()));
        seen->positions.push_back(position);
        const auto selfMask = in.multiArray("attention_mask");
        seen->selfMasks.push_back(values(*selfMask));
        seen->selfMaskTypes.push_back(selfMask->dataType());
        const auto cross = in.multiArray("cross_attention_mask");
        // Cross masks are kept only at position 0, one per window, while their element types are
        // kept at every step.
        if (position == 0) seen->crossMasks.push_back(values(*cross));
        seen->crossMaskTypes.push_back(cross->dataType());
        seen->cacheTypes.push_back(in.multiArray("k_cache_0")->dataType());
        // Compares pointers, not contents: an encoder output that was copied, even unchanged,
        // clears the flag.
        if (seen->encoder && in.multiArray("encoder_hidden_states") != seen->encoder->lastOutput)
            seen->hiddenStatesPassedThrough = false;
        // Even i names a k cache and odd i a v cache of layer i/2: i = 0 gives k_cache_0 and i =
        // 15 gives v_cache_7. At position 0 only i = 0, 5, 10 and 15 are checked for zeros. Every
        // later step must receive exactly the arrays recorded in lastOutputs, which are null
        // before any call, so a first call not at position 0 clears cachesChained.
        for (int i = 0; i < 16; ++i) {
            const auto cache = in.multiArray(std::string(i % 2 ? "v" : "k") + "_cache_" + std::to_string(i / 2));
            if (position == 0) {
                if (i % 5 == 0 && !allZero(*cache)) seen->cachesFresh = false;
            } else if (cache != seen->lastOutputs[static_cast<std::size_t>(i)]) {
                seen->cachesChained = false;
            }
        }
        ScriptOutputs out;
        const auto scores = plan->scores ? plan->scores(seen->windows - 1, position)
                                         : oneHot(sonaric::CohereAsrConfig::SpecialTokens::eosToken);
        if (plan->withLogits) {
            std::shared_ptr<MLMultiArray> logits;
            // Strides {4V, 2V, 2} put element v at offset 2v, so the logits are not contiguous and
            // a reader must honour strides. set() takes the linear index v.
            if (plan->stridedLogits) {
                logits = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, vocabulary}, plan->logitsType,
                                                        std::vector<std::int64_t>{4 * vocabulary, 2 * vocabulary, 2});
                for (std::int64_t v = 0; v < vocabulary; ++v)
                    logits->set(v, Number(scores[static_cast<std::size_t>(v)]));
            } else {
                logits = floatArray({1, 1, vocabulary}, scores)->converted(plan->logitsType);
            }
            out["logits"] = logits;
        }
        // Cache outputs take the element type of the k_cache_0 input actually received, so a plan
        // that declares no cache type still answers arrays matching what the pipeline sent.
        const auto cacheType = in.multiArray("k_cache_0")->dataType();
        for (int i = 0; i < 16; ++i) {
            const std::string name = std::string(i % 2 ? "v" : "k") + "_cache_" + std::to_string(i / 2) + "_out";
            auto array = std::make_shared<MLMultiArray>(cacheShape, cacheType);
            seen->lastOutputs[static_cast<std::size_t>(i)] = array;
            out[name] = array;
        }
        return out;
    });
}

// The declared output stays [1, frames, 4] even when outputShape overrides the shape answered, so
// a test can answer a shape that disagrees with the description.
std::shared_ptr<MLModel> scriptedEncoder(std::shared_ptr<const EncoderPlan> plan, std::shared_ptr<EncoderSeen> seen) {
    return makeScriptedModel(
        describe({arrayFeature("input_features", MLMultiArrayDataType::Float32, {1, 128, 3500}),
                  arrayFeature("feature_length", MLMultiArrayDataType::Int32, {1})},
                 {arrayFeature(plan->outputName, MLMultiArrayDataType::Float32, {1, plan->frames, 4})}),
        [plan, seen](const ScriptInputs& in, MLState*) {
            seen->featureLengths.push_back(
                static_cast<std::int32_t>(in.multiArray("feature_length")->get(0).floatValue()));
            if (plan->keepFeatures) seen->features.push_back(values(*in.multiArray("input_features")));
            const auto shape =
                plan->outputShape.empty() ? std::vector<std::int64_t>{1, plan->frames, 4} : plan->outputShape;
            auto hidden = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
            seen->lastOutput = hidden;
            return ScriptOutputs{{plan->outputName, hidden}};
        });
}

}  // namespace coheretest
