/*
 * Scripted Core ML models for the LuxTTS stages, all sharing one Script: each call locks its
 * mutex, appends what it was given and reads the answer settings. scriptedStore() installs the
 * encoder, the decoder and both vocoders with the test tokenizer into a LuxTtsModelStore, so a
 * synthesizer runs the whole pipeline. The omit flags shape a model's description when it is
 * built, so a changed flag needs a new store. velocity, audio, audioArray and onVocoder are read
 * on every call.
 */
#pragma once
// Scripted LuxTTS stage models for the synthesizer and manager tests: a text encoder whose embedding
// rows hold the token id / 100, a decoder that records what it is given and answers a chosen
// velocity, and vocoders whose audio comes from a test's function.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace luxtts_test_models {

using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;

// Ids: "_" 0, " " 1, "," 2, "." 3, letters a… from 4.
inline const char* const tokensText = "_\t0\n \t1\n,\t2\n.\t3\na\t4\nb\t5\nc\t6\nd\t7\ne\t8\n";

// One decoder step as recorded: the time, the guidance and the padding mask, plus parts of x and
// of the two conditions.
struct DecoderCall {
    float t = 0;
    std::vector<float> firstValues;  // the first four values of "x"
    float guidance = 0;
    // Holds the whole text_condition input, 1024 × 100 values, with frame f starting at f × 100.
    std::vector<float> textConditionRow0;
    // Only the first value of speech_condition.
    float speechCondition0 = 0;
    // All 1024 padding-mask values; the tests see 1 on pad frames.
    std::vector<float> mask;
};

struct VocoderCall {
    std::int64_t bucket = 0;
    std::vector<float> mel;  // [100, bucket]
};

// What the scripted models saw, and what they answer.
struct Script {
    // Each scripted model takes this lock around its reads and appends of the shared fields.
    std::mutex mutex;
    std::vector<std::vector<std::int32_t>> encoderTokens;
    std::vector<std::vector<float>> encoderMasks;
    std::vector<DecoderCall> decoderCalls;
    std::vector<VocoderCall> vocoderCalls;
    // v for every decoder step (zeros keep the noise as the features).
    float velocity = 0.0f;
    // Audio for vocoder call n (0-based) with the given output length; default: a constant 0.5.
    std::function<std::vector<float>(int call, std::int64_t length)> audio;
    // Shape of the vocoder output: {1, length} unless a test sets another one.
    std::function<std::shared_ptr<coreml::MLMultiArray>(std::int64_t length, const std::vector<float>&)> audioArray;
    // Called with the vocoder call index after the mel is recorded and outside the lock, so a hook
    // may lock the Script itself.
    std::function<void(int call)> onVocoder;
    // Renames the text encoder's output to "other", as omitV renames the decoder's to "w", so the
    // expected output is missing; set both before the store is built.
    bool omitTokenEmbeds = false;
    bool omitV = false;
};

inline std::shared_ptr<coreml::MLModel> textEncoder(std::shared_ptr<Script> script) {
    return ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 256}),
                      ct::arrayFeature("padding_mask", MLMultiArrayDataType::Float32, {1, 256})},
                     {ct::arrayFeature(script->omitTokenEmbeds ? "other" : "token_embeds",
                                       MLMultiArrayDataType::Float32, {1, 256, 100})}),
        [script](const ct::ScriptInputs& inputs, coreml::MLState*) {
            const auto tokens = ct::values(*inputs.multiArray("tokens"));
            // The int32 tokens are recorded as given, and each becomes id / 100 in all 100
            // columns, so id 5 gives 0.05.
            std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
            std::vector<float> embeds(256 * 100);
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 100; ++c) embeds[i * 100 + c] = static_cast<float>(ids[i]) / 100.0f;
            {
                std::lock_guard lock(script->mutex);
                script->encoderTokens.push_back(ids);
                // The mask is recorded under the same lock, so encoderTokens[i] and
                // encoderMasks[i] describe the same call.
                script->encoderMasks.push_back(ct::values(*inputs.multiArray("padding_mask")));
            }
            return ct::ScriptOutputs{
                {script->omitTokenEmbeds ? "other" : "token_embeds", ct::floatArray({1, 256, 100}, embeds)}};
        });
}

inline std::shared_ptr<coreml::MLModel> decoder(std::shared_ptr<Script> script) {
    const std::vector<std::int64_t> frames{1, 1024, 100};
    return ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("t", MLMultiArrayDataType::Float32, {1}),
                      ct::arrayFeature("x", MLMultiArrayDataType::Float32, frames),
                      ct::arrayFeature("text_condition", MLMultiArrayDataType::Float32, frames),
                      ct::arrayFeature("speech_condition", MLMultiArrayDataType::Float32, frames),
                      ct::arrayFeature("guidance_scale", MLMultiArrayDataType::Float32, {1}),
                      ct::arrayFeature("padding_mask", MLMultiArrayDataType::Float32, {1, 1024})},
                     {ct::arrayFeature(script->omitV ? "w" : "v", MLMultiArrayDataType::Float32, frames)}),
        [script, frames](const ct::ScriptInputs& inputs, coreml::MLState*) {
            DecoderCall call;
            call.t = ct::values(*inputs.multiArray("t"))[0];
            const auto x = ct::values(*inputs.multiArray("x"));
            // Only the first four values of x are kept, the ones the tests compare with noise
            // draws.
            call.firstValues.assign(x.begin(), x.begin() + 4);
            call.guidance = ct::values(*inputs.multiArray("guidance_scale"))[0];
            const auto text = ct::values(*inputs.multiArray("text_condition"));
            call.textConditionRow0.assign(text.begin(), text.end());
            call.speechCondition0 = ct::values(*inputs.multiArray("speech_condition"))[0];
            call.mask = ct::values(*inputs.multiArray("padding_mask"));
            float velocity;
            {
                std::lock_guard lock(script->mutex);
                script->decoderCalls.push_back(std::move(call));
                // velocity is read under the same lock as the record is pushed.
                velocity = script->velocity;
            }
            return ct::ScriptOutputs{
                {script->omitV ? "w" : "v", ct::floatArray(frames, std::vector<float>(1024 * 100, velocity))}};
        });
}

inline std::shared_ptr<coreml::MLModel> vocoder(std::shared_ptr<Script> script, std::int64_t bucket) {
    return ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 100, bucket})},
                     {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, bucket * 512})}),
        [script, bucket](const ct::ScriptInputs& inputs, coreml::MLState*) {
            int call;
            {
                std::lock_guard lock(script->mutex);
                // The call index is the count before this push, so it counts vocoder runs of the
                // Script from 0 whichever bucket ran.
                call = static_cast<int>(script->vocoderCalls.size());
                script->vocoderCalls.push_back({bucket, ct::values(*inputs.multiArray("mel"))});
            }
            if (script->onVocoder) script->onVocoder(call);
            // The output length is 512 samples per bucket frame, so bucket 282 gives 144384.
            const std::int64_t length = bucket * 512;
            const auto samples = script->audio ? script->audio(call, length)
                                               : std::vector<float>(static_cast<std::size_t>(length), 0.5f);
            // When set, audioArray chooses the returned shape and type; otherwise the samples go
            // back as a float32 [1, length] array.
            return ct::ScriptOutputs{{"audio", script->audioArray ? script->audioArray(length, samples)
                                                                  : ct::floatArray({1, length}, samples)}};
        });
}

// A store holding the scripted models and the test tokenizer, as after a load.
inline std::shared_ptr<sonaric::LuxTtsModelStore> scriptedStore(const std::shared_ptr<Script>& script) {
    auto store = std::make_shared<sonaric::LuxTtsModelStore>(std::nullopt, "gpu", std::nullopt);
    // The vocoders are keyed by their bucket, 282 and 555, and the tokenizer parses tokensText.
    store->installLoadedForTesting(
        textEncoder(script), decoder(script), {{282, vocoder(script, 282)}, {555, vocoder(script, 555)}},
        std::make_shared<const sonaric::LuxTtsTokenizer>(sonaric::LuxTtsTokenizer::parse(tokensText)), "/nonexistent");
    return store;
}

// Audio of `length` samples at 48 kHz holding `pauses` silences of at least 100 ms between speech
// stretches of constant `level`.
inline std::vector<float> pausedAudio(std::int64_t length, int pauses, float level) {
    std::vector<float> samples(static_cast<std::size_t>(length), level);
    // Works in 480-sample windows (10 ms at 48 kHz) and splits them into 2 × pauses + 1 equal
    // segments, zeroing the odd ones. Length 48000 with 2 pauses gives 100 windows and segments of
    // 20, so samples 9600–19199 and 28800–38399 are silent. Leftover windows keep the level, and 0
    // pauses leave the audio constant.
    const std::int64_t windows = length / 480;
    const std::int64_t segment = windows / (2 * pauses + 1);
    for (int p = 0; p < pauses; ++p) {
        const std::int64_t from = (2 * p + 1) * segment * 480;
        std::fill(samples.begin() + from, samples.begin() + from + segment * 480, 0.0f);
    }
    return samples;
}

}  // namespace luxtts_test_models
