/*
 * Runs Cohere speech recognition on Core ML models. loadModels opens an encoder, a cache-external
 * decoder and the vocabulary. transcribe turns audio into a fixed-width mel matrix through the
 * shared front end and runs the encoder once. It then decodes greedily, one decoder call per
 * position, feeding each call's returned key and value caches into the next. transcribeLong cuts
 * audio longer than one encoder pass into overlapping windows, decodes each the same way and
 * merges consecutive token sequences before detokenizing. The pipeline holds only the immutable
 * front end; the models are passed into every call.
 */
#include "Sonaric/ASR/Cohere/CoherePipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Batch/TokenSequenceMerge.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/ASR/Cohere/CohereVocabulary.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

namespace sonaric {

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Written into attention-mask positions that must not be attended, in the mask's own element type.
constexpr float maskedValue = -10000.0f;
// Passed unchanged to mergeTokenSequences at every window join in transcribeLong.
constexpr std::int64_t mergeMaxOverlap = 32;
constexpr std::int64_t mergeMinMatch = 4;
// 30 × 16000 = 480000 samples between window starts, so consecutive 560000-sample windows share
// 80000 samples, that is 5 s.
constexpr std::int64_t windowHopSamples =
    static_cast<std::int64_t>(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The declared element type of "k_cache_0" when it is a typed multi-array input, else Float16.
MLMultiArrayDataType cacheType(const coreml::MLModel& decoder) {
    // Caches and masks built in this type go straight to the decoder, so they must match its
    // declared input.
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName();
    const auto input = inputs.find("k_cache_0");
    if (input != inputs.end() && input->second.type == coreml::MLFeatureType::multiArray &&
        input->second.multiArrayConstraint)
        return input->second.multiArrayConstraint->dataType;
    return MLMultiArrayDataType::Float16;
}

// Elements [from, to) of a contiguous array set to −10000, in blocks for the float types.
void mask(MLMultiArray& array, std::int64_t from, std::int64_t to) {
    // An empty or reversed range does nothing, for example when every encoder frame is valid.
    if (from >= to) return;
    switch (array.dataType()) {
        case MLMultiArrayDataType::Float16: {
            // Float16 elements hold raw 16-bit patterns, so the value is converted once with
            // floatToHalf and filled in bulk.
            auto* data = static_cast<std::uint16_t*>(array.dataPointer());
            std::fill(data + from, data + to, coreml::floatToHalf(maskedValue));
            return;
        }
        case MLMultiArrayDataType::Float32: {
            auto* data = static_cast<float*>(array.dataPointer());
            std::fill(data + from, data + to, maskedValue);
            return;
        }
        default:
            // Other element types are written one at a time through set.
            for (std::int64_t i = from; i < to; ++i) array.set(i, coreml::Number(maskedValue));
    }
}

// Shape [1, 1, 1, length]; this serves for the cross-attention mask over encoder frames and for
// both forms of self-attention mask.
std::shared_ptr<MLMultiArray> maskArray(std::int64_t length, MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, length}, type);
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Int32);
}

// The decoder's inputs, kept across steps: a step replaces only what changes, never the caches' data.
class StepInputs : public coreml::MLFeatureProvider {
public:
    std::set<std::string> featureNames() const override {
        std::set<std::string> names;
        for (const auto& entry : values_) names.insert(entry.first);
        return names;
    }
    // A name that has never been given a slot reports no value.
    std::optional<MLFeatureValue> featureValue(std::string_view name) const override {
        const auto entry = values_.find(name);
        if (entry == values_.end()) return std::nullopt;
        return entry->second;
    }
    // Returns a reference to the stored value, creating an empty one on first use. greedyDecode
    // writes through these references each step instead of rebuilding the provider.
    MLFeatureValue& slot(const std::string& name) { return values_[name]; }

private:
    coreml::MLDictionaryFeatureProvider::Dictionary values_;
};

// All elements of the logits as floats in row-major order: one bulk copy or widening when contiguous.
void readScores(const MLMultiArray& logits, std::vector<float>& scores) {
    // The caller's buffer is reused across steps. Contiguous logits are read in one bulk call;
    // others are read element by element through their strides.
    const std::int64_t count = logits.count();
    scores.resize(static_cast<std::size_t>(count));
    if (logits.isContiguous()) {
        readFloats(logits, 0, 1, count, scores.data());
        return;
    }
    for (std::int64_t i = 0; i < count; ++i)
        scores[static_cast<std::size_t>(i)] = floatAtOffset(logits, logits.offsetOfLinearIndex(i));
}

void requireMaxNewTokens(std::int64_t maxNewTokens) {
    // A negative bound would leave decoding to run until the model happens to emit the end token.
    if (maxNewTokens < 0)
        throw CohereAsrError::invalidInput("maxNewTokens must not be negative, got " + std::to_string(maxNewTokens));
}

void requireBands(std::int64_t bands) {
    // The encoder reads only the first numMelBins rows, so extra bands are accepted and fewer are
    // refused.
    if (bands < CohereAsrConfig::numMelBins)
        throw CohereAsrError::invalidInput("The front end yields " + std::to_string(bands) +
                                           " mel bands; the encoder takes " +
                                           std::to_string(CohereAsrConfig::numMelBins));
}

// Checked before any work, so a missing model is reported as modelNotFound rather than failing
// inside the encoder or decoder.
void requireModels(const CoherePipeline::LoadedModels& models) {
    if (!models.encoder) throw CohereAsrError::modelNotFound("No encoder loaded");
    if (!models.decoder) throw CohereAsrError::modelNotFound("No decoder loaded");
}

// Raised when no frame carries audio after the fit, that is, for fewer samples than one hop (under
// 160 at hop 160).
const std::string audioTooShort = "Audio too short to extract mel features";

// A NaN or infinite sample spreads through the per-band normalisation into every frame of the window,
// and the decoding goes on without any error: such audio is refused before the front end runs.
void requireFiniteAudio(std::span<const float> audio) {
    requireFiniteSamples(audio, "Audio", CohereAsrError::invalidInput);
}

}  // namespace

// The two variants differ only in the compiled decoder file and in how the self-attention mask is
// fed.
std::string_view compiledFileName(CoherePipeline::DecoderVariant variant) noexcept {
    return variant == CoherePipeline::DecoderVariant::v1
               ? ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile
               : ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile;
}

// v2 takes one maxSeqLen-long self mask that is opened in place. v1 takes a new mask each step,
// one element longer than the last.
bool usesStaticSelfMask(CoherePipeline::DecoderVariant variant) noexcept {
    return variant == CoherePipeline::DecoderVariant::v2;
}

std::string_view caseName(CoherePipeline::DecoderVariant variant) noexcept {
    return variant == CoherePipeline::DecoderVariant::v1 ? "v1" : "v2";
}

// The front end is shared and const, so one extractor can serve several pipelines.
CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    if (!melExtractor_) throw CohereAsrError::invalidInput("No mel front end given");
}

// Only the decoder's presence is checked before loading, so a missing decoder message names the
// variant; encoder problems surface from MLModel::load. A decoder without a k_cache_0 input is
// refused here, before any decoding.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDir,
                                                        const std::filesystem::path& decoderDir,
                                                        const std::filesystem::path& vocabDir,
                                                        DecoderVariant decoderVariant,
                                                        coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const auto encoderURL = encoderDir / ModelNames::CohereTranscribe::encoderCompiledFile;
    const auto decoderURL = decoderDir / compiledFileName(decoderVariant);
    // The error_code overload makes a filesystem error count as "not found" instead of throwing.
    std::error_code error;
    if (!std::filesystem::exists(decoderURL, error))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderURL.string() +
                                            " (variant: " + std::string(caseName(decoderVariant)) + ").");
    cohere::logger().info("Loading encoder from " + encoderURL.string());
    auto encoder = coreml::MLModel::load(encoderURL, configuration);
    cohere::logger().info("Loading decoder from " + decoderURL.string());
    auto decoder = coreml::MLModel::load(decoderURL, configuration);
    if (!decoder->modelDescription().inputDescriptionsByName().contains("k_cache_0"))
        throw CohereAsrError::decodingFailed("Decoder at " + decoderURL.string() +
                                             " is not cache-external (missing k_cache_0).");
    auto vocabulary = cohere::loadVocabulary(vocabDir);
    return LoadedModels{std::move(encoder), std::move(decoder), std::move(vocabulary), decoderVariant};
}

// Maps valid mel frames to encoder frames in proportion and rounds up. For example, featureLength
// 100 with 400 mel frames and 50 encoder frames gives ceil(12.5) = 13, capped at encoderSeqLen.
std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                                std::int64_t melFrames, std::int64_t encoderFrames) {
    const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                    static_cast<double>(melFrames));
    // Compared before converting: a quotient beyond the integers (or NaN) cannot be converted safely.
    std::int64_t frames = encoderSeqLen;
    // A scaled value at or beyond encoderSeqLen, or NaN (which fails the comparison), leaves
    // encoderSeqLen. melFrames 0 gives +∞ or NaN and lands there too.
    if (scaled < static_cast<double>(encoderSeqLen)) frames = static_cast<std::int64_t>(scaled);
    if (std::isnan(scaled)) frames = encoderSeqLen;
    // At least one frame stays open, so the cross-attention mask never covers every encoder frame.
    return std::max<std::int64_t>(1, frames);
}

// Copies the first numMelBins rows, each cut to encoderMelFrames values, into a [1, 128,
// encoderMelFrames] Float32 input. Rows from features() already have exactly that width.
CoherePipeline::EncoderResult CoherePipeline::runEncoder(const std::vector<std::vector<float>>& features,
                                                         std::int64_t featureLength, const coreml::MLModel& encoder) {
    constexpr std::int64_t bands = CohereAsrConfig::numMelBins;
    requireBands(static_cast<std::int64_t>(features.size()));
    auto input = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bands, encoderMelFrames},
                                                MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(input->dataPointer());
    for (std::int64_t b = 0; b < bands; ++b) {
        const auto& row = features[static_cast<std::size_t>(b)];
        std::memcpy(data + b * encoderMelFrames, row.data(),
                    std::min<std::size_t>(row.size(), encoderMelFrames) * sizeof(float));
    }
    auto length = int32Array({1});
    // feature_length is clamped to the input width, so the encoder is never told of frames beyond
    // those it was given.
    static_cast<std::int32_t*>(length->dataPointer())[0] =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(featureLength, 0, encoderMelFrames));
    const auto output = encoder.prediction(
        coreml::MLDictionaryFeatureProvider({{"input_features", input}, {"feature_length", length}}));
    auto hidden = output->multiArray("hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // Needs at least [1, T] with T ≥ 1, because T becomes the cross-mask length and the cap in
    // encoderValidFrames.
    if (hidden->shape().size() < 2 || hidden->shape()[1] < 1)
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' is " + hidden->description() +
                                             "; expected [1, T, ...] with T of at least 1");
    const std::int64_t frames = encoderValidFrames(featureLength, hidden->shape()[1], encoderMelFrames, encoderFrames);
    return {std::move(hidden), frames};
}

// Each loop pass is one decoder call at position step. Before the last prompt position, the input
// is forced from the prompt and the model's choice is discarded. From the last prompt position on,
// the best token is emitted and fed back. Each call's returned caches replace the cache inputs for
// the next call.
std::vector<std::int64_t> CoherePipeline::greedyDecode(const std::shared_ptr<MLMultiArray>& encoderHiddenStates,
                                                       std::int64_t encoderValidFrames,
                                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                                       std::int64_t noRepeatNgram, const coreml::MLModel& decoder,
                                                       bool usesStaticSelfMask, float repetitionPenalty) {
    constexpr std::int64_t layers = CohereAsrConfig::numDecoderLayers;
    constexpr std::int64_t positions = CohereAsrConfig::maxSeqLen;
    requireMaxNewTokens(maxNewTokens);
    if (!encoderHiddenStates || encoderHiddenStates->shape().size() < 2)
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");

    // Caches and both masks share the decoder's declared cache type.
    const MLMultiArrayDataType type = cacheType(decoder);
    StepInputs inputs;
    const std::vector<std::int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads, positions,
                                               CohereAsrConfig::headDim};
    // Slot pointers and output names are built once, so each step replaces cache values without
    // rebuilding names.
    std::array<MLFeatureValue*, layers> keySlots{}, valueSlots{};
    std::array<std::string, layers> keyOutputs, valueOutputs;
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string layer = std::to_string(i);
        keySlots[i] = &inputs.slot("k_cache_" + layer);
        valueSlots[i] = &inputs.slot("v_cache_" + layer);
        *keySlots[i] = MLFeatureValue(std::make_shared<MLMultiArray>(cacheShape, type));
        *valueSlots[i] = MLFeatureValue(std::make_shared<MLMultiArray>(cacheShape, type));
        keyOutputs[i] = "k_cache_" + layer + "_out";
        valueOutputs[i] = "v_cache_" + layer + "_out";
    }

    // Encoder frames from encoderValidFrames on are masked; for example, 50 frames with 13 valid
    // mask 13 to 49.
    const std::int64_t encoderLength = encoderHiddenStates->shape()[1];
    auto crossMask = maskArray(encoderLength, type);
    mask(*crossMask, std::min(encoderLength, encoderValidFrames), encoderLength);
    inputs.slot("encoder_hidden_states") = MLFeatureValue(encoderHiddenStates);
    inputs.slot("cross_attention_mask") = MLFeatureValue(crossMask);

    auto inputId = int32Array({1, 1});
    auto positionId = int32Array({1, 1});
    inputs.slot("input_id") = MLFeatureValue(inputId);
    inputs.slot("position_id") = MLFeatureValue(positionId);
    MLFeatureValue& selfMaskSlot = inputs.slot("attention_mask");
    // The full-length mask opens one position per step; the growing one is new every step.
    std::shared_ptr<MLMultiArray> staticSelfMask;
    // v2 starts with position 0 open and positions 1 to maxSeqLen − 1 masked; each later step
    // opens its own position.
    if (usesStaticSelfMask) {
        staticSelfMask = maskArray(positions, type);
        mask(*staticSelfMask, 1, positions);
        selfMaskSlot = MLFeatureValue(staticSelfMask);
    }

    const auto prompt = promptSequence(language);
    constexpr auto promptLength = static_cast<std::int64_t>(CohereAsrConfig::promptLength);
    // Counts decoder calls: the promptLength prompt calls plus at most maxSeqLen − promptLength
    // (98) more, so position ids stay below maxSeqLen.
    const std::int64_t maxSteps = promptLength + std::min(maxNewTokens, positions - promptLength);

    std::vector<std::int64_t> generated;
    // history holds the tokens fed at earlier steps, prompt included; the current step's token is
    // appended only after scoring.
    std::vector<std::int64_t> history;
    history.reserve(static_cast<std::size_t>(positions));
    std::vector<float> scores;
    std::int64_t token = prompt[0];
    for (std::int64_t step = 0;; ++step) {
        static_cast<std::int32_t*>(inputId->dataPointer())[0] = static_cast<std::int32_t>(token);
        static_cast<std::int32_t*>(positionId->dataPointer())[0] = static_cast<std::int32_t>(step);
        // Writing 0 into a Float16 element stores the bit pattern of +0.0 directly.
        if (usesStaticSelfMask) {
            if (step >= 1 && step < positions) {
                // Position `step` joins the attended ones; the rest stay masked.
                if (type == MLMultiArrayDataType::Float16)
                    static_cast<std::uint16_t*>(staticSelfMask->dataPointer())[step] = 0;
                else
                    staticSelfMask->set(step, coreml::Number(0.0f));
            }
        } else {
            // v1 builds a fresh mask of step + 1 elements each step; step 0 gets a mask of length
            // 1.
            selfMaskSlot = MLFeatureValue(maskArray(step + 1, type));
        }

        const auto output = decoder.prediction(inputs);
        const auto logits = output->multiArray("logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        if (logits->count() < 1) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
        readScores(*logits, scores);
        cohere::applyRepetitionPenalty(scores, history, repetitionPenalty);
        cohere::applyNoRepeatNgram(scores, history, noRepeatNgram);
        // Computed at every step, though it is discarded while the prompt is still being forced.
        const std::int64_t best = argmaxFromNegativeInfinity(scores.data(), static_cast<std::int64_t>(scores.size()));
        history.push_back(token);

        // The last prompt position is step promptLength − 1 (9), whose output is the first
        // generated token.
        if (step < promptLength - 1) {
            token = prompt[static_cast<std::size_t>(step + 1)];
        } else {
            // The end token stops decoding without being emitted, and this step's caches are not
            // read.
            if (best == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(best);
            token = best;
        }
        // The value cache is looked up only when the key cache exists; either one missing aborts
        // decoding.
        for (std::int64_t i = 0; i < layers; ++i) {
            auto key = output->multiArray(keyOutputs[i]);
            auto value = key ? output->multiArray(valueOutputs[i]) : nullptr;
            if (!key || !value)
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
            *keySlots[i] = MLFeatureValue(std::move(key));
            *valueSlots[i] = MLFeatureValue(std::move(value));
        }
        // Reaching the step cap returns what was generated so far, with no end token seen.
        if (step + 1 == maxSteps) return generated;
    }
}

// Fits the front end's output to the encoder's fixed width of encoderMelFrames columns.
CohereMelSpectrogram::Fitted CoherePipeline::features(std::span<const float> audio) const {
    auto out = melExtractor_->compute(audio);
    return CohereMelSpectrogram::padOrTruncate(std::move(out.mel), out.validFrames, encoderMelFrames);
}

// Validates the models, maxNewTokens, band count and samples before computing anything.
// encoderSeconds spans the encoder call and decoderSeconds the decode loop; totalSeconds also
// covers validation, features and detokenizing.
CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::int64_t maxNewTokens, float repetitionPenalty,
                                                               std::int64_t noRepeatNgram) const {
    const auto t0 = Clock::now();
    requireModels(models);
    requireMaxNewTokens(maxNewTokens);
    requireBands(melExtractor_->config().nMels);
    requireFiniteAudio(audio);
    // Audio beyond 35 s still counts in the per-band normalisation; only its frames are dropped.
    const auto fitted = features(audio);
    if (fitted.featureLength < 1) throw CohereAsrError::invalidInput(audioTooShort);
    const auto t1 = Clock::now();
    const auto encoded = runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
    const auto t2 = Clock::now();
    auto tokens = greedyDecode(encoded.hiddenStates, encoded.validFrames, language, maxNewTokens, noRepeatNgram,
                               *models.decoder, usesStaticSelfMask(models.decoderVariant), repetitionPenalty);
    const auto t4 = Clock::now();
    TranscriptionResult result;
    result.text = cohere::detokenize(tokens, models.vocabulary);
    result.tokenIds = std::move(tokens);
    result.encoderSeconds = secondsBetween(t1, t2);
    result.decoderSeconds = secondsBetween(t2, t4);
    result.totalSeconds = secondsBetween(t0, Clock::now());
    return result;
}

// Up to maxSamples the audio is one window, and empty audio gives {0, 0}. Beyond that, each window
// starts 480000 samples after the last and is cut at n. For example, 1000000 samples give {0,
// 560000} and {480000, 1000000}, and the loop stops at the first window that reaches n.
std::vector<CoherePipeline::Window> CoherePipeline::longAudioWindows(std::int64_t sampleCount) {
    const std::int64_t n = std::max<std::int64_t>(sampleCount, 0);
    if (n <= CohereAsrConfig::maxSamples) return {{0, n}};
    std::vector<Window> windows;
    for (std::int64_t start = 0;; start += windowHopSamples) {
        windows.push_back({start, std::min(n, start + CohereAsrConfig::maxSamples)});
        if (start + CohereAsrConfig::maxSamples >= n) return windows;
    }
}

// Audio within one encoder pass goes to transcribe, with totalSeconds restamped to include this
// call. Longer audio is validated once as a whole. Each window then runs features, the encoder and
// a fresh greedy decode on its own, and its tokens are merged onto the running sequence.
CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::int64_t maxNewTokens, float repetitionPenalty,
                                                                   std::int64_t noRepeatNgram) const {
    const auto t0 = Clock::now();
    if (static_cast<std::int64_t>(audio.size()) <= CohereAsrConfig::maxSamples) {
        auto result = transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
        result.totalSeconds = secondsBetween(t0, Clock::now());
        return result;
    }
    requireModels(models);
    requireMaxNewTokens(maxNewTokens);
    requireBands(melExtractor_->config().nMels);
    requireFiniteAudio(audio);
    TranscriptionResult result;
    std::vector<std::int64_t> merged;
    for (const auto& window : longAudioWindows(static_cast<std::int64_t>(audio.size()))) {
        // Checked before each window, the first included; a window already started runs to
        // completion.
        platform::Task<>::checkCancellation();
        // Each window is normalised on its own samples, so its band statistics come from its own
        // audio only.
        const auto fitted = features(
            audio.subspan(static_cast<std::size_t>(window.start), static_cast<std::size_t>(window.end - window.start)));
        if (fitted.featureLength < 1) throw CohereAsrError::invalidInput(audioTooShort);
        const auto t1 = Clock::now();
        const auto encoded = runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
        const auto t2 = Clock::now();
        const auto tokens =
            greedyDecode(encoded.hiddenStates, encoded.validFrames, language, maxNewTokens, noRepeatNgram,
                         *models.decoder, usesStaticSelfMask(models.decoderVariant), repetitionPenalty);
        const auto t3 = Clock::now();
        result.encoderSeconds += secondsBetween(t1, t2);
        result.decoderSeconds += secondsBetween(t2, t3);
        // The first merge joins the first window's tokens onto an empty sequence.
        merged = mergeTokenSequences(merged, tokens, mergeMaxOverlap, mergeMinMatch);
    }
    // Detokenized once after all windows are merged; encoderSeconds and decoderSeconds are sums
    // over the windows.
    result.text = cohere::detokenize(merged, models.vocabulary);
    result.tokenIds = std::move(merged);
    result.totalSeconds = secondsBetween(t0, Clock::now());
    return result;
}

}  // namespace sonaric
