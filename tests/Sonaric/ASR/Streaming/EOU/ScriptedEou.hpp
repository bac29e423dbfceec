/*
 * Builds scripted Core ML models standing in for the streaming encoder, the decoder, the joint and
 * a fused decoder-plus-joint, all writing into one Log held by shared pointer. A test sets rule,
 * encoderDim, decoderColumns and describeHOut first and then calls the factory methods, because
 * each factory copies those settings into its model when made; later changes do not reach models
 * already built. Numbers travel inside the tensors: the joint and fused models turn the values
 * they receive back into a Step, and the encoder takes its chunk number from the cache length fed
 * to it, returning that length plus one.
 */
#pragma once
// Scripted end-of-utterance models. The encoder output holds, in every element of frame t of its
// n-th successful call, the value n x 1000 + t, so the joint knows which chunk and frame it is asked
// about. The predictor's output holds the token fed in, and its hidden state counts the real tokens
// kept so far, so tests can see what state a step started from. A rule answers the joint.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace eoutest {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// One joint or fused call as the script saw it, appended to Log::steps in call order and handed to
// the rule.
struct Step {
    std::int64_t chunk;  // encoder call that produced the frame
    std::int64_t frame;
    std::int64_t lastToken;
    // The joint gets no hidden state, so its steps always carry 0 here; only fused steps fill it
    // from h_in.
    float hidden;  // h_in[0]: real tokens kept before this step
};

// Shared by every model built from the same Scripted, so counts add up across all of them; every
// update takes the mutex.
struct Log {
    std::mutex mutex;
    std::vector<Step> steps;
    std::vector<std::int64_t> encoderCacheLens;  // cache_last_channel_len seen by each encoder call
    std::vector<std::int64_t> audioLengths;
    // Read from the shape of the pre_cache array actually passed to each encoder call, not from
    // its description.
    std::vector<std::int64_t> preCacheFrames;
    int decoderCalls = 0;
    int jointCalls = 0;
    int fusedCalls = 0;
    // Only the joint checks this; fused calls never fail this way. A failing call still counts in
    // jointCalls but adds no Step.
    int failJointCalls = 0;  // the next this-many joint calls throw
};

struct Scripted {
    using Rule = std::function<std::int32_t(const Step&)>;
    // Copied into joint() and fused() when they are built, so it must be set before calling them.
    Rule rule;
    std::int64_t encoderDim = 4;
    // Width of the decoder output's last axis; the joint subtracts columns - 1 from the value it
    // is given, which gives back the fed token only when the caller passes the last column.
    std::int64_t decoderColumns = 1;
    bool describeHOut = true;
    std::shared_ptr<Log> log = std::make_shared<Log>();

    // Allocates a Float32 array and writes value into every element through the raw data pointer.
    static std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, float value) {
        auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
        auto* p = static_cast<float*>(array->dataPointer());
        std::fill(p, p + array->count(), value);
        return array;
    }

    std::shared_ptr<coreml::MLModel> decoder() const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32;
        std::vector<coreml::MLFeatureDescription> outputs = {arrayFeature("decoder", f32, {1, 640, decoderColumns}),
                                                             arrayFeature("c_out", f32, {1, 1, 640})};
        if (describeHOut) outputs.push_back(arrayFeature("h_out", f32, {1, 1, 640}));
        // Captured by value so the model keeps them: the log stays shared, while columns and the
        // h_out choice are fixed at this call.
        auto shared = log;
        const auto columns = decoderColumns;
        const bool hOut = describeHOut;
        return makeScriptedModel(
            describe({arrayFeature("targets", MLMultiArrayDataType::Int32, {1, 1}),
                      arrayFeature("target_length", MLMultiArrayDataType::Int32, {1}),
                      arrayFeature("h_in", f32, {1, 1, 640}), arrayFeature("c_in", f32, {1, 1, 640})},
                     outputs),
            [shared, columns, hOut](const ScriptInputs& in, coreml::MLState*) {
                // Only element 0 of targets and h_in is read; c_in is ignored.
                const auto token = in.featureValue("targets")->multiArrayValue()->get(0).int64Value();
                const float h = in.featureValue("h_in")->multiArrayValue()->get(0).floatValue();
                {
                    std::lock_guard lock(shared->mutex);
                    ++shared->decoderCalls;
                }
                // Column k holds token + k, so the last column is recognisable.
                auto out = filled({1, 640, columns}, 0.0f);
                for (std::int64_t k = 0; k < columns; ++k)
                    for (std::int64_t d = 0; d < 640; ++d) out->set({0, d, k}, coreml::Number(float(token + k)));
                // Both states come back as h_in + 1, so each decoder call adds one to the state it
                // was fed: starting from zeros, three kept steps read 3.
                ScriptOutputs outputs{{"decoder", out}, {"c_out", filled({1, 1, 640}, h + 1)}};
                if (hOut) outputs["h_out"] = filled({1, 1, 640}, h + 1);
                return outputs;
            });
    }

    std::shared_ptr<coreml::MLModel> joint() const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32;
        auto shared = log;
        auto answer = rule;
        const auto columns = decoderColumns;
        // The predictor's hidden state is not seen by the joint; the decoder step is. Its value is
        // the fed token (+ the column index), and h is tracked through the decoder's log below.
        return makeScriptedModel(
            describe(
                {arrayFeature("encoder_step", f32, {1, encoderDim, 1}), arrayFeature("decoder_step", f32, {1, 640, 1})},
                {arrayFeature("token_id", MLMultiArrayDataType::Int32, {1})}),
            [shared, answer, columns](const ScriptInputs& in, coreml::MLState*) {
                const float e = in.featureValue("encoder_step")->multiArrayValue()->get(0).floatValue();
                const float d = in.featureValue("decoder_step")->multiArrayValue()->get(0).floatValue();
                // Example: e = 2003 and, with 3 columns, d = 9 give chunk 2, frame 3 and lastToken
                // 9 - 2 = 7.
                Step step{std::int64_t(e) / 1000, std::int64_t(e) % 1000, std::int64_t(d) - (columns - 1), 0};
                {
                    std::lock_guard lock(shared->mutex);
                    ++shared->jointCalls;
                    // Checked before the step is logged, so a failed call shows in jointCalls but
                    // not in steps.
                    if (shared->failJointCalls > 0) {
                        --shared->failJointCalls;
                        throw std::runtime_error("joint failed");
                    }
                    shared->steps.push_back(step);
                }
                // The rule runs outside the lock and after logging, so a rule that throws still
                // leaves its step in the log.
                return ScriptOutputs{{"token_id", int32Array({1}, {answer(step)})}};
            });
    }

    // Takes the fed token straight from targets and h from h_in, so no column offset applies and
    // hidden is real; it ignores failJointCalls and decoderColumns.
    std::shared_ptr<coreml::MLModel> fused() const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32;
        auto shared = log;
        auto answer = rule;
        return makeScriptedModel(
            describe(
                {arrayFeature("targets", MLMultiArrayDataType::Int32, {1, 1}), arrayFeature("h_in", f32, {1, 1, 640}),
                 arrayFeature("c_in", f32, {1, 1, 640}), arrayFeature("encoder_step", f32, {1, encoderDim, 1})},
                {arrayFeature("token_id", MLMultiArrayDataType::Int32, {1}), arrayFeature("h_out", f32, {1, 1, 640}),
                 arrayFeature("c_out", f32, {1, 1, 640})}),
            [shared, answer](const ScriptInputs& in, coreml::MLState*) {
                const float e = in.featureValue("encoder_step")->multiArrayValue()->get(0).floatValue();
                const float h = in.featureValue("h_in")->multiArrayValue()->get(0).floatValue();
                Step step{std::int64_t(e) / 1000, std::int64_t(e) % 1000,
                          in.featureValue("targets")->multiArrayValue()->get(0).int64Value(), h};
                {
                    std::lock_guard lock(shared->mutex);
                    ++shared->fusedCalls;
                    shared->steps.push_back(step);
                }
                // As with the decoder, both states return h_in + 1.
                return ScriptOutputs{{"token_id", int32Array({1}, {answer(step)})},
                                     {"h_out", filled({1, 1, 640}, h + 1)},
                                     {"c_out", filled({1, 1, 640}, h + 1)}};
            });
    }

    // An encoder for one chunk size: `frames` output frames, the length cache counting its calls.
    std::shared_ptr<coreml::MLModel> encoder(std::int64_t melFrames, std::int64_t preCacheFrames,
                                             std::int64_t frames) const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32;
        auto shared = log;
        const auto dim = encoderDim;
        return makeScriptedModel(
            describe({arrayFeature("audio_signal", f32, {1, 128, melFrames}),
                      arrayFeature("audio_length", MLMultiArrayDataType::Int32, {1}),
                      arrayFeature("pre_cache", f32, {1, 128, preCacheFrames}),
                      arrayFeature("cache_last_channel", f32, {17, 1, 70, 512}),
                      arrayFeature("cache_last_time", f32, {17, 1, 512, 8}),
                      arrayFeature("cache_last_channel_len", MLMultiArrayDataType::Int32, {1})},
                     {arrayFeature("encoded_output", f32, {1, dim, frames}),
                      arrayFeature("new_cache_last_channel_len", MLMultiArrayDataType::Int32, {1})}),
            [shared, dim, frames](const ScriptInputs& in, coreml::MLState*) {
                // cache_last_channel_len serves as the chunk number: output frames hold len x 1000
                // + t and the new length is len + 1, so a caller that feeds the length back from
                // zero numbers its calls 0, 1, 2.
                const auto len = in.featureValue("cache_last_channel_len")->multiArrayValue()->get(0).int64Value();
                {
                    std::lock_guard lock(shared->mutex);
                    shared->encoderCacheLens.push_back(len);
                    shared->audioLengths.push_back(
                        in.featureValue("audio_length")->multiArrayValue()->get(0).int64Value());
                    shared->preCacheFrames.push_back(in.featureValue("pre_cache")->multiArrayValue()->shape()[2]);
                }
                // melFrames and preCacheFrames only shape the description; the output always has
                // the fixed frames count given to this factory.
                auto out = filled({1, dim, frames}, 0.0f);
                for (std::int64_t t = 0; t < frames; ++t)
                    for (std::int64_t d = 0; d < dim; ++d) out->set({0, d, t}, coreml::Number(float(len * 1000 + t)));
                return ScriptOutputs{{"encoded_output", out},
                                     {"new_cache_last_channel_len", int32Array({1}, {std::int32_t(len + 1)})}};
            });
    }
};

}  // namespace eoutest
