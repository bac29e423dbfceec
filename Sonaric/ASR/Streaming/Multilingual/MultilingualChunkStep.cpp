// The per-chunk step: the RMS voice gate, the mel front end, the cache-aware encoder, the prefetch
// of the next chunk beside the decode, and the hand-over to the decode and the chunk's completion.

#include <cmath>
#include <map>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecodeSupport.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecoderTensors.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using MultilingualDecodeSupport::int32Array;
using MultilingualDecodeSupport::outputArray;
using Array = StreamingNemotronMultilingualAsrManager::Array;
using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Samples per encoder frame (80 ms at 16 kHz).
constexpr std::int64_t samplesPerEncoderFrame = 1280;

// The chunk is quiet when empty or when its RMS (single precision) is below the threshold; an RMS
// that is not a number counts as loud.
bool quiet(std::span<const float> samples, float threshold) {
    return samples.empty() || MultilingualDecodeSupport::rootMeanSquare(samples) < threshold;
}

// Each extractor is used only under the mutex that is passed in with it.
std::shared_ptr<MLMultiArray> melOf(const NemotronMelExtractor& extractor, std::mutex& mutex,
                                    std::span<const float> samples) {
    std::lock_guard lock(mutex);
    return extractor.melFeatureArray(samples);
}

// The stateful encoder path is taken only on operating system version 15 or later; below that,
// every cache travels as an input.
bool stateful() {
    return platform::ProcessInfo::isOperatingSystemAtLeast(15);
}

}  // namespace

// Works only on the copied inputs. It gives nothing when there are no next samples, the triple
// stage is disabled, the encoder is stateful, or any cache, extractor, mutex or the encoder is
// missing.
std::optional<StreamingNemotronMultilingualAsrManager::PrefetchedEncoderOutput>
StreamingNemotronMultilingualAsrManager::prefetchNextChunk(const PrefetchInputs& in) {
    if (!in.samples || MultilingualEnvironment::tripleStageDisabled() || in.encoderIsStateful || !in.cacheChannel ||
        !in.cacheTime || !in.cacheLen || !in.melExtractor || !in.melExtractorMutex || !in.encoder) {
        return std::nullopt;
    }
    // A chunk its own step might skip is never encoded ahead: a skip must not leave an encoding behind.
    const float threshold = MultilingualEnvironment::voiceGate().rmsThreshold;
    if (threshold > 0 && quiet(*in.samples, threshold)) return std::nullopt;

    // Uses the prefetch's own extractor and mutex, which are separate from the ones the current
    // chunk's step uses.
    const auto mel = melOf(*in.melExtractor, *in.melExtractorMutex, *in.samples);
    const Inputs inputs{{"mel", MultilingualDecoderTensors::buildEncoderMelInput(in.melCache, *mel, in.totalMelFrames,
                                                                                 in.melFeatures, in.preEncodeCache)},
                        {"mel_length", int32Array({1}, static_cast<std::int32_t>(in.totalMelFrames))},
                        {"cache_channel", in.cacheChannel},
                        {"cache_time", in.cacheTime},
                        {"cache_len", in.cacheLen},
                        {"prompt_id", int32Array({1}, in.promptId)}};
    const auto answer =
        in.encoder->prediction(coreml::MLDictionaryFeatureProvider(inputs), coreml::MLPredictionOptions());
    PrefetchedEncoderOutput result{outputArray(*answer, "encoded"),           outputArray(*answer, "encoder_proj"),
                                   outputArray(*answer, "cache_channel_out"), outputArray(*answer, "cache_time_out"),
                                   outputArray(*answer, "cache_len_out"),     nullptr};
    // `encoder_proj` is not required here, so a result may carry a null projection.
    if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
    // The mel cache tail is computed from this chunk's mel so that the following step can continue
    // from it.
    result.melCache = MultilingualDecoderTensors::melCacheTail(*mel, in.melFeatures, in.preEncodeCache);
    return result;
}

// Runs one chunk. It may skip the chunk at the voice gate, then uses a prefetched encoding or runs
// the encoder, and hands the result to the decode together with a prefetch of `nextChunk`.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> nextChunk) {
    ChunkDecode decode;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::shared_ptr<const NemotronMelExtractor> extractor;
    std::shared_ptr<std::mutex> extractorMutex;
    Model encoder;
    {
        std::lock_guard lock(mutex_);
        // A step before models, caches, decoder state or tokenizer are installed throws
        // notInitialized.
        if (!melExtractor_ || !models_.encoder || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
            !tokenizer_) {
            throw ASRError::notInitialized();
        }
        decode.lastToken = lastToken_;
        decode.h = hState_;
        decode.c = cState_;
        tokenizer = tokenizer_;
        extractor = melExtractor_;
        extractorMutex = melExtractorMutex_;
        encoder = models_.encoder;
        // The chunk count also rises for chunks the gate skips.
        ++chunkCount_;

        // A loud chunk resets the quiet run. A quiet chunk is skipped only once the run reaches
        // `hangoverChunks`: with 3, the first two quiet chunks are still encoded and the third is
        // skipped.
        const auto gate = MultilingualEnvironment::voiceGate();
        if (gate.rmsThreshold > 0) {
            if (!quiet(chunk, gate.rmsThreshold)) {
                vadConsecutiveLowChunks_ = 0;
            } else if (++vadConsecutiveLowChunks_ >= gate.hangoverChunks) {
                ++vadSkipCount_;
                // A skip still advances the frame base by the chunk's whole frames (2560 samples
                // give 2), so later token times stay aligned. The caches and the mel cache are
                // left untouched.
                absoluteFrameBase_ += static_cast<std::int64_t>(chunk.size()) / samplesPerEncoderFrame;
                return;
            }
        }
    }

    const auto t0 = platform::uptimeNanoseconds();
    Array encoded, encoderProj;
    {
        std::lock_guard lock(mutex_);
        // A prefetched encoding is used once and then cleared, so a later chunk cannot reuse it.
        if (prefetchedEncoded_) {
            encoded = std::move(prefetchedEncoded_);
            encoderProj = std::move(prefetchedEncoderProj_);
            prefetchedEncoded_ = nullptr;
            prefetchedEncoderProj_ = nullptr;
            prepNanos_ += platform::uptimeNanoseconds() - t0;
        }
    }
    if (!encoded) {
        const auto mel = melOf(*extractor, *extractorMutex, chunk);
        const auto encoderStart = platform::uptimeNanoseconds();
        Inputs inputs;
        Options options;
        std::shared_ptr<coreml::MLState> state;
        NemotronMultilingualStreamingConfig config;
        {
            std::lock_guard lock(mutex_);
            prepNanos_ += encoderStart - t0;
            config = config_;
            inputs.emplace("mel",
                           MultilingualDecoderTensors::buildEncoderMelInput(melCache_, *mel, config.totalMelFrames,
                                                                            config.melFeatures, config.preEncodeCache));
            inputs.emplace("mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames)));
            inputs.emplace("cache_len", cacheLen_);
            inputs.emplace("prompt_id", int32Array({1}, currentPromptId_));
            // With a stateful encoder the channel and time caches live in `encoderState_`, and
            // only `cache_len` is passed as an input.
            if (stateful() && encoderState_) {
                state = encoderState_;
            } else {
                inputs.emplace("cache_channel", cacheChannel_);
                inputs.emplace("cache_time", cacheTime_);
            }
            options = encoderPredictionOptions_;
        }
        const coreml::MLPredictionOptions defaults;
        const coreml::MLDictionaryFeatureProvider provider(inputs);
        // The default options apply when no encoder options are stored.
        const auto answer = state ? encoder->prediction(provider, *state, options ? *options : defaults)
                                  : encoder->prediction(provider, options ? *options : defaults);
        {
            std::lock_guard lock(mutex_);
            // A cache output that is absent keeps the stored cache, and the channel and time
            // outputs are read only on the stateless path.
            if (!state) {
                if (auto channel = outputArray(*answer, "cache_channel_out")) cacheChannel_ = std::move(channel);
                if (auto time = outputArray(*answer, "cache_time_out")) cacheTime_ = std::move(time);
            }
            if (auto length = outputArray(*answer, "cache_len_out")) cacheLen_ = std::move(length);
        }
        encoded = outputArray(*answer, "encoded");
        // Rank 3 is the decode's contract: a lesser answer has no frame count to read.
        if (!encoded || encoded->shape().size() < 3)
            throw ASRError::processingFailed("Encoder failed to produce output");
        encoderProj = outputArray(*answer, "encoder_proj");
        auto tail = MultilingualDecoderTensors::melCacheTail(*mel, config.melFeatures, config.preEncodeCache);
        std::lock_guard lock(mutex_);
        encNanos_ += platform::uptimeNanoseconds() - encoderStart;
        // The tail of this chunk's mel is stored for the next chunk's encoder input.
        melCache_ = std::move(tail);
    }

    // Started on every chunk that gets here, with or without a next chunk; the decode awaits it (or
    // cancels and awaits it) before the step returns.
    PrefetchInputs snapshot;
    {
        std::lock_guard lock(mutex_);
        // Without a next chunk the samples stay empty, so the prefetch returns nothing at once.
        if (nextChunk) snapshot.samples.emplace(nextChunk->begin(), nextChunk->end());
        // The stateful flag makes prefetchNextChunk decline when the encoder carries its caches in
        // a state object.
        snapshot.encoderIsStateful = stateful() && encoderState_ != nullptr;
        snapshot.cacheChannel = cacheChannel_;
        snapshot.cacheTime = cacheTime_;
        snapshot.cacheLen = cacheLen_;
        snapshot.melExtractor = prefetchMelExtractor_;
        snapshot.melExtractorMutex = prefetchMelExtractorMutex_;
        snapshot.melCache = melCache_;
        snapshot.promptId = currentPromptId_;
        snapshot.totalMelFrames = config_.totalMelFrames;
        snapshot.melFeatures = config_.melFeatures;
        snapshot.preEncodeCache = config_.preEncodeCache;
        snapshot.encoder = models_.encoder;
    }
    // The task owns its copy of the inputs, so later changes to the fields do not reach it.
    PrefetchTask prefetch([snapshot = std::move(snapshot)] { return prefetchNextChunk(snapshot); });
    // The decode takes ownership of the task together with the decoder state copied at the start
    // of the step.
    decodeChunk(std::move(decode), std::move(tokenizer), encoded, encoderProj, std::move(prefetch),
                platform::uptimeNanoseconds());
}

}  // namespace sonaric
