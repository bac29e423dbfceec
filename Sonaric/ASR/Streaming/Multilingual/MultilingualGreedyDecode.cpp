// The per-frame greedy transducer decode of one chunk in the four step-model layouts, the
// bookkeeping of every emitted token, and the chunk's completion.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecodeSupport.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecoderTensors.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

// Picks one of three readers over the flat row-major index. A contiguous float32 array is read
// through its raw floats, and a contiguous float16 array through raw 16-bit words widened by
// halfToFloat. Any other layout uses get(i), which follows the strides. Starting from minus
// infinity with answer 0, values [1, 3, 3] give 1, and a vector holding only NaN or minus infinity
// gives 0.
std::optional<std::int64_t> MultilingualDecodeSupport::firstMaximumIndex(const coreml::MLMultiArray& logits) {
    using coreml::MLMultiArrayDataType;
    const std::int64_t count = logits.count();
    if (count < 1) return std::nullopt;
    const auto type = logits.dataType();
    if (type != MLMultiArrayDataType::Float32 && type != MLMultiArrayDataType::Float16) return std::nullopt;
    constexpr float start = -std::numeric_limits<float>::infinity();
    if (logits.isContiguous() && type == MLMultiArrayDataType::Float32) {
        const auto* values = static_cast<const float*>(logits.dataPointer());
        return firstMaximum(
            count, [values](std::int64_t i) { return values[i]; }, start, 0);
    }
    if (logits.isContiguous()) {
        const auto* values = static_cast<const std::uint16_t*>(logits.dataPointer());
        return firstMaximum(
            count, [values](std::int64_t i) { return coreml::halfToFloat(values[i]); }, start, 0);
    }
    return firstMaximum(
        count, [&logits](std::int64_t i) { return logits.get(i).floatValue(); }, start, 0);
}

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using MultilingualDecodeSupport::int32Array;
using MultilingualDecodeSupport::outputArray;
using Array = StreamingNemotronMultilingualAsrManager::Array;

// The four forms a step takes: a decoder-joint fed the projected encoder frame, a decoder-joint
// that returns the chosen token itself, a decoder-joint that returns logits, and a separate
// decoder and joint.
enum class Layout { projectedFused, argmaxFused, merged, split };

// Failure texts per layout. runStep picks the greedy set or the drain set by step kind; the
// decoder and joint texts serve the split layout.
struct Messages {
    const char* projectedFused;
    const char* argmaxFused;
    const char* merged;
    const char* decoder;
    const char* joint;
};
constexpr Messages greedyMessages{"B3+B1 fused decoder_joint_noencproj failed",
                                  "Triple-fused decoder_joint_argmax failed", "Fused decoder_joint failed",
                                  "Decoder failed", "Joint failed"};
constexpr Messages drainMessages{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed", "Drain decoder failed",
                                 "Drain joint failed"};
constexpr const char* noDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

}  // namespace

// What the step models and their options are at one step; re-read at every step, since another
// operation of the manager may install new ones while a prediction runs.
struct StreamingNemotronMultilingualAsrManager::StepModels {
    Models models;
    Options decoderOptions, jointOptions, decoderJointOptions, decoderJointArgmaxOptions, decoderJointNoEncProjOptions;
    Array tokenInputBuf, tokenLenBuf;
    // Lets runStep steer away from the argmax-fused model, which returns no logits for the bias to
    // act on.
    bool biasInstalled = false;
};

// Reads the preallocated buffers, and whether the projected decoder-joint is installed, under the
// mutex, then copies frame t outside it. A preallocated buffer is shared by every frame and
// overwritten at each call, so the caller must not prepare a frame while a step still uses the
// previous one.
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
        // Gives -1 for a source that is not of rank 3. No buffer count equals -1, so the
        // fresh-array path runs and plane() refuses the source with its own error.
        return source->shape().size() == 3 ? source->shape()[dimension] : -1;
    };
    // The encoder output is [1, D, T], so its width is dimension 1; the projected output is [1, T,
    // P], so its width is dimension 2.
    if (encoderBuffer && encoderBuffer->count() == width(encoded, 1)) {
        MultilingualDecoderTensors::copyEncoderFrame(*encoderBuffer, *encoded, t);
        frame.encoderFrame = encoderBuffer;
    } else {
        frame.encoderFrame = MultilingualDecoderTensors::makeEncoderFrame(*encoded, t);
    }
    // Cleared because FrameInputs is reused across frames. Without this, a frame prepared after
    // the projected model was removed would still carry the previous frame's projection.
    frame.projectedFrame = nullptr;
    if (encoderProj && projectedFused) {
        if (projectedBuffer && projectedBuffer->count() == width(encoderProj, 2)) {
            MultilingualDecoderTensors::copyProjectedFrame(*projectedBuffer, *encoderProj, t);
            frame.projectedFrame = projectedBuffer;
        } else {
            frame.projectedFrame = MultilingualDecoderTensors::makeProjectedFrame(*encoderProj, t);
        }
    }
    // Read at every frame, so the token buffers can be switched off in the middle of a chunk.
    frame.preallocationOff = MultilingualEnvironment::tokenPreallocationDisabled();
}

// Runs one prediction from the given token and state and returns the chosen token with the new
// state. It never writes the caller's decode; the caller keeps or drops that state.
StreamingNemotronMultilingualAsrManager::StepAnswer StreamingNemotronMultilingualAsrManager::runStep(
    StepKind kind, std::int32_t lastToken, const Array& h, const Array& c, const FrameInputs& frame) {
    const bool drainStep = kind == StepKind::drain;
    const Messages& messages = drainStep ? drainMessages : greedyMessages;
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
        step.biasInstalled = vocabularyBias_ != nullptr;
    }
    const auto& m = step.models;

    Array token;
    // The shared token buffer is overwritten in place at each step. When preallocation is off or
    // no buffer exists, fresh [1, 1] and [1] arrays are built, with the length set to 1.
    if (!frame.preallocationOff && step.tokenInputBuf) {
        token = step.tokenInputBuf;
        token->set(0, coreml::Number(lastToken));
    } else {
        token = int32Array({1, 1}, lastToken);
    }
    const Array tokenLength =
        !frame.preallocationOff && step.tokenLenBuf ? step.tokenLenBuf : int32Array({1}, std::int32_t{1});

    // The order of preference is projected-fused (when its model and a projected frame both
    // exist), then argmax-fused, then merged, then split. The argmax-fused model picks the token
    // itself, so biasedArgmax cannot apply the vocabulary bias, and a logits layout is preferred
    // while a bias is installed. For example, argmax and merged models with a bias installed give
    // merged. With neither a merged model nor both split models, argmax-fused runs anyway and the
    // bias is skipped.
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
    } else if (!drainStep) {
        throw ASRError::processingFailed(noDecodePath);
    } else {
        // The drain falls to the split layout whatever is missing; a missing model fails it with the
        // message of the call that cannot be made.
        throw ASRError::processingFailed(m.decoder ? messages.joint : messages.decoder);
    }

    // Stands in for null options; it lives until runStep returns, which covers every prediction
    // below.
    const coreml::MLPredictionOptions defaults;
    const auto optionsOf = [&](const Options& options) -> const coreml::MLPredictionOptions& {
        return options ? *options : defaults;
    };
    using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;
    // "logits" lands in an output backing that the next call of the same model overwrites: the
    // choice is taken here, before anything else runs that model.
    const auto chooseFromLogits = [this](const coreml::MLDictionaryFeatureProvider& answer, const char* failure) {
        const auto logits = outputArray(answer, "logits");
        // biasedArgmax runs only when logits exist. Missing logits and a nullopt from biasedArgmax
        // both end in the layout's failure message.
        const auto index = logits ? biasedArgmax(*logits) : std::nullopt;
        if (!index) throw ASRError::processingFailed(failure);
        return *index;
    };

    StepAnswer result;
    switch (layout) {
        case Layout::projectedFused:
        case Layout::merged: {
            const bool projected = layout == Layout::projectedFused;
            const char* failure = projected ? messages.projectedFused : messages.merged;
            Inputs inputs{{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
            if (projected) {
                // The projected layout sends the projected frame under encoder_proj in place of
                // the encoder frame.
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
            // Both state outputs are required before a token is chosen, so a StepAnswer never
            // holds a token without its state.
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
            // count is checked before get(0), so an empty token_id fails with the argmax message
            // instead of being read.
            if (!tokenId || tokenId->count() < 1 || !result.hOut || !result.cOut) {
                throw ASRError::processingFailed(messages.argmaxFused);
            }
            result.token = tokenId->get(0).int32Value();
            break;
        }
        case Layout::split: {
            // The drain runs the split layout with fresh options at every call.
            const Options noOptions;
            // Only the decoder takes the token and the state. The joint gets just the encoder
            // frame and the decoder column, so the new state comes from the decoder.
            const Inputs decoderInputs{{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
            const auto decoded = m.decoder->prediction(coreml::MLDictionaryFeatureProvider(decoderInputs),
                                                       optionsOf(drainStep ? noOptions : step.decoderOptions));
            const auto decoderOut = outputArray(*decoded, "decoder_out");
            result.hOut = outputArray(*decoded, "h_out");
            result.cOut = outputArray(*decoded, "c_out");
            if (!decoderOut || !result.hOut || !result.cOut) throw ASRError::processingFailed(messages.decoder);
            // Re-laid into a new array before the decoder's backing can be overwritten.
            const auto decoderColumn = MultilingualDecoderTensors::relayoutDecoderOutput(*decoderOut);
            const Inputs jointInputs{{"encoder", frame.encoderFrame}, {"decoder", decoderColumn}};
            const auto joined = m.joint->prediction(coreml::MLDictionaryFeatureProvider(jointInputs),
                                                    optionsOf(drainStep ? noOptions : step.jointOptions));
            // Missing or unreadable joint logits fail with the joint's message.
            result.token = chooseFromLogits(*joined, messages.joint);
            break;
        }
    }
    return result;
}

// Decodes the single token. A detected language comes back wrapped in angle brackets; otherwise
// the decoded text is returned, or nullopt when both are empty.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::languageTagText(
    std::int64_t token, const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t ids[1] = {token};
    auto decoded = tokenizer.decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

// Every token reaches the bias tracker, but language tags get no timing entry. Times are absolute:
// with absoluteFrameBase_ 100 and frame 5, the token spans 105 to 106 frameSeconds. Confidence is
// fixed at 1.0, and an id with no raw piece gets empty text.
void StreamingNemotronMultilingualAsrManager::recordEmittedToken(std::int64_t token, std::int64_t frame,
                                                                 const NemotronMultilingualTokenizer& tokenizer) {
    std::lock_guard lock(mutex_);
    // The vocabulary bias's tracking sees every token, tags included (tags have no piece for it).
    if (vocabularyBias_) vocabularyBias_->track(token);
    if (config_.langTagTokenIds.contains(token)) return;
    const double start = static_cast<double>(absoluteFrameBase_ + frame) * frameSeconds;
    accumulatedTokenTimings_.push_back(
        {tokenizer.rawToken(token).value_or(""), token, start, start + frameSeconds, 1.0f});
}

void StreamingNemotronMultilingualAsrManager::emitToken(std::int64_t token, std::int64_t frame, StepAnswer& answer,
                                                        ChunkDecode& decode,
                                                        const NemotronMultilingualTokenizer& tokenizer) {
    decode.tokens.push_back(token);
    bool languageTag = false;
    {
        std::lock_guard lock(mutex_);
        accumulatedTokenIds_.push_back(token);
        languageTag = config_.langTagTokenIds.contains(token);
    }
    // The scoped lock above is already released here; recordEmittedToken locks mutex_ itself, and
    // locking a std::mutex twice on one thread is undefined.
    recordEmittedToken(token, frame, tokenizer);
    // Clamped into int32 because the step models take the token as an int32 input.
    decode.lastToken = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        token, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    // The decode state advances only when a token is emitted, taking the step's h and c.
    decode.h = std::move(answer.hOut);
    decode.c = std::move(answer.cOut);
    if (!languageTag) return;
    auto text = languageTagText(token, tokenizer);
    if (!text) return;
    std::string code = NemotronMultilingualTokenizer::stripAngleBrackets(*text);
    std::lock_guard lock(mutex_);
    // Only the first detected language is kept; later tags leave it unchanged.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = std::move(code);
}

void StreamingNemotronMultilingualAsrManager::greedyLoop(const Array& encoded, const Array& encoderProj,
                                                         std::int64_t frames, ChunkDecode& decode,
                                                         const NemotronMultilingualTokenizer& tokenizer) {
    // With no frames, the loop returns before frame 0 is prepared and leaves the decode untouched.
    if (frames < 1) return;
    FrameInputs frame;
    prepareFrame(frame, encoded, encoderProj, 0);
    for (std::int64_t t = 0; t < frames;) {
        std::int64_t symbols = 0;
        while (true) {
            auto answer = runStep(StepKind::greedy, decode.lastToken, decode.h, decode.c, frame);
            std::int64_t blank = 0;
            {
                std::lock_guard lock(mutex_);
                blank = config_.blankIdx;
            }
            if (answer.token == blank) break;  // its state is dropped: the next frame sees the same input
            emitToken(answer.token, t, answer, decode, tokenizer);
            // A frame that keeps emitting stops after maxSymbolsPerFrame tokens and moves to the
            // next frame without a blank.
            if (++symbols == maxSymbolsPerFrame) break;
        }
        // The next frame is prepared only after the inner loop, so a shared buffer stays unchanged
        // while the previous frame's steps use it; nothing is prepared past the last frame.
        if (++t < frames) prepareFrame(frame, encoded, encoderProj, t);
    }
}

// Takes the tokenizer, last token and h/c state under one lock, so the decode starts from a
// consistent snapshot, then hands them to the overload.
void StreamingNemotronMultilingualAsrManager::decodeChunk(const Array& encoded, const Array& encoderProj,
                                                          PrefetchTask prefetch, std::uint64_t decodeStartNanos) {
    ChunkDecode decode;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    {
        std::lock_guard lock(mutex_);
        tokenizer = tokenizer_;
        decode.lastToken = lastToken_;
        decode.h = hState_;
        decode.c = cState_;
    }
    decodeChunk(std::move(decode), std::move(tokenizer), encoded, encoderProj, std::move(prefetch), decodeStartNanos);
}

// Decodes one chunk from the given state, then commits in order. The decode time, last token and
// state go first, then the partial text, then the prefetched next chunk's encoder outputs and
// caches. The frame base and chunk count come last.
void StreamingNemotronMultilingualAsrManager::decodeChunk(
    ChunkDecode decode, std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer, const Array& encoded,
    const Array& encoderProj, PrefetchTask prefetch, std::uint64_t decodeStartNanos) {
    std::int64_t frames = 0;
    try {
        Model decoder, batchedJoint;
        std::int64_t windowFrames = 0;
        {
            std::lock_guard lock(mutex_);
            decoder = models_.decoder;
            batchedJoint = models_.jointNoEncProjBatched;
            windowFrames = jointNoEncProjBatchedK_;
        }
        // A null tokenizer or state means the manager has not been set up.
        if (!tokenizer || !decode.h || !decode.c) throw ASRError::notInitialized();
        if (!encoded || encoded->shape().size() != 3 || encoded->shape()[0] < 1) {
            throw ASRError::processingFailed("Encoder output must be [1, D, T], got " +
                                             (encoded ? encoded->description() : std::string("nothing")));
        }
        frames = encoded->shape()[2];
        // The speculative window runs only when the switch is on, the batched joint and the bare
        // decoder are both installed, and speculativeDecodeFits accepts the inputs. Otherwise
        // every frame goes through greedyLoop.
        if (MultilingualEnvironment::smartSpeculativeEnabled() && batchedJoint && decoder &&
            speculativeDecodeFits(encoderProj, batchedJoint, windowFrames)) {
            speculativeDecode(encoded, encoderProj, frames, decoder, batchedJoint, decode, *tokenizer);
        } else {
            greedyLoop(encoded, encoderProj, frames, decode, *tokenizer);
        }
    } catch (...) {
        // Any failure cancels the prefetch and waits for it before rethrowing, so its work has
        // stopped by the time the error reaches the caller.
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
        lastToken_ = decode.lastToken;
        hState_ = std::move(decode.h);
        cState_ = std::move(decode.c);
        // A partial is sent only when this chunk emitted tokens. Its text is decoded, under the
        // lock, from every token accumulated so far.
        if (!decode.tokens.empty() && partialCallback_) {
            callback = partialCallback_;
            partialText = tokenizer->decode(accumulatedTokenIds_).text;
        }
    }
    // The callback runs after the lock is released, so it is called without holding mutex_.
    if (callback) deliverPartial(callback, partialText);
    if (prefetch) {
        // A prefetch with no value installs nothing. Otherwise its outputs and caches replace the
        // manager's for the next chunk.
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
    // Advanced last, so every token timing recorded during this chunk used the chunk's own
    // starting frame.
    absoluteFrameBase_ += frames;
    processedChunks_ += 1;
}

}  // namespace sonaric
