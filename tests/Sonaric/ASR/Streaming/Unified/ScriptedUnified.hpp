#pragma once
// Scripted Parakeet unified models on the 2080 ms window (96 encoder frames; a decoder state of
// (2, 1, 3)). Frame t of the encoder's output holds t in element 0 and 1 in element 1, and
// "encoder_length" is mel_length / 8, so a window of n samples reports n / 1280 valid frames. The
// prediction network answers the fed token in element 0 of "decoder" and h_in + 1, c_in + 2 as
// its state, so h counts the tokens the stored state has consumed. The joint answers a rule of
// (local frame, last token); the default emits (t mod 5) + 1 once per frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace unifiedscript {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

constexpr std::int64_t hidden = 3;
constexpr std::int64_t width = 2;
constexpr std::int32_t blank = 1024;

inline sonaric::UnifiedConfig smallDecoderConfig(std::int64_t chunk = 13, std::int64_t right = 13) {
    auto config = sonaric::UnifiedConfig::withContext(chunk, right);
    config.decoderHidden = hidden;
    return config;
}

// ids 1 ... 20 are "▁w1" ... "▁w20"; 21 is "ing" (no word mark).
// A stateful rule: every frame emits exactly one token (the first joint call of a frame answers a
// token, the second blank), whatever the local frame index; the tokens cycle through 1 ... 20.
inline std::function<std::int32_t(std::int64_t, std::int32_t)> onePerFrame() {
    auto calls = std::make_shared<std::int64_t>(0);
    return [calls](std::int64_t, std::int32_t) {
        const std::int64_t call = (*calls)++;
        return call % 2 == 0 ? static_cast<std::int32_t>(call / 2 % 20 + 1) : blank;
    };
}

inline std::shared_ptr<const sonaric::Tokenizer> tokenizer() {
    std::map<std::string, std::string> vocab;
    for (int id = 1; id <= 20; ++id) vocab[std::to_string(id)] = "▁w" + std::to_string(id);
    vocab["21"] = "ing";
    vocab["1024"] = "<blank>";
    return std::make_shared<const sonaric::Tokenizer>(std::move(vocab));
}

struct DecoderCall {
    std::int32_t token;
    float h0, c0;
};

struct Log {
    std::mutex mutex;
    std::vector<std::int32_t> melLengths;  // one per encoder call
    std::vector<DecoderCall> decoderCalls;
    std::vector<std::vector<float>> jointFrames;  // encoder_step of each joint call
    int jointCalls = 0;
};

struct Scripted {
    using Rule = std::function<std::int32_t(std::int64_t localFrame, std::int32_t lastToken)>;
    Rule rule = [](std::int64_t t, std::int32_t last) {
        const auto candidate = static_cast<std::int32_t>(t % 5 + 1);
        return candidate == last ? blank : candidate;
    };
    std::int64_t frames = 96;
    std::int32_t extraEncoderLength = 0;  // added to the reported "encoder_length"
    std::set<int> failEncoderCalls;       // 1-based call numbers that throw
    int failJointCall = -1;               // 1-based
    std::set<std::string> omitEncoderOutputs, omitDecoderOutputs;
    bool omitTokenId = false;
    bool withTokenProb = true;
    float prob = 0.75f;
    std::function<void()> duringEncoder;  // runs inside every encoder prediction
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<int> encoderCalls = std::make_shared<int>(0);

    // The outputs a model's description lists: a scripted model cannot leave a listed one out.
    static std::vector<coreml::MLFeatureDescription> without(std::vector<coreml::MLFeatureDescription> all,
                                                             const std::set<std::string>& omitted) {
        std::erase_if(all, [&](const auto& d) { return omitted.contains(d.name); });
        return all;
    }

    // `windowSamples`: the front end's window (0: the configuration's live window).
    std::shared_ptr<coreml::MLModel> encoder(const sonaric::UnifiedConfig& config,
                                             std::int64_t windowSamples = 0) const {
        using namespace coreml::testing;
        const std::int64_t melFrames = (windowSamples > 0 ? windowSamples : config.windowSamples()) / 160 + 1;
        auto self = *this;
        return makeScriptedModel(
            describe({arrayFeature("mel", MLMultiArrayDataType::Float32, {1, config.melFeatures, melFrames}),
                      arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1})},
                     without({arrayFeature("encoder", MLMultiArrayDataType::Float32, {1, width, frames}),
                              arrayFeature("encoder_length", MLMultiArrayDataType::Int32, {1})},
                             omitEncoderOutputs)),
            [self](const ScriptInputs& inputs, coreml::MLState*) {
                const int call = ++*self.encoderCalls;
                const auto length = inputs.multiArray("mel_length")->get(0).int32Value();
                {
                    std::lock_guard lock(self.log->mutex);
                    self.log->melLengths.push_back(length);
                }
                if (self.duringEncoder) self.duringEncoder();
                if (self.failEncoderCalls.contains(call)) throw std::runtime_error("encoder failed");
                std::vector<float> data(static_cast<std::size_t>(width * self.frames));
                for (std::int64_t t = 0; t < self.frames; ++t) {
                    data[static_cast<std::size_t>(t)] = static_cast<float>(t);
                    data[static_cast<std::size_t>(self.frames + t)] = 1.0f;
                }
                ScriptOutputs out{{"encoder", floatArray({1, width, self.frames}, data)},
                                  {"encoder_length", int32Array({1}, {length / 8 + self.extraEncoderLength})}};
                for (const auto& name : self.omitEncoderOutputs) out.erase(name);
                return out;
            });
    }

    std::shared_ptr<coreml::MLModel> decoder() const {
        using namespace coreml::testing;
        auto self = *this;
        const std::vector<std::int64_t> state = {2, 1, hidden};
        return makeScriptedModel(
            describe({arrayFeature("targets", MLMultiArrayDataType::Int32, {1, 1}),
                      arrayFeature("target_length", MLMultiArrayDataType::Int32, {1}),
                      arrayFeature("h_in", MLMultiArrayDataType::Float32, state),
                      arrayFeature("c_in", MLMultiArrayDataType::Float32, state)},
                     without({arrayFeature("decoder", MLMultiArrayDataType::Float32, {1, hidden, 1}),
                              arrayFeature("h_out", MLMultiArrayDataType::Float32, state),
                              arrayFeature("c_out", MLMultiArrayDataType::Float32, state)},
                             omitDecoderOutputs)),
            [self, state](const ScriptInputs& inputs, coreml::MLState*) {
                const auto token = inputs.multiArray("targets")->get(0).int32Value();
                auto h = coreml::testing::values(*inputs.multiArray("h_in"));
                auto c = coreml::testing::values(*inputs.multiArray("c_in"));
                {
                    std::lock_guard lock(self.log->mutex);
                    self.log->decoderCalls.push_back({token, h[0], c[0]});
                }
                for (auto& v : h) v += 1.0f;
                for (auto& v : c) v += 2.0f;
                ScriptOutputs out{{"decoder", floatArray({1, hidden, 1}, {static_cast<float>(token), 0.0f, 0.0f})},
                                  {"h_out", floatArray(state, h)},
                                  {"c_out", floatArray(state, c)}};
                for (const auto& name : self.omitDecoderOutputs) out.erase(name);
                return out;
            });
    }

    std::shared_ptr<coreml::MLModel> joint() const {
        using namespace coreml::testing;
        auto self = *this;
        std::vector<coreml::MLFeatureDescription> outputs = {
            arrayFeature(omitTokenId ? "token" : "token_id", MLMultiArrayDataType::Int32, {1})};
        if (withTokenProb) outputs.push_back(arrayFeature("token_prob", MLMultiArrayDataType::Float32, {1}));
        return makeScriptedModel(
            describe({arrayFeature("encoder_step", MLMultiArrayDataType::Float32, {1, width, 1}),
                      arrayFeature("decoder_step", MLMultiArrayDataType::Float32, {1, hidden, 1})},
                     outputs),
            [self](const ScriptInputs& inputs, coreml::MLState*) {
                const auto frame = coreml::testing::values(*inputs.multiArray("encoder_step"));
                const auto last = inputs.multiArray("decoder_step")->get(0).int32Value();
                int call = 0;
                {
                    std::lock_guard lock(self.log->mutex);
                    call = ++self.log->jointCalls;
                    self.log->jointFrames.push_back(frame);
                }
                if (call == self.failJointCall) throw std::runtime_error("joint failed");
                const auto token = self.rule(static_cast<std::int64_t>(frame[0]), last);
                ScriptOutputs out{{self.omitTokenId ? "token" : "token_id", int32Array({1}, {token})}};
                if (self.withTokenProb) out["token_prob"] = floatArray({1}, {self.prob});
                return out;
            });
    }
};

}  // namespace unifiedscript
