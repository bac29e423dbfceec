#pragma once
// Scripted predictor and joint models for the decoder and manager tests. The encoder output holds
// the frame index in every element of a frame, so the joint sees which frame it is asked about;
// the predictor's output holds the token fed in every element, so the joint sees the last token.
// A rule answers the joint from (frame, last token).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace asrtest {

// The joint's reply for one call. durationIndex is sent unchanged as the duration output. The
// top-K vectors are sent only when the transducer declares top-K outputs.
struct JointAnswer {
    std::int64_t token = 0;
    float probability = 0.9f;
    std::int64_t durationIndex = 1;
    std::vector<std::int32_t> topKIds = {};
    std::vector<float> topKLogits = {};
};

struct ScriptedTransducer {
    using Rule = std::function<JointAnswer(std::int64_t frame, std::int64_t lastToken)>;

    // hidden sets both the joint's encoder_step width and the rows of encoderOutput, so the two
    // agree. layers is the leading dimension of h and c.
    std::int64_t hidden = 4;
    std::int64_t layers = 2;
    bool topK = false;  // the joint declares top-K outputs
    // Any type other than Int32 makes the joint send the ids as floats.
    coreml::MLMultiArrayDataType topKIdsType = coreml::MLMultiArrayDataType::Int32;
    // The rule is copied when joint() is called, so it must be set before that call. Calling an
    // empty std::function throws bad_function_call.
    Rule rule;

    struct Log {
        std::mutex mutex;
        std::vector<std::int64_t> jointFrames;
        std::vector<std::int64_t> fedTokens;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();

    // Both readers return copies under the lock, so a test can read while models may still be
    // appending.
    std::vector<std::int64_t> jointFrames() const {
        std::lock_guard lock(log->mutex);
        return log->jointFrames;
    }
    std::vector<std::int64_t> fedTokens() const {
        std::lock_guard lock(log->mutex);
        return log->fedTokens;
    }

    std::shared_ptr<coreml::MLModel> decoder() const {
        using namespace coreml::testing;
        const auto f32 = coreml::MLMultiArrayDataType::Float32;
        // The model captures the log pointer and the layer count rather than this, so it does not
        // depend on the struct staying alive.
        auto shared = log;
        const std::int64_t n = layers;
        return makeScriptedModel(
            describe({arrayFeature("targets", coreml::MLMultiArrayDataType::Int32, {1, 1}),
                      arrayFeature("target_length", coreml::MLMultiArrayDataType::Int32, {1}),
                      arrayFeature("h_in", f32, {n, 1, 640}), arrayFeature("c_in", f32, {n, 1, 640})},
                     {arrayFeature("decoder", f32, {1, 1, 640}), arrayFeature("h_out", f32, {n, 1, 640}),
                      arrayFeature("c_out", f32, {n, 1, 640})}),
            [shared, n](const ScriptInputs& inputs, coreml::MLState*) {
                // The token fed is read from the first element of targets and logged before the
                // outputs are built.
                const auto token = inputs.multiArray("targets")->get(0).int64Value();
                {
                    std::lock_guard lock(shared->mutex);
                    shared->fedTokens.push_back(token);
                }
                // Every h value grows by one per call and c passes through unchanged. Starting
                // from zeros, three predictor calls leave every h value at 3, which lets a test
                // tell carried states apart.
                auto h = values(*inputs.multiArray("h_in"));
                for (auto& v : h) v += 1;
                // Every element of the 640-wide output holds the fed token as a float. This is how
                // the joint recovers the last token.
                return ScriptOutputs{
                    {"decoder", floatArray({1, 1, 640}, std::vector<float>(640, static_cast<float>(token)))},
                    {"h_out", floatArray({n, 1, 640}, h)},
                    {"c_out", floatArray({n, 1, 640}, values(*inputs.multiArray("c_in")))}};
            });
    }

    std::shared_ptr<coreml::MLModel> joint() const {
        using namespace coreml::testing;
        const auto f32 = coreml::MLMultiArrayDataType::Float32;
        const auto i32 = coreml::MLMultiArrayDataType::Int32;
        std::vector<coreml::MLFeatureDescription> outputs{arrayFeature("token_id", i32, {1, 1, 1}),
                                                          arrayFeature("token_prob", f32, {1, 1, 1}),
                                                          arrayFeature("duration", i32, {1, 1, 1})};
        // The top-K outputs are declared with length 3, but what is sent has the length of the
        // rule's vectors.
        if (topK) {
            outputs.push_back(arrayFeature("top_k_ids", topKIdsType, {3}));
            outputs.push_back(arrayFeature("top_k_logits", f32, {3}));
        }
        // These locals are copied into the lambda, so later edits to the struct do not reach a
        // model that was already built.
        auto shared = log;
        auto answer = rule;
        const bool withTopK = topK;
        const auto idsType = topKIdsType;
        return makeScriptedModel(
            describe(
                {arrayFeature("encoder_step", f32, {1, hidden, 1}), arrayFeature("decoder_step", f32, {1, 640, 1})},
                outputs),
            [shared, answer, withTopK, idsType](const ScriptInputs& inputs, coreml::MLState*) {
                // Element 0 suffices for the frame, since encoderOutput writes t into every
                // element of frame t.
                const auto frame = static_cast<std::int64_t>(values(*inputs.multiArray("encoder_step"))[0]);
                const auto last = static_cast<std::int64_t>(values(*inputs.multiArray("decoder_step"))[0]);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->jointFrames.push_back(frame);
                }
                const JointAnswer a = answer(frame, last);
                ScriptOutputs out{{"token_id", int32Array({1, 1, 1}, {static_cast<std::int32_t>(a.token)})},
                                  {"token_prob", floatArray({1, 1, 1}, {a.probability})},
                                  {"duration", int32Array({1, 1, 1}, {static_cast<std::int32_t>(a.durationIndex)})}};
                if (withTopK) {
                    // k comes from the answer itself, not from the declared length 3.
                    const auto k = static_cast<std::int64_t>(a.topKIds.size());
                    std::vector<float> ids(a.topKIds.begin(), a.topKIds.end());
                    // The float branch sends ids converted to floats, letting a test feed a reader
                    // the wrong element type.
                    out["top_k_ids"] = idsType == coreml::MLMultiArrayDataType::Int32 ? int32Array({k}, a.topKIds)
                                                                                      : floatArray({k}, ids);
                    out["top_k_logits"] = floatArray({static_cast<std::int64_t>(a.topKLogits.size())}, a.topKLogits);
                }
                return out;
            });
    }

    // [1, hidden, frames]: every element of frame t holds t.
    std::shared_ptr<coreml::MLMultiArray> encoderOutput(std::int64_t frames) const {
        // The outer loop runs over hidden and the inner loop over frames, matching row-major [1,
        // hidden, frames]. With frames = 3, each row reads 0, 1, 2.
        std::vector<float> data;
        for (std::int64_t h = 0; h < hidden; ++h)
            for (std::int64_t t = 0; t < frames; ++t) data.push_back(static_cast<float>(t));
        return coreml::testing::floatArray({1, hidden, frames}, data);
    }
};

}  // namespace asrtest
