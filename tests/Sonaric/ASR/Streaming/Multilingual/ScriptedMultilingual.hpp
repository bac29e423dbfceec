#pragma once
// Scripted step models of the multilingual recogniser in its four decode layouts, driven by one
// plan: the n-th non-blank token of the stream and the encoder frame it belongs to. Every step
// model counts the tokens emitted so far in its predictor state (h_out = h_in + 1, adopted only with
// a token), so a state wrongly kept after a blank, or lost after a token, shows as wrong tokens.
//
// Encoder output [1, 4, T]: every element of frame t holds t (frameValue(t)), so the models read
// which frame they are fed; the projected output [1, T, P] likewise.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric::multilingual_testing {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;

inline constexpr std::int64_t encoderDim = 4;
inline constexpr std::int64_t hidden = 3;
inline constexpr std::int64_t blank = 20;
inline constexpr std::int64_t classes = 21;
inline constexpr std::int64_t tagEn = 15;
inline constexpr std::int64_t tagDe = 16;
inline constexpr std::int64_t tagEmpty = 17;

struct Emission {
    std::int64_t frame;
    std::int64_t token;
};

// One model call as the script saw it.
struct Call {
    std::string model;
    std::int64_t frame = -1;      // from the fed encoder frame, -1 when none was fed
    std::int64_t lastToken = -1;  // the fed token
    std::int64_t emitted = -1;    // the fed predictor state: tokens emitted so far
};

// The recogniser's log lines in a capture of the unified log, in order.
inline std::vector<std::string> messages(const platform::logging::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& record : sink.records()) {
        if (record.category == "NemotronMultilingualStreaming") lines.push_back(record.message);
    }
    return lines;
}

inline bool logged(const platform::logging::CaptureSink& sink, const std::string& line) {
    const auto lines = messages(sink);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline NemotronMultilingualStreamingConfig testConfig() {
    NemotronMultilingualStreamingConfig config;
    config.encoderDim = encoderDim;
    config.decoderHidden = hidden;
    config.decoderLayers = 1;
    config.vocabSize = blank;
    config.blankIdx = blank;
    config.cacheChannelShape = {1, 1, 2, 2};
    config.cacheTimeShape = {1, 1, 2, 2};
    config.defaultPromptId = 7;
    config.langTagTokenIds = {tagEn, tagDe, tagEmpty};
    return config;
}

// Pieces "▁w0" ... "▁w14" for ids 0-14, "<en>", "<de>" and "<>" for 15-17; 18 and 19 have none.
inline std::shared_ptr<NemotronMultilingualTokenizer> testTokenizer() {
    std::map<std::string, std::string> vocab;
    for (int id = 0; id < 15; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    vocab["15"] = "<en>";
    vocab["16"] = "<de>";
    vocab["17"] = "<>";
    return std::make_shared<NemotronMultilingualTokenizer>(Tokenizer(std::move(vocab)), testConfig().langTagTokenIds);
}

inline std::shared_ptr<MLMultiArray> encoderOutput(std::int64_t frames) {
    auto array =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, encoderDim, frames}, MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < encoderDim; ++i) {
        for (std::int64_t t = 0; t < frames; ++t) array->set({0, i, t}, static_cast<double>(t));
    }
    return array;
}

// [1, T, width] with every element of frame t holding t + offset; an offset of 1 keeps the zero rows
// of a padded window apart from frame 0.
inline std::shared_ptr<MLMultiArray> projectedOutput(std::int64_t frames, std::int64_t width, float offset = 0,
                                                     MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, frames, width}, type);
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t p = 0; p < width; ++p) array->set({0, t, p}, static_cast<double>(t + offset));
    }
    return array;
}

// Outputs a scripted model leaves out of its description (to test missing outputs), and answers
// without elements.
struct Faults {
    std::set<std::string> omitted;
    bool emptyAnswer = false;  // "logits" or "token_id" with no elements
};

class ScriptedLayouts {
public:
    explicit ScriptedLayouts(std::vector<Emission> plan) : plan_(std::move(plan)) {}
    // A new plan; emissions count from the predictor state, so a plan for a fresh state starts at 0.
    void setPlan(std::vector<Emission> plan) { plan_ = std::move(plan); }

    std::vector<Call> calls;
    // Emissions are counted over the whole stream, so a plan spans chunks: frames are absolute.
    std::int64_t frameBase = 0;
    // What projected frames hold beyond their frame index (see projectedOutput).
    float projectedOffset = 0;

    // The choice at a frame given the tokens emitted so far.
    std::int64_t decide(std::int64_t frame, std::int64_t emitted) const {
        if (emitted < static_cast<std::int64_t>(plan_.size()) && plan_[emitted].frame == frameBase + frame) {
            return plan_[emitted].token;
        }
        return blank;
    }

    std::shared_ptr<coreml::MLModel> projectedFused(std::int64_t width, Faults faults = {}) {
        return logitsModel("decoder_joint_noencproj",
                           ct::arrayFeature("encoder_proj", MLMultiArrayDataType::Float32, {1, 1, width}),
                           "encoder_proj", faults);
    }
    std::shared_ptr<coreml::MLModel> merged(Faults faults = {}) {
        return logitsModel("decoder_joint",
                           ct::arrayFeature("encoder", MLMultiArrayDataType::Float32, {1, encoderDim, 1}), "encoder",
                           faults);
    }
    std::shared_ptr<coreml::MLModel> argmaxFused(Faults faults = {}) {
        std::vector<coreml::MLFeatureDescription> outputs;
        addOutput(outputs, faults,
                  ct::arrayFeature("token_id", MLMultiArrayDataType::Int32, {faults.emptyAnswer ? 0 : 1}));
        addStateOutputs(outputs, faults);
        return ct::makeScriptedModel(
            ct::describe(stepInputs(ct::arrayFeature("encoder", MLMultiArrayDataType::Float32, {1, encoderDim, 1})),
                         outputs),
            [this, faults](const ct::ScriptInputs& in, coreml::MLState*) {
                const auto call = record("decoder_joint_argmax", in, "encoder");
                const auto token = decide(call.frame, call.emitted);
                ct::ScriptOutputs out = stateOutputs(in);
                out["token_id"] = faults.emptyAnswer ? std::make_shared<MLMultiArray>(std::vector<std::int64_t>{0},
                                                                                      MLMultiArrayDataType::Int32)
                                                     : ct::int32Array({1}, {static_cast<std::int32_t>(token)});
                return out;
            });
    }
    // The bare prediction network: "decoder_out" [1, 3, 2] whose column 0 holds (last token,
    // emitted, 0) and column 1 garbage that the re-layout must drop.
    std::shared_ptr<coreml::MLModel> decoder(Faults faults = {}) {
        std::vector<coreml::MLFeatureDescription> outputs;
        addOutput(outputs, faults, ct::arrayFeature("decoder_out", MLMultiArrayDataType::Float32, {1, hidden, 2}));
        addStateOutputs(outputs, faults);
        return ct::makeScriptedModel(
            ct::describe(stepInputs(std::nullopt), outputs), [this](const ct::ScriptInputs& in, coreml::MLState*) {
                const auto call = record("decoder", in, nullptr);
                ct::ScriptOutputs out = stateOutputs(in);
                out["decoder_out"] =
                    ct::floatArray({1, hidden, 2}, {static_cast<float>(call.lastToken), -999.0f,
                                                    static_cast<float>(call.emitted), -999.0f, 0.0f, -999.0f});
                return out;
            });
    }
    std::shared_ptr<coreml::MLModel> joint(Faults faults = {}) {
        std::vector<coreml::MLFeatureDescription> outputs;
        addOutput(
            outputs, faults,
            ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, 1, 1, faults.emptyAnswer ? 0 : classes}));
        return ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("encoder", MLMultiArrayDataType::Float32, {1, encoderDim, 1}),
                          ct::arrayFeature("decoder", MLMultiArrayDataType::Float32, {1, hidden, 1})},
                         outputs),
            [this, faults](const ct::ScriptInputs& in, coreml::MLState*) {
                const auto decoderColumn = in.multiArray("decoder");
                Call call{"joint", static_cast<std::int64_t>(in.multiArray("encoder")->get(0).floatValue()),
                          static_cast<std::int64_t>(decoderColumn->get(0).floatValue()),
                          static_cast<std::int64_t>(decoderColumn->get(1).floatValue())};
                if (decoderColumn->get(2).floatValue() != 0.0f) call.model = "joint fed a wrong column";
                calls.push_back(call);
                return ct::ScriptOutputs{{"logits", logits(decide(call.frame, call.emitted), faults)}};
            });
    }

    // The batched joint over windows of `window` projected frames whose rows hold frame + 1 (see
    // projectedOutput): logits [1, window, 1, classes] in `type`. A zero row (padding) answers token
    // `paddingToken`, so a decode that scanned padding would emit it; `windowRows` records each
    // window's rows as the joint saw them (0 for padding).
    std::shared_ptr<coreml::MLModel> batchedJoint(std::int64_t window, Faults faults = {},
                                                  MLMultiArrayDataType type = MLMultiArrayDataType::Float32,
                                                  bool stridedClasses = false, std::int64_t paddingToken = 9) {
        std::vector<coreml::MLFeatureDescription> outputs;
        // A strided answer is delivered as it is only without a backing: an open class dimension
        // gets none.
        addOutput(
            outputs, faults,
            ct::arrayFeature("logits", type, {1, window, 1, stridedClasses ? 0 : (faults.emptyAnswer ? 0 : classes)}));
        return ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("encoder_proj", MLMultiArrayDataType::Float32, {1, window, 640}),
                          ct::arrayFeature("decoder", MLMultiArrayDataType::Float32, {1, hidden, 1})},
                         outputs),
            [this, window, type, stridedClasses, paddingToken, empty = faults.emptyAnswer](const ct::ScriptInputs& in,
                                                                                           coreml::MLState*) {
                const auto rows = in.multiArray("encoder_proj");
                const auto decoderColumn = in.multiArray("decoder");
                const auto lastToken = static_cast<std::int64_t>(decoderColumn->get(0).floatValue());
                const auto emitted = static_cast<std::int64_t>(decoderColumn->get(1).floatValue());
                windowInputs.push_back(rows);
                std::vector<float> seen;
                std::vector<std::int64_t> choices;
                for (std::int64_t i = 0; i < window; ++i) {
                    const float value = rows->get({0, i, 0}).floatValue();
                    seen.push_back(value);
                    choices.push_back(value == 0 ? paddingToken
                                                 : decide(static_cast<std::int64_t>(value) - 1, emitted));
                }
                windowRows.push_back(seen);
                calls.push_back(
                    {"joint_noencproj_batched", static_cast<std::int64_t>(seen[0]) - 1, lastToken, emitted});
                if (empty) {
                    return ct::ScriptOutputs{
                        {"logits", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, window, 1, 0}, type)}};
                }
                // Classes at stride 2 when asked for: a view over a buffer twice as wide.
                const std::int64_t classStride = stridedClasses ? 2 : 1;
                std::vector<std::int64_t> strides{window * classes * classStride, classes * classStride,
                                                  classes * classStride, classStride};
                auto logits =
                    std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, window, 1, classes}, type, strides);
                for (std::int64_t i = 0; i < window; ++i) {
                    for (std::int64_t v = 0; v < classes; ++v) {
                        logits->set({0, i, 0, v}, v == choices[static_cast<std::size_t>(i)] ? 2.0 : -1.0);
                    }
                }
                return ct::ScriptOutputs{{"logits", logits}};
            });
    }

    std::vector<std::vector<float>> windowRows;
    std::vector<std::shared_ptr<MLMultiArray>> windowInputs;

private:
    static std::vector<coreml::MLFeatureDescription> stepInputs(std::optional<coreml::MLFeatureDescription> frame) {
        std::vector<coreml::MLFeatureDescription> inputs{
            ct::arrayFeature("token", MLMultiArrayDataType::Int32, {1, 1}),
            ct::arrayFeature("token_length", MLMultiArrayDataType::Int32, {1}),
            ct::arrayFeature("h_in", MLMultiArrayDataType::Float32, {1, 1, hidden}),
            ct::arrayFeature("c_in", MLMultiArrayDataType::Float32, {1, 1, hidden})};
        if (frame) inputs.push_back(*frame);
        return inputs;
    }
    static void addOutput(std::vector<coreml::MLFeatureDescription>& outputs, const Faults& faults,
                          coreml::MLFeatureDescription description) {
        if (!faults.omitted.contains(description.name)) outputs.push_back(std::move(description));
    }
    static void addStateOutputs(std::vector<coreml::MLFeatureDescription>& outputs, const Faults& faults) {
        addOutput(outputs, faults, ct::arrayFeature("h_out", MLMultiArrayDataType::Float32, {1, 1, hidden}));
        addOutput(outputs, faults, ct::arrayFeature("c_out", MLMultiArrayDataType::Float32, {1, 1, hidden}));
    }
    // h_out = h_in + 1 (one more emission if the token is taken); c_out = c_in - 1.
    static ct::ScriptOutputs stateOutputs(const ct::ScriptInputs& in) {
        const auto h = ct::values(*in.multiArray("h_in"));
        const auto c = ct::values(*in.multiArray("c_in"));
        return {{"h_out", ct::floatArray({1, 1, hidden}, {h[0] + 1, h[1], h[2]})},
                {"c_out", ct::floatArray({1, 1, hidden}, {c[0] - 1, c[1], c[2]})}};
    }
    static std::shared_ptr<MLMultiArray> logits(std::int64_t token, const Faults& faults) {
        if (faults.emptyAnswer)
            return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, 0}, MLMultiArrayDataType::Float32);
        std::vector<float> values(classes, -1.0f);
        values[static_cast<std::size_t>(token)] = 2.0f;
        return ct::floatArray({1, 1, 1, classes}, values);
    }
    Call record(const char* model, const ct::ScriptInputs& in, const char* frameInput) {
        const float offset = frameInput && std::string_view(frameInput) == "encoder_proj" ? projectedOffset : 0.0f;
        Call call{model,
                  frameInput ? static_cast<std::int64_t>(in.multiArray(frameInput)->get(0).floatValue() - offset) : -1,
                  in.multiArray("token")->get(0).int64Value(),
                  static_cast<std::int64_t>(in.multiArray("h_in")->get(0).floatValue())};
        if (in.multiArray("token_length")->get(0).int64Value() != 1) call.model += " fed a wrong token length";
        calls.push_back(call);
        return call;
    }
    std::shared_ptr<coreml::MLModel> logitsModel(const char* name, coreml::MLFeatureDescription frame,
                                                 const char* frameInput, Faults faults) {
        std::vector<coreml::MLFeatureDescription> outputs;
        addOutput(
            outputs, faults,
            ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, 1, 1, faults.emptyAnswer ? 0 : classes}));
        addStateOutputs(outputs, faults);
        return ct::makeScriptedModel(ct::describe(stepInputs(frame), outputs),
                                     [this, name, frameInput, faults](const ct::ScriptInputs& in, coreml::MLState*) {
                                         const auto call = record(name, in, frameInput);
                                         ct::ScriptOutputs out = stateOutputs(in);
                                         out["logits"] = logits(decide(call.frame, call.emitted), faults);
                                         return out;
                                     });
    }

    std::vector<Emission> plan_;
};

// The chunk geometry of the chunk-step and streaming tests: 1,280-sample chunks of one encoder
// frame.
inline constexpr std::int64_t chunkMelFrames = 8;  // 1,280 samples: one encoder frame per chunk
inline constexpr std::int64_t preEncodeCache = 3;
inline constexpr std::int64_t totalMelFrames = preEncodeCache + chunkMelFrames;
inline constexpr std::int64_t chunkSamples = chunkMelFrames * 160;

inline NemotronMultilingualStreamingConfig chunkConfig() {
    auto config = testConfig();
    config.chunkMelFrames = chunkMelFrames;
    config.preEncodeCache = preEncodeCache;
    config.totalMelFrames = totalMelFrames;
    return config;
}

// Distinct loud audio per chunk.
inline std::vector<float> chunkAudio(int index, float amplitude = 0.3f) {
    std::vector<float> samples(chunkSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * std::sin(0.01f * static_cast<float>((index + 1) * static_cast<int>(i)));
    }
    return samples;
}

struct EncoderCall {
    std::shared_ptr<coreml::MLMultiArray> mel;
    std::int64_t cacheLen = 0;
    std::int64_t promptId = 0;
    bool cachesPassed = false;
    float cacheChannel = 0;
};

// A cache-aware encoder: "encoded" [1, 4, 1] (frame 0), "encoder_proj" [1, 1, 640] holding 1, and
// each cache output the input plus one.
struct ScriptedEncoder {
    std::vector<EncoderCall> calls;
    std::set<std::string> omitted;
    bool stateful = false;
    int failOnCall = -1;
    // The n-th encoder call's frame holds n (its projected frame n + 1) instead of 0: the frame then
    // names the stream's chunk, whichever step (own or prefetch) encoded it.
    bool numberFrames = false;

    std::shared_ptr<coreml::MLModel> model() {
        using coreml::MLMultiArrayDataType;
        std::vector<coreml::MLFeatureDescription> inputs{
            ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 128, totalMelFrames}),
            ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1}),
            ct::arrayFeature("cache_len", MLMultiArrayDataType::Int32, {1}),
            ct::arrayFeature("prompt_id", MLMultiArrayDataType::Int32, {1})};
        std::vector<coreml::MLFeatureDescription> outputs;
        const auto add = [&](coreml::MLFeatureDescription d) {
            if (!omitted.contains(d.name)) outputs.push_back(std::move(d));
        };
        add(ct::arrayFeature("encoded", MLMultiArrayDataType::Float32, {1, encoderDim, 1}));
        add(ct::arrayFeature("encoder_proj", MLMultiArrayDataType::Float32, {1, 1, 640}));
        add(ct::arrayFeature("cache_len_out", MLMultiArrayDataType::Int32, {1}));
        std::vector<coreml::MLFeatureDescription> states;
        if (stateful) {
            states.push_back(ct::stateFeature("cache", MLMultiArrayDataType::Float16, {1, 2}));
        } else {
            inputs.push_back(ct::arrayFeature("cache_channel", MLMultiArrayDataType::Float32, {1, 1, 2, 2}));
            inputs.push_back(ct::arrayFeature("cache_time", MLMultiArrayDataType::Float32, {1, 1, 2, 2}));
            add(ct::arrayFeature("cache_channel_out", MLMultiArrayDataType::Float32, {1, 1, 2, 2}));
            add(ct::arrayFeature("cache_time_out", MLMultiArrayDataType::Float32, {1, 1, 2, 2}));
        }
        return ct::makeScriptedModel(
            ct::describe(inputs, outputs, states), [this](const ct::ScriptInputs& in, coreml::MLState*) {
                const int call = static_cast<int>(calls.size());
                EncoderCall record;
                // Copied: the array may be reused.
                record.mel = ct::floatArray(in.multiArray("mel")->shape(), ct::values(*in.multiArray("mel")));
                record.cacheLen = in.multiArray("cache_len")->get(0).int64Value();
                record.promptId = in.multiArray("prompt_id")->get(0).int64Value();
                record.cachesPassed = in.featureValue("cache_channel").has_value();
                if (record.cachesPassed) record.cacheChannel = in.multiArray("cache_channel")->get(0).floatValue();
                calls.push_back(record);
                if (call == failOnCall) throw ASRError::processingFailed("encoder broke");
                const float frame = numberFrames ? static_cast<float>(call) : 0.0f;
                ct::ScriptOutputs out{
                    {"encoded", ct::floatArray({1, encoderDim, 1}, std::vector<float>(encoderDim, frame))},
                    {"encoder_proj", projectedOutput(1, 640, 1 + frame)},
                    {"cache_len_out", ct::int32Array({1}, {static_cast<std::int32_t>(record.cacheLen + 1)})}};
                if (!stateful) {
                    const auto plusOne = [](const std::shared_ptr<coreml::MLMultiArray>& a) {
                        auto v = ct::values(*a);
                        for (auto& x : v) x += 1;
                        return ct::floatArray(a->shape(), v);
                    };
                    out["cache_channel_out"] = plusOne(in.multiArray("cache_channel"));
                    out["cache_time_out"] = plusOne(in.multiArray("cache_time"));
                }
                for (const auto& name : omitted) out.erase(name);
                return out;
            });
    }
};

}  // namespace sonaric::multilingual_testing
