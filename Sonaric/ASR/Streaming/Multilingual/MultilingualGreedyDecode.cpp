// The per-frame greedy transducer decode of one chunk in the four step-model layouts, the
// bookkeeping of every emitted token, and the chunk's completion.

#include <cmath>
#include <exception>
#include <limits>

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/ASR/Batch/ASRError.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecoderTensors.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = StreamingNemotronMultilingualAsrManager::Array;

constexpr const char* projectedFusedFailed = "B3+B1 fused decoder_joint_noencproj failed";
constexpr const char* argmaxFusedFailed = "Triple-fused decoder_joint_argmax failed";
constexpr const char* mergedFailed = "Fused decoder_joint failed";
constexpr const char* decoderFailed = "Decoder failed";
constexpr const char* jointFailed = "Joint failed";
constexpr const char* noDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

enum class Layout { projectedFused, argmaxFused, merged, split };

// Index of the greatest element, read through shape, strides and element type (float32 or float16,
// taken as one flat vector in row-major order). Equal maxima give the lowest index; NaN never wins,
// so an all-NaN vector gives index 0. Nothing for an empty array or another element type.
std::optional<std::int64_t> firstMaximumIndex(const MLMultiArray& logits) {
    const std::int64_t count = logits.count();
    if (count < 1) return std::nullopt;
    const auto type = logits.dataType();
    if (type != MLMultiArrayDataType::Float32 && type != MLMultiArrayDataType::Float16) return std::nullopt;
    // A strict comparison from minus infinity: NaN compares false and never takes the place, and an
    // equal later value never replaces an earlier one.
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    const auto scan = [&](auto&& value) {
        for (std::int64_t index = 0; index < count; ++index) {
            const float v = value(index);
            if (v > bestValue) {
                bestValue = v;
                best = index;
            }
        }
    };
    if (logits.isContiguous() && type == MLMultiArrayDataType::Float32) {
        const auto* values = static_cast<const float*>(logits.dataPointer());
        scan([values](std::int64_t index) { return values[index]; });
    } else if (logits.isContiguous()) {
        const auto* values = static_cast<const std::uint16_t*>(logits.dataPointer());
        scan([values](std::int64_t index) { return coreml::halfToFloat(values[index]); });
    } else {
        scan([&logits](std::int64_t index) { return logits.get(index).floatValue(); });
    }
    return best;
}

Array int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Int32);
    array->set(0, coreml::Number(value));
    return array;
}

// The output as an array, or null when the answer lacks it.
Array outputArray(const coreml::MLDictionaryFeatureProvider& answer, std::string_view name) {
    const auto value = answer.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

bool tokenPreallocationDisabled() {
    return platform::ProcessInfo::environmentValue("SONARIC_DISABLE_TOKEN_PREALLOC").has_value();
}

}  // namespace

// What the step models and their options are at one step; re-read at every step, since another
// operation of the manager may install new ones while a prediction runs.
struct StreamingNemotronMultilingualAsrManager::StepModels {
    Models models;
    Options decoderOptions, jointOptions, decoderJointOptions, decoderJointArgmaxOptions, decoderJointNoEncProjOptions;
    Array tokenInputBuf, tokenLenBuf;
    bool biasInstalled = false;
};

struct StreamingNemotronMultilingualAsrManager::FrameInputs {
    Array encoderFrame;
    Array projectedFrame;  // null: no projected frame for this chunk
    bool preallocationOff = false;
};

void StreamingNemotronMultilingualAsrManager::prepareFrame(FrameInputs& frame, const Array& encoded,
                                                           const Array& encoderProj, std::int64_t t) {
    Array encoderBuffer, projectedBuffer;
    bool projectedFused = false;
    {
        std::lock_guard lock(mutex_);
        encoderBuffer = encoderStepBuf_;
        projectedBuffer = encoderProjStepBuf_;
        projectedFused = models_.decoderJointNoEncProj != nullptr;
    }
    // A preallocated frame is used only when it has exactly the frame's width: a buffer of another
    // size would hand the step model a frame cut short or padded with stale values.
    const auto width = [](const Array& source, std::size_t dimension) {
        return source->shape().size() == 3 ? source->shape()[dimension] : -1;
    };
    if (encoderBuffer && encoderBuffer->count() == width(encoded, 1)) {
        MultilingualDecoderTensors::copyEncoderFrame(*encoderBuffer, *encoded, t);
        frame.encoderFrame = encoderBuffer;
    } else {
        frame.encoderFrame = MultilingualDecoderTensors::makeEncoderFrame(*encoded, t);
    }
    frame.projectedFrame = nullptr;
    if (encoderProj && projectedFused) {
        if (projectedBuffer && projectedBuffer->count() == width(encoderProj, 2)) {
            MultilingualDecoderTensors::copyProjectedFrame(*projectedBuffer, *encoderProj, t);
            frame.projectedFrame = projectedBuffer;
        } else {
            frame.projectedFrame = MultilingualDecoderTensors::makeProjectedFrame(*encoderProj, t);
        }
    }
    frame.preallocationOff = tokenPreallocationDisabled();
}

StreamingNemotronMultilingualAsrManager::StepAnswer StreamingNemotronMultilingualAsrManager::runStep(
    std::int32_t lastToken, const Array& h, const Array& c, const FrameInputs& frame) {
    StepModels step;
    {
        std::lock_guard lock(mutex_);
        step.models = models_;
        step.decoderOptions = decoderPredictionOptions_;
        step.jointOptions = jointPredictionOptions_;
        step.decoderJointOptions = decoderJointPredictionOptions_;
        step.decoderJointArgmaxOptions = decoderJointArgmaxPredictionOptions_;
        step.decoderJointNoEncProjOptions = decoderJointNoEncProjPredictionOptions_;
        step.tokenInputBuf = tokenInputBuf_;
        step.tokenLenBuf = tokenLenBuf_;
        step.biasInstalled = false;  // the vocabulary bias arrives with custom vocabularies
    }
    const auto& m = step.models;

    Array token;
    if (!frame.preallocationOff && step.tokenInputBuf) {
        token = step.tokenInputBuf;
        token->set(0, coreml::Number(lastToken));
    } else {
        token = int32Array({1, 1}, lastToken);
    }
    const Array tokenLength =
        !frame.preallocationOff && step.tokenLenBuf ? step.tokenLenBuf : int32Array({1}, std::int32_t{1});

    Layout layout;
    if (m.decoderJointNoEncProj && frame.projectedFrame) {
        layout = Layout::projectedFused;
    } else if (m.decoderJointArgmax) {
        if (!step.biasInstalled) {
            layout = Layout::argmaxFused;
        } else if (m.decoderJoint) {
            layout = Layout::merged;
        } else if (m.decoder && m.joint) {
            layout = Layout::split;
        } else {
            layout = Layout::argmaxFused;
        }
    } else if (m.decoderJoint) {
        layout = Layout::merged;
    } else if (m.decoder && m.joint) {
        layout = Layout::split;
    } else {
        throw ASRError::processingFailed(noDecodePath);
    }

    const coreml::MLPredictionOptions defaults;
    const auto optionsOf = [&](const Options& options) -> const coreml::MLPredictionOptions& {
        return options ? *options : defaults;
    };
    using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;
    // "logits" lands in an output backing that the next call of the same model overwrites: the
    // choice is taken here, before anything else runs that model.
    const auto chooseFromLogits = [](const coreml::MLDictionaryFeatureProvider& answer, const char* failure) {
        const auto logits = outputArray(answer, "logits");
        const auto index = logits ? firstMaximumIndex(*logits) : std::nullopt;
        if (!index) throw ASRError::processingFailed(failure);
        return *index;
    };

    StepAnswer result;
    switch (layout) {
        case Layout::projectedFused:
        case Layout::merged: {
            const bool projected = layout == Layout::projectedFused;
            const char* failure = projected ? projectedFusedFailed : mergedFailed;
            Inputs inputs{{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
            if (projected) {
                inputs.emplace("encoder_proj", frame.projectedFrame);
            } else {
                inputs.emplace("encoder", frame.encoderFrame);
            }
            const auto& model = projected ? m.decoderJointNoEncProj : m.decoderJoint;
            const auto answer =
                model->prediction(coreml::MLDictionaryFeatureProvider(inputs),
                                  optionsOf(projected ? step.decoderJointNoEncProjOptions : step.decoderJointOptions));
            result.hOut = outputArray(*answer, "h_out");
            result.cOut = outputArray(*answer, "c_out");
            if (!result.hOut || !result.cOut) throw ASRError::processingFailed(failure);
            result.token = chooseFromLogits(*answer, failure);
            break;
        }
        case Layout::argmaxFused: {
            const Inputs inputs{{"token", token},
                                {"token_length", tokenLength},
                                {"h_in", h},
                                {"c_in", c},
                                {"encoder", frame.encoderFrame}};
            const auto answer = m.decoderJointArgmax->prediction(coreml::MLDictionaryFeatureProvider(inputs),
                                                                 optionsOf(step.decoderJointArgmaxOptions));
            const auto tokenId = outputArray(*answer, "token_id");
            result.hOut = outputArray(*answer, "h_out");
            result.cOut = outputArray(*answer, "c_out");
            if (!tokenId || tokenId->count() < 1 || !result.hOut || !result.cOut) {
                throw ASRError::processingFailed(argmaxFusedFailed);
            }
            result.token = tokenId->get(0).int32Value();
            break;
        }
        case Layout::split: {
            const Inputs decoderInputs{{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
            const auto decoded = m.decoder->prediction(coreml::MLDictionaryFeatureProvider(decoderInputs),
                                                       optionsOf(step.decoderOptions));
            const auto decoderOut = outputArray(*decoded, "decoder_out");
            result.hOut = outputArray(*decoded, "h_out");
            result.cOut = outputArray(*decoded, "c_out");
            if (!decoderOut || !result.hOut || !result.cOut) throw ASRError::processingFailed(decoderFailed);
            // Re-laid into a new array before the decoder's backing can be overwritten.
            const auto decoderColumn = MultilingualDecoderTensors::relayoutDecoderOutput(*decoderOut);
            const Inputs jointInputs{{"encoder", frame.encoderFrame}, {"decoder", decoderColumn}};
            const auto joined =
                m.joint->prediction(coreml::MLDictionaryFeatureProvider(jointInputs), optionsOf(step.jointOptions));
            result.token = chooseFromLogits(*joined, jointFailed);
            break;
        }
    }
    return result;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::languageTagText(
    std::int64_t token, const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t ids[1] = {token};
    auto decoded = tokenizer.decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

void StreamingNemotronMultilingualAsrManager::recordEmittedToken(std::int64_t token, std::int64_t frame,
                                                                 const NemotronMultilingualTokenizer& tokenizer) {
    std::lock_guard lock(mutex_);
    // The vocabulary bias's tracking (custom vocabularies) sees every token, tags included.
    if (config_.langTagTokenIds.contains(token)) return;
    const double start = static_cast<double>(absoluteFrameBase_ + frame) * frameSeconds;
    accumulatedTokenTimings_.push_back(
        {tokenizer.rawToken(token).value_or(""), token, start, start + frameSeconds, 1.0f});
}

void StreamingNemotronMultilingualAsrManager::emitToken(std::int64_t token, std::int64_t frame, StepAnswer& answer,
                                                        std::vector<std::int64_t>& chunkTokens, std::int32_t& lastToken,
                                                        Array& h, Array& c,
                                                        const NemotronMultilingualTokenizer& tokenizer) {
    chunkTokens.push_back(token);
    bool languageTag = false;
    {
        std::lock_guard lock(mutex_);
        accumulatedTokenIds_.push_back(token);
        languageTag = config_.langTagTokenIds.contains(token);
    }
    recordEmittedToken(token, frame, tokenizer);
    lastToken = static_cast<std::int32_t>(std::clamp<std::int64_t>(token, std::numeric_limits<std::int32_t>::min(),
                                                                   std::numeric_limits<std::int32_t>::max()));
    h = std::move(answer.hOut);
    c = std::move(answer.cOut);
    if (!languageTag) return;
    auto text = languageTagText(token, tokenizer);
    if (!text) return;
    std::string code = NemotronMultilingualTokenizer::stripAngleBrackets(*text);
    std::lock_guard lock(mutex_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = std::move(code);
}

void StreamingNemotronMultilingualAsrManager::decodeChunkGreedy(const Array& encoded, const Array& encoderProj,
                                                                PrefetchTask prefetch, std::uint64_t decodeStartNanos) {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::int32_t lastToken = 0;
    Array h, c;
    std::vector<std::int64_t> chunkTokens;
    std::int64_t frames = 0;
    try {
        {
            std::lock_guard lock(mutex_);
            tokenizer = tokenizer_;
            lastToken = lastToken_;
            h = hState_;
            c = cState_;
        }
        if (!tokenizer || !h || !c) throw ASRError::notInitialized();
        if (!encoded || encoded->shape().size() != 3 || encoded->shape()[0] < 1) {
            throw ASRError::processingFailed("Encoder output must be [1, D, T], got " +
                                             (encoded ? encoded->description() : std::string("nothing")));
        }
        frames = encoded->shape()[2];

        FrameInputs frame;
        if (frames > 0) prepareFrame(frame, encoded, encoderProj, 0);
        for (std::int64_t t = 0; t < frames;) {
            std::int64_t symbols = 0;
            while (true) {
                auto answer = runStep(lastToken, h, c, frame);
                std::int64_t blank = 0;
                {
                    std::lock_guard lock(mutex_);
                    blank = config_.blankIdx;
                }
                if (answer.token == blank) break;  // its state is dropped: the next frame sees the same input
                emitToken(answer.token, t, answer, chunkTokens, lastToken, h, c, *tokenizer);
                if (++symbols == maxSymbolsPerFrame) break;
            }
            if (++t < frames) prepareFrame(frame, encoded, encoderProj, t);
        }
    } catch (...) {
        if (prefetch) {
            prefetch.cancel();
            prefetch.wait();
        }
        throw;
    }

    PartialCallback callback;
    std::string partialText;
    {
        std::lock_guard lock(mutex_);
        decNanos_ += platform::uptimeNanoseconds() - decodeStartNanos;
        lastToken_ = lastToken;
        hState_ = std::move(h);
        cState_ = std::move(c);
        if (!chunkTokens.empty() && partialCallback_) {
            callback = partialCallback_;
            partialText = tokenizer->decode(accumulatedTokenIds_).text;
        }
    }
    if (callback) {
        // A callback cannot fail the chunk: its state is committed and the prefetch must still be
        // awaited.
        try {
            callback(partialText);
        } catch (const std::exception& error) {
            logger_.error(std::string("Partial transcript callback failed: ") + error.what());
        } catch (...) {
            logger_.error("Partial transcript callback failed");
        }
    }
    if (prefetch) {
        if (auto ahead = prefetch.value()) {
            std::lock_guard lock(mutex_);
            prefetchedEncoded_ = std::move(ahead->encoded);
            prefetchedEncoderProj_ = std::move(ahead->encoderProj);
            cacheChannel_ = std::move(ahead->cacheChannel);
            cacheTime_ = std::move(ahead->cacheTime);
            cacheLen_ = std::move(ahead->cacheLen);
            melCache_ = std::move(ahead->melCache);
        }
    }
    std::lock_guard lock(mutex_);
    absoluteFrameBase_ += frames;
    processedChunks_ += 1;
}

}  // namespace sonaric
