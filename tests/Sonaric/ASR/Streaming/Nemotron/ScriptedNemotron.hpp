/*
 * Scripted encoder, prediction-network, joint and fused models for testing
 * StreamingNemotronAsrManager, all built from one Scripted value. Its fields pick which outputs to
 * leave out, the encoded data type and frame count, and the rule that turns each decoding step
 * into logits. Every model built from the same Scripted shares its Log through a shared_ptr. A
 * test reads back from that Log what each encoder call got and each joint or fused step, and arms
 * failures there. Every other setting is copied into a model when it is built, so changing it
 * afterwards leaves that model alone. Rig loads the models into a recogniser, drops the probe's
 * encoder call, collects partial transcripts and feeds tone audio through appendSamples then
 * processBufferedAudio.
 */
#pragma once
// Scripted Nemotron models on a small 560 ms layout (56 new mel frames, 9 cached, 65 in all; blank
// id 16; encoder frames of width 4; decoder state (2, 1, 3)). Every element of frame t of the
// encoder's output holds cache_len x 1000 + t, and its "cache_len_out" is cache_len + 1, so after a
// fresh state (cache_len 1) chunk n sees cache_len n + 1 and the joint knows which chunk and frame it
// is asked about. The other caches come back plus one. The prediction network answers the fed token
// in every element of "decoder_out" and h_in + 1 as "h_out", so the hidden state counts the tokens
// kept. A rule answers the joint (or the fused model) with logits. The load-time probe is the
// encoder's first call.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace nemotest {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// The joint's logits have blank + 1 = 17 entries: one per vocabulary id 0 ... 15, with blank last.
constexpr std::int64_t blank = 16;
constexpr std::int64_t width = 4;
constexpr std::int64_t hidden = 3;
constexpr std::int64_t layers = 2;

// vocabSize equals blankIdx, so logits of vocabSize + 1 entries end with blank. These cache shapes
// are the ones the encoder's description declares for its cache_channel and cache_time inputs.
inline sonaric::NemotronStreamingConfig smallConfig() {
    sonaric::NemotronStreamingConfig c = sonaric::NemotronStreamingConfig::readerDefaults();
    c.chunkMs = 560;
    c.chunkMelFrames = 56;
    c.totalMelFrames = 65;
    c.vocabSize = blank;
    c.blankIdx = blank;
    c.encoderDim = width;
    c.decoderHidden = hidden;
    c.decoderLayers = layers;
    c.cacheChannelShape = {1, 2, 3, 4};
    c.cacheTimeShape = {1, 2, 4, 2};
    return c;
}

// ids 1 ... 15 are "▁w1" ... ; 5 is "▁five" and 9 is "nine".
inline std::shared_ptr<const sonaric::Tokenizer> tokenizer() {
    std::map<std::string, std::string> vocab;
    // Every id from 0 to 15 first gets "▁w<id>", and then 5 and 9 are overwritten. 9 is the only
    // piece without the leading ▁ mark, and 16 names the blank.
    for (int id = 0; id < blank; ++id) vocab[std::to_string(id)] = "▁w" + std::to_string(id);
    vocab["5"] = "▁five";
    vocab["9"] = "nine";
    vocab["16"] = "<blank>";
    return std::make_shared<const sonaric::Tokenizer>(std::move(vocab));
}

// One decoding step as the joint or fused model saw it, recovered from that model's inputs by
// stepOf. Tests compare these against expected sequences.
struct Step {
    std::int64_t chunk;  // 0 for the first chunk after a fresh state
    std::int64_t frame;
    // The token last fed to the prediction network. The joint reads it back from decoder_out's
    // value, and the fused model from its token input.
    std::int64_t lastToken;
    float hidden;  // h_in[0] of the step: tokens kept before it
};

// What one successful encoder call received. cacheLen grows by one per call from 1 on a fresh
// state. channel0 and time0 are the first cache elements, which also rise by one per call because
// the caches come back plus one.
struct EncoderCall {
    std::vector<float> mel;  // the (1, 128, W) input in order
    std::int64_t melLength;
    std::int64_t cacheLen;
    float channel0;
    float time0;
};

// Shared by all models of one Scripted and by the test. The models read and write every field
// under mutex.
struct Log {
    std::mutex mutex;
    std::vector<EncoderCall> encoderCalls;
    std::vector<Step> steps;           // every joint or fused call
    std::vector<float> decoderHidden;  // h_in[0] of every prediction-network call
    // Joint and fused calls are numbered separately from 1, and each counter is compared with
    // failJointAtCall.
    int decoderCalls = 0, jointCalls = 0, fusedCalls = 0;
    int failEncoderCalls = 0;  // the next this-many encoder calls throw
    int failJointAtCall = -1;  // the joint or fused call with this number (from 1) throws
    // Set by each prediction-network call and read by the joint call after it, since the joint's
    // own inputs carry no hidden state. It stays 0 until the first prediction call.
    float lastDecoderHidden = 0;
};

// Logits whose argmax is id: 2 at id and -1 everywhere else. id must be below size; oneHot(5)
// gives 17 values with index 5 at 2.
inline std::vector<float> oneHot(std::int64_t id, std::int64_t size = blank + 1) {
    std::vector<float> logits(static_cast<std::size_t>(size), -1.0f);
    logits[static_cast<std::size_t>(id)] = 2.0f;
    return logits;
}

struct Scripted {
    using Rule = std::function<std::vector<float>(const Step&)>;
    // By default every step answers blank, so no token is ever emitted.
    Rule rule = [](const Step&) { return oneHot(blank); };
    // This is also the time length of the encoded array in the encoder's description. It does not
    // depend on how many mel frames arrive.
    std::int64_t frames = 7;  // T of every encoder call
    std::set<std::string> omitEncoderOutputs;
    std::set<std::string> omitDecoderOutputs;
    bool omitLogits = false;
    // With zeroEncoded every encoded value is 0, so stepOf reports chunk -1 and frame 0 for every
    // step.
    bool zeroEncoded = false;
    MLMultiArrayDataType encodedType = MLMultiArrayDataType::Float32;
    // Makes the joint's logits array from the rule's values (default: (1, 1, 1, n) Float32).
    std::function<ArrayPtr(const std::vector<float>&)> logitsArray = [](const std::vector<float>& v) {
        return coreml::testing::floatArray({1, 1, 1, static_cast<std::int64_t>(v.size())}, v);
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();

    // A Float32 array of the given shape with every element set to value.
    static ArrayPtr filled(std::vector<std::int64_t> shape, float value) {
        auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
        auto* p = static_cast<float*>(array->dataPointer());
        std::fill(p, p + array->count(), value);
        return array;
    }
    // A Float32 copy of in with one added to each element, read through floatValues. It serves the
    // caches, h and c alike.
    static ArrayPtr plusOne(const MLMultiArray& in) {
        auto out = std::make_shared<MLMultiArray>(in.shape(), MLMultiArrayDataType::Float32);
        const auto values = in.floatValues();
        auto* p = static_cast<float*>(out->dataPointer());
        for (std::size_t i = 0; i < values.size(); ++i) p[i] = values[i] + 1.0f;
        return out;
    }

    // Describes the mel, mel_length, cache and cache_len inputs from the config c, but the encoded
    // output always has width rows and `frames` columns, whatever c says.
    std::shared_ptr<coreml::MLModel> encoder(const sonaric::NemotronStreamingConfig& c = smallConfig()) const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32, i32 = MLMultiArrayDataType::Int32;
        std::vector<coreml::MLFeatureDescription> outputs = {arrayFeature("encoded", encodedType, {1, width, frames})};
        // cache_len_out is declared Int32 and the two caches Float32. The ones named in
        // omitEncoderOutputs are left out of the description.
        for (const char* name : {"cache_channel_out", "cache_time_out", "cache_len_out"})
            if (!omitEncoderOutputs.contains(name))
                outputs.push_back(arrayFeature(name, std::string(name) == "cache_len_out" ? i32 : f32, {1}));
        // encoded is the first description entry, which is why erasing begin() removes it.
        if (omitEncoderOutputs.contains("encoded")) outputs.erase(outputs.begin());
        // Each setting is copied into the closure here, so later changes to this Scripted do not
        // reach the built model. Only the log stays shared.
        auto shared = log;
        const auto T = frames;
        const bool zero = zeroEncoded;
        const auto type = encodedType;
        const auto omit = omitEncoderOutputs;
        return makeScriptedModel(
            describe({arrayFeature("mel", f32, {1, c.melFeatures, c.totalMelFrames}),
                      arrayFeature("mel_length", i32, {1}), arrayFeature("cache_channel", f32, c.cacheChannelShape),
                      arrayFeature("cache_time", f32, c.cacheTimeShape), arrayFeature("cache_len", i32, {1})},
                     outputs),
            [shared, T, zero, type, omit](const ScriptInputs& in, coreml::MLState*) {
                // The cache_len as given: 1 on a fresh state, otherwise whatever the caller passed
                // back from the last cache_len_out.
                const auto len = in.multiArray("cache_len")->get(0).int64Value();
                {
                    std::lock_guard lock(shared->mutex);
                    // A failing call throws before anything is logged, so encoderCalls holds
                    // successful calls only.
                    if (shared->failEncoderCalls > 0) {
                        --shared->failEncoderCalls;
                        throw std::runtime_error("encoder failed");
                    }
                    shared->encoderCalls.push_back({in.multiArray("mel")->floatValues(),
                                                    in.multiArray("mel_length")->get(0).int64Value(), len,
                                                    in.multiArray("cache_channel")->get(0).floatValue(),
                                                    in.multiArray("cache_time")->get(0).floatValue()});
                }
                // Built outside the lock. Every row of frame t holds cache_len × 1000 + t; for
                // example cache_len 3 and t = 5 give 3005, which stepOf reads as chunk 2, frame 5.
                auto encoded = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, width, T}, type);
                for (std::int64_t t = 0; t < T; ++t)
                    for (std::int64_t d = 0; d < width; ++d)
                        encoded->set({0, d, t}, coreml::Number(zero ? 0.0f : float(len * 1000 + t)));
                ScriptOutputs out{{"encoded", encoded},
                                  {"cache_channel_out", plusOne(*in.multiArray("cache_channel"))},
                                  {"cache_time_out", plusOne(*in.multiArray("cache_time"))},
                                  {"cache_len_out", int32Array({1}, {std::int32_t(len + 1)})}};
                // Omitted names are removed from the answer as well as from the description, so
                // the model neither declares nor returns them.
                for (const auto& name : omit) out.erase(name);
                return out;
            });
    }

    // The prediction network logs h_in[0] on every call. All three of its outputs are Float32, and
    // omitDecoderOutputs removes any of them from both the description and the answer.
    std::shared_ptr<coreml::MLModel> decoder() const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32, i32 = MLMultiArrayDataType::Int32;
        std::vector<coreml::MLFeatureDescription> outputs;
        for (const char* name : {"decoder_out", "h_out", "c_out"})
            if (!omitDecoderOutputs.contains(name))
                outputs.push_back(arrayFeature(name, f32,
                                               std::string(name) == "decoder_out"
                                                   ? std::vector<std::int64_t>{1, hidden, 1}
                                                   : std::vector<std::int64_t>{layers, 1, hidden}));
        auto shared = log;
        const auto omit = omitDecoderOutputs;
        return makeScriptedModel(
            describe({arrayFeature("token", i32, {1, 1}), arrayFeature("token_length", i32, {1}),
                      arrayFeature("h_in", f32, {layers, 1, hidden}), arrayFeature("c_in", f32, {layers, 1, hidden})},
                     outputs),
            [shared, omit](const ScriptInputs& in, coreml::MLState*) {
                // The token is read as an integer from its Int32 input. h is h_in[0], recorded
                // both in the list and as lastDecoderHidden for the next joint call.
                const auto token = in.multiArray("token")->get(0).int64Value();
                const float h = in.multiArray("h_in")->get(0).floatValue();
                {
                    std::lock_guard lock(shared->mutex);
                    ++shared->decoderCalls;
                    shared->decoderHidden.push_back(h);
                    shared->lastDecoderHidden = h;
                }
                ScriptOutputs out{{"decoder_out", filled({1, hidden, 1}, float(token))},
                                  {"h_out", plusOne(*in.multiArray("h_in"))},
                                  {"c_out", plusOne(*in.multiArray("c_in"))}};
                for (const auto& name : omit) out.erase(name);
                return out;
            });
    }

    // Turns an encoded value back into chunk and frame. 2005 gives chunk 1, frame 5, and a
    // fractional value is truncated first.
    static Step stepOf(float encoderValue, std::int64_t lastToken, float hiddenValue) {
        const auto value = static_cast<std::int64_t>(encoderValue);
        return Step{value / 1000 - 1, value % 1000, lastToken, hiddenValue};
    }

    // Each call logs the step it was asked about and answers with make(rule(step)). The logits
    // output is declared with blank + 1 entries, whatever length the rule returns.
    std::shared_ptr<coreml::MLModel> joint() const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32;
        auto shared = log;
        auto answer = rule;
        auto make = logitsArray;
        const bool omit = omitLogits;
        return makeScriptedModel(
            describe(
                {arrayFeature("encoder", f32, {1, width, 1}), arrayFeature("decoder", f32, {1, hidden, 1})},
                omit ? std::vector<coreml::MLFeatureDescription>{}
                     : std::vector<coreml::MLFeatureDescription>{arrayFeature("logits", f32, {1, 1, 1, blank + 1})}),
            [shared, answer, make, omit](const ScriptInputs& in, coreml::MLState*) {
                Step step{};
                {
                    std::lock_guard lock(shared->mutex);
                    // The counter rises before the check, so failJointAtCall = 1 makes the first
                    // joint call throw. The failing step is never logged.
                    if (++shared->jointCalls == shared->failJointAtCall) throw std::runtime_error("joint failed");
                    // The decoder input's first element is the fed token, because decoder_out is
                    // filled with it, and it is read as an integer. hidden comes from the last
                    // prediction call, not from this call.
                    step = stepOf(in.multiArray("encoder")->get(0).floatValue(),
                                  in.multiArray("decoder")->get(0).int64Value(), shared->lastDecoderHidden);
                    shared->steps.push_back(step);
                }
                // With omitLogits, both the description and the answer lack logits, but the step
                // is still logged.
                if (omit) return ScriptOutputs{};
                return ScriptOutputs{{"logits", make(answer(step))}};
            });
    }

    // Joint and prediction network in one model: the step's token and hidden come straight from
    // this call's inputs, and h and c come back plus one. The step is built before the lock; a
    // failing call throws before it is logged.
    std::shared_ptr<coreml::MLModel> fused() const {
        using namespace coreml::testing;
        const auto f32 = MLMultiArrayDataType::Float32, i32 = MLMultiArrayDataType::Int32;
        auto shared = log;
        auto answer = rule;
        auto make = logitsArray;
        std::vector<coreml::MLFeatureDescription> outputs;
        // Here omitDecoderOutputs can drop logits as well as h_out or c_out.
        for (const char* name : {"logits", "h_out", "c_out"})
            if (!omitDecoderOutputs.contains(name))
                outputs.push_back(arrayFeature(name, f32,
                                               std::string(name) == "logits"
                                                   ? std::vector<std::int64_t>{1, 1, 1, blank + 1}
                                                   : std::vector<std::int64_t>{layers, 1, hidden}));
        const auto omit = omitDecoderOutputs;
        return makeScriptedModel(
            describe({arrayFeature("token", i32, {1, 1}), arrayFeature("token_length", i32, {1}),
                      arrayFeature("h_in", f32, {layers, 1, hidden}), arrayFeature("c_in", f32, {layers, 1, hidden}),
                      arrayFeature("encoder", f32, {1, width, 1})},
                     outputs),
            [shared, answer, make, omit](const ScriptInputs& in, coreml::MLState*) {
                const Step step =
                    stepOf(in.multiArray("encoder")->get(0).floatValue(), in.multiArray("token")->get(0).int64Value(),
                           in.multiArray("h_in")->get(0).floatValue());
                {
                    std::lock_guard lock(shared->mutex);
                    if (++shared->fusedCalls == shared->failJointAtCall) throw std::runtime_error("fused failed");
                    shared->steps.push_back(step);
                }
                ScriptOutputs out{{"logits", make(answer(step))},
                                  {"h_out", plusOne(*in.multiArray("h_in"))},
                                  {"c_out", plusOne(*in.multiArray("c_in"))}};
                for (const auto& name : omit) out.erase(name);
                return out;
            });
    }

    // Without withFused, the fused slot gets nullptr. The order is encoder, decoder, joint, fused,
    // tokenizer.
    sonaric::StreamingNemotronAsrManager::Models models(bool withFused = false) const {
        return {encoder(), decoder(), joint(), withFused ? fused() : nullptr, tokenizer()};
    }
};

// 560 ms at 16 kHz: one chunk of the small layout.
inline constexpr std::size_t chunkSamples = 8960;

// A sine with amplitude 0.25 and frequency in radians per sample. offset continues the phase of an
// earlier call, so offset 8960 resumes after one chunk.
inline std::vector<float> tone(std::size_t count, float frequency = 0.05f, std::size_t offset = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.25f * std::sin(frequency * static_cast<float>(i + offset));
    return samples;
}

// A recogniser over scripted models; the probe's encoder call is dropped from the log.
struct Rig {
    Scripted s;
    std::unique_ptr<sonaric::StreamingNemotronAsrManager> asr;
    std::vector<std::string> partials;

    // With `probeFails` the load's probe must fail; the models stay installed over a fresh state.
    explicit Rig(Scripted scripted, bool fused = false, bool probeFails = false) : s(std::move(scripted)) {
        // Loads the scripted models. With probeFails the ASRError is expected rather than let out,
        // and the manager is still kept for further calls.
        asr = std::make_unique<sonaric::StreamingNemotronAsrManager>();
        if (probeFails)
            EXPECT_THROW(asr->loadModels(s.models(fused), smallConfig()), sonaric::ASRError);
        else
            asr->loadModels(s.models(fused), smallConfig());
        // Only encoderCalls is cleared, so encoderCalls[0] is the first streamed chunk. Steps and
        // counters keep whatever loading left in them.
        s.log->encoderCalls.clear();
        // The callback captures this, so a Rig must stay at its address while the manager can
        // still call back.
        asr->setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }
    // Each feed starts the tone at phase 0 again and processes the buffered audio right away.
    void feed(std::size_t samples, float frequency = 0.05f) {
        asr->appendSamples(tone(samples, frequency));
        asr->processBufferedAudio();
    }
    // Copies the steps without taking the log's mutex.
    std::vector<Step> steps() const { return s.log->steps; }
};

}  // namespace nemotest
