/*
 * Implements the manager's construction, its locked accessors, the installation of a loaded model
 * set and the reset of per-stream decode state. Every public accessor takes mutex_ and returns a
 * copy, so a caller never sees a field half-changed by a load or reset on another thread.
 * installModels replaces the models, configuration and tokenizer, derives the speculative window
 * width from the batched joint, builds one prediction options object per model and the step
 * buffers, and ends with resetStreamStateLocked. The *Locked helpers expect their caller to hold
 * mutex_ already.
 */
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <algorithm>
#include <limits>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Ids are validated to 32 bits where they enter (metadata); anything else is pinned to the range so
// that a narrowing never wraps.
std::int32_t narrow(std::int64_t value) {
    // Clamps before the cast: 3,000,000,000 becomes 2,147,483,647, while -5 passes unchanged.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// These outputs carry state into the next call, so the backing builder gives them no preallocated
// array; a backed state output would share one buffer that the next prediction writes into.
bool isStateOutput(std::string_view name) {
    return name == "h_out" || name == "c_out" || name == "cache_channel_out" || name == "cache_time_out" ||
           name == "cache_len_out" || name == "mel_cache_out";
}

// A new array, or null when it cannot be made (the loaders leave such a buffer absent).
StreamingNemotronMultilingualAsrManager::Array tryArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    // Only std::exception types are caught here; any other thrown type still propagates out of the
    // loader.
    try {
        return std::make_shared<MLMultiArray>(std::move(shape), type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<coreml::MLModelConfiguration> configuration)
    : mlConfiguration_(configuration ? std::move(*configuration) : defaultModelConfiguration()),
      lastToken_(narrow(config_.blankIdx)),
      currentPromptId_(narrow(config_.defaultPromptId)) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::defaultModelConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

// Returns a copy taken under mutex_, so later changes by installModels do not affect the caller's
// value.
NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool value) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = value;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    std::lock_guard lock(mutex_);
    currentPromptId_ = narrow(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return firstDetectedLanguage_;
}

// Decodes the whole accumulated token list on every call, so the cost grows with the utterance;
// only the first language detected is kept, and later detections never replace it.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) return "";
    auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_ && decoded.detectedLanguage) firstDetectedLanguage_ = decoded.detectedLanguage;
    return std::move(decoded.text);
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    // Values recorded by the last finish, not by the stream currently running.
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

std::int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
    std::lock_guard lock(mutex_);
    return jointNoEncProjBatchedK_;
}

std::shared_ptr<coreml::MLState> StreamingNemotronMultilingualAsrManager::encoderState() const {
    std::lock_guard lock(mutex_);
    return encoderState_;
}

// Generates one locked getter per statistic, e.g. prepNanos() returning prepNanos_ under mutex_.
#define SONARIC_MULTILINGUAL_STATISTIC(type, name)               \
    type StreamingNemotronMultilingualAsrManager::name() const { \
        std::lock_guard lock(mutex_);                            \
        return name##_;                                          \
    }
SONARIC_MULTILINGUAL_STATISTIC(std::uint64_t, prepNanos)
SONARIC_MULTILINGUAL_STATISTIC(std::uint64_t, encNanos)
SONARIC_MULTILINGUAL_STATISTIC(std::uint64_t, decNanos)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, chunkCount)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, vadSkipCount)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, specWindowsTotal)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, specWindowsAllBlank)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, specWindowsHitNonBlank)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, detectedBlankSpanCount)
SONARIC_MULTILINGUAL_STATISTIC(std::int64_t, blankRescueCount)
#undef SONARIC_MULTILINGUAL_STATISTIC

StreamingNemotronMultilingualAsrManager::Options
StreamingNemotronMultilingualAsrManager::makePredictionOptionsWithOutputBackings(const Model& model) {
    // A null model gets null options, the same result as a model with no output that qualifies.
    if (!model) return nullptr;
    coreml::MLPredictionOptions::OutputBackings backings;
    for (const auto& output : model->modelDescription().outputDescriptions()) {
        if (isStateOutput(output.name) || !output.multiArrayConstraint) continue;
        const auto& shape = output.multiArrayConstraint->shape;
        // A dimension below 1 cannot size a buffer, so an output shaped e.g. [1, 0, 640] gets no
        // backing.
        if (std::any_of(shape.begin(), shape.end(), [](std::int64_t dimension) { return dimension < 1; })) continue;
        // An array that cannot be allocated leaves only that output unbacked instead of failing
        // the load.
        if (auto array = tryArray(shape, output.multiArrayConstraint->dataType))
            backings.emplace(output.name, std::move(array));
    }
    // Null rather than an options object holding an empty backing map.
    if (backings.empty()) return nullptr;
    auto options = std::make_shared<coreml::MLPredictionOptions>();
    options->setOutputBackings(std::move(backings));
    return options;
}

void StreamingNemotronMultilingualAsrManager::installModels(
    Models models, NemotronMultilingualStreamingConfig config,
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer, bool reportWindow) {
    std::lock_guard lock(mutex_);
    // The whole set is replaced: a model of an earlier set would take part in (or block) the new
    // set's layout choice.
    clearModelsLocked();
    models_ = std::move(models);
    config_ = std::move(config);
    tokenizer_ = std::move(tokenizer);
    // Any prompt chosen with setPromptId before the load is dropped in favour of the new
    // configuration's default.
    currentPromptId_ = narrow(config_.defaultPromptId);

    // The window width is the batched joint's "encoder_proj" frame count, when it declares one.
    if (models_.jointNoEncProjBatched) {
        const auto& inputs = models_.jointNoEncProjBatched->modelDescription().inputDescriptionsByName();
        const auto input = inputs.find("encoder_proj");
        if (input != inputs.end() && input->second.multiArrayConstraint) {
            const auto& shape = input->second.multiArrayConstraint->shape;
            // The second dimension is the window width: an "encoder_proj" of [1, 8, 640] gives K =
            // 8. A shape without a usable second dimension leaves jointNoEncProjBatchedK_ as it
            // is.
            if (shape.size() >= 2 && shape[1] >= 1) {
                jointNoEncProjBatchedK_ = shape[1];
                if (reportWindow)
                    logger_.info("Smart-spec K = " + std::to_string(shape[1]) +
                                 " (from joint_noencproj_batched encoder_proj input shape)");
            }
        }
    }

    // Both front ends are built from the newly assigned config_, so this must follow the
    // assignment above.
    melExtractor_ = std::make_shared<const NemotronMelExtractor>(NemotronMelExtractor::make(config_.melFeatures));
    prefetchMelExtractor_ =
        std::make_shared<const NemotronMelExtractor>(NemotronMelExtractor::make(config_.melFeatures));

    // A model absent from the set gets null options here.
    encoderPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.encoder);
    decoderPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.decoder);
    jointPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.joint);
    decoderJointPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.decoderJoint);
    decoderJointArgmaxPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.decoderJointArgmax);
    decoderJointNoEncProjPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.decoderJointNoEncProj);
    jointNoEncProjBatchedPredictionOptions_ = makePredictionOptionsWithOutputBackings(models_.jointNoEncProjBatched);

    // Each buffer stays null when it cannot be made; nothing here fails the install.
    encoderStepBuf_ = tryArray({1, config_.encoderDim, 1}, MLMultiArrayDataType::Float32);
    encoderProjStepBuf_ = tryArray({1, 1, projectedFrameWidth}, MLMultiArrayDataType::Float32);
    tokenInputBuf_ = tryArray({1, 1}, MLMultiArrayDataType::Int32);
    tokenLenBuf_ = tryArray({1}, MLMultiArrayDataType::Int32);
    // The token length is always one, since each step feeds a single token; the null check covers
    // a failed allocation.
    if (tokenLenBuf_) tokenLenBuf_->set(0, coreml::Number(std::int32_t{1}));

    // Runs last because the reset reads config_'s cache and predictor shapes and models_.encoder;
    // the Locked variant is used since mutex_ is already held.
    resetStreamStateLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStreamState() {
    std::lock_guard lock(mutex_);
    resetStreamStateLocked();
}

// Rebuilds the encoder caches and predictor state first, then clears the blank-span tracker and
// its counters.
void StreamingNemotronMultilingualAsrManager::resetStreamStateLocked() {
    freshDecodeStateLocked();
    resetBlankRescueStateLocked();
}

void StreamingNemotronMultilingualAsrManager::freshDecodeStateLocked() {
    // The caches land in a local first, so if creation throws, the three cache fields keep their
    // previous arrays.
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    // A state belongs to its encoder: one that declares none (or a platform without states) gets none.
    encoderState_ = nullptr;
    if (models_.encoder && !models_.encoder->modelDescription().stateDescriptions().empty() &&
        platform::ProcessInfo::isOperatingSystemAtLeast(15)) {
        encoderState_ = models_.encoder->makeState();
    }
    cacheLen_->set(0, coreml::Number(std::int32_t{1}));
    melCache_ = nullptr;
    // Prefetch results were computed from the caches just replaced, so they are dropped along with
    // them.
    prefetchedMel_ = prefetchedEncoded_ = prefetchedEncoderProj_ = nullptr;
    prefetchedCacheChannel_ = prefetchedCacheTime_ = prefetchedCacheLen_ = nullptr;
    // For example, 2 decoder layers of hidden size 640 give zeroed h and c arrays of [2, 1, 640].
    const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::Float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::Float32);
    // The decode starts from the blank, as after any reset.
    lastToken_ = narrow(config_.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::deliverPartial(const PartialCallback& callback, const std::string& text) {
    // A callback cannot fail the decode: its state is committed and a running prefetch must still be
    // awaited.
    try {
        // The callback runs on the decoding thread; a non-std exception is caught by the second
        // handler and logged without a message.
        callback(text);
    } catch (const std::exception& error) {
        logger_.error(std::string("Partial transcript callback failed: ") + error.what());
    } catch (...) {
        logger_.error("Partial transcript callback failed");
    }
}

// Zeroes the span tracker along with detectedBlankSpanCount_ and blankRescueCount_; the timing and
// chunk statistics are left untouched.
void StreamingNemotronMultilingualAsrManager::resetBlankRescueStateLocked() {
    rescueFrameCursor_ = 0;
    rescueSpanOpen_ = false;
    rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = rescueSpanSpeechWindows_ = 0;
    rescueSpanPreRollFrames_ = rescueSilentWindowRun_ = 0;
    rescueSpanAudio_.clear();
    rescueSpanOverflowed_ = false;
    rescuePreRollTail_.clear();
    inBlankRescue_ = false;
    detectedBlankSpanCount_ = 0;
    blankRescueCount_ = 0;
}

// The arrays are shared_ptr copies, so the snapshot points at the live cache and state arrays
// rather than duplicates of them.
StreamingNemotronMultilingualAsrManager::StreamState StreamingNemotronMultilingualAsrManager::streamState() const {
    std::lock_guard lock(mutex_);
    return {accumulatedTokenIds_,
            accumulatedTokenTimings_,
            absoluteFrameBase_,
            processedChunks_,
            lastToken_,
            hState_,
            cState_,
            cacheChannel_,
            cacheTime_,
            cacheLen_,
            melCache_,
            prefetchedEncoded_,
            prefetchedEncoderProj_,
            firstDetectedLanguage_};
}

void StreamingNemotronMultilingualAsrManager::setAbsoluteFrameBase(std::int64_t frames) {
    std::lock_guard lock(mutex_);
    absoluteFrameBase_ = frames;
}

}  // namespace sonaric
