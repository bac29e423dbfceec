/*
 * Drives streaming speech recognition with end-of-utterance detection. Audio is buffered and cut
 * into chunks that advance by shiftSamples, turned into mel features, run through a cached
 * streaming encoder and then through RnntDecoder, and the tokens collect into a transcript with
 * timestamps. Two locks split the work: stepMutex_ serialises loading, reset and chunk steps,
 * while mutex_ guards the fields that other threads read or append to. Model calls run with only
 * stepMutex_ held. Encoder caches and decoder state carry over between chunks and are replaced
 * only after a whole step succeeds, and the partial and EOU callbacks fire after each step,
 * outside mutex_.
 */
#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"

#include <cmath>
#include <cstdlib>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrUtils.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// All sample counts and millisecond conversions below assume this rate.
constexpr std::int64_t sampleRate = 16000;
// Mel rows per frame, used by both the encoder input and the pre-cache.
constexpr std::int64_t melBands = 128;
// Optional model, loaded only when VEXA_EOU_FUSED is exactly 1 and this file exists.
constexpr std::string_view fusedFile = "decoder_joint_decision_fused.mlmodelc";

// Built once on first use and then shared; createInitialCaches builds the encoder's starting
// caches from it.
const EncoderCacheManager::CacheConfig& cacheConfig() {
    static const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
    return config;
}

}  // namespace

// Only settings are fixed here and no model is loaded, so runChunkStep throws notInitialized until
// a loadModels overload completes.
StreamingEouAsrManager::StreamingEouAsrManager(coreml::MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      props_(properties(chunkSize)),
      debugFeatures_(debugFeatures),
      audioConverter_(AudioConverter::modelAudioFormat()),
      melProcessor_(sampleRate, melBands, 512, hopLength, 400, 0.97f, 1, 0x1p-24f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(props_.durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// Returned by copy under mutex_, since loadModels may replace it.
coreml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}
bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}
std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t value) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = value;
}
std::int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}
std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}
std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

// props_ is fixed at construction, so no lock is taken.
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(props_.durationMs) + "ms)";
}

// ---- Loading ----

void StreamingEouAsrManager::loadModels() {
    // Uses the default folder, the stored configuration and no progress handler.
    loadModels(std::nullopt, std::nullopt, {});
}

// With no base, the path is the default models directory, then parakeet-eou-streaming, then the
// repo's folder name.
fs::path StreamingEouAsrManager::modelDirectory(std::optional<fs::path> baseDirectory) const {
    const fs::path base =
        baseDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming");
    return base / std::string(folderName(props_.repo));
}

void StreamingEouAsrManager::loadModels(std::optional<fs::path> baseDirectory,
                                        std::optional<coreml::MLModelConfiguration> configuration,
                                        DownloadProgressHandler progressHandler) {
    // The nested loadModels calls lock stepMutex_ again on the same thread, so it has to allow
    // re-entry.
    std::lock_guard step(stepMutex_);
    if (configuration) {
        std::lock_guard lock(mutex_);
        // Stored before loading, so loadModels(directory) picks it up through configuration().
        configuration_ = *configuration;
    }
    const fs::path base =
        baseDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming");
    // base is already set here, so modelDirectory only appends the repo folder.
    const fs::path directory = modelDirectory(base);
    // The callback loads from the final directory and returns true once that load has not thrown.
    ModelHub::loadWithRecovery(props_.repo, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                               DownloadConfig::defaultConfig(), progressHandler, [&] {
                                   loadModels(directory);
                                   return true;
                               });
}

void StreamingEouAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard step(stepMutex_);
    logger_.info("Loading CoreML models from " + directory.string() + "...");
    const auto config = configuration();
    // Each model is published to its field as soon as it loads, before the RnntDecoder is rebuilt
    // below.
    auto loadInto = [&](std::string_view file, std::shared_ptr<coreml::MLModel>& field) {
        auto model = coreml::MLModel::load(directory / std::string(file), config);
        std::lock_guard lock(mutex_);
        field = model;
        return model;
    };
    auto encoder = loadInto(ModelNames::ParakeetEOU::encoderFile, streamingEncoder_);
    auto decoder = loadInto(ModelNames::ParakeetEOU::decoderFile, decoder_);
    auto joint = loadInto(ModelNames::ParakeetEOU::jointFile, joint_);
    // The vocabulary file is read from the same directory as the models.
    auto tokenizer = std::make_shared<const Tokenizer>(directory / std::string(ModelNames::ParakeetEOU::vocab));
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
    }

    std::shared_ptr<coreml::MLModel> fused;
    const char* fusedSetting = std::getenv("VEXA_EOU_FUSED");
    // Any other value, or no variable at all, keeps the separate decoder and joint path.
    if (fusedSetting != nullptr && std::string_view(fusedSetting) == "1") {
        const fs::path fusedPath = directory / std::string(fusedFile);
        std::error_code ec;
        // The error_code form makes an unreadable path count as missing instead of throwing.
        if (fs::exists(fusedPath, ec)) {
            fused = coreml::MLModel::load(fusedPath, config);
            logger_.info("VEXA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning("VEXA_EOU_FUSED=1 set but " + std::string(fusedFile) + " not found in " +
                            directory.string() + "; using reference decoder+joint path");
        }
    }
    // The last overload checks the models and swaps in a decoder built on them.
    loadModels(encoder, decoder, joint, tokenizer, fused);
}

void StreamingEouAsrManager::loadModels(std::shared_ptr<coreml::MLModel> streamingEncoder,
                                        std::shared_ptr<coreml::MLModel> decoder,
                                        std::shared_ptr<coreml::MLModel> joint,
                                        std::shared_ptr<const Tokenizer> tokenizer,
                                        std::shared_ptr<coreml::MLModel> fused) {
    std::lock_guard step(stepMutex_);
    // The fused model may be null, but the other four must be present.
    if (!streamingEncoder || !decoder || !joint || !tokenizer) throw ASRError::notInitialized();
    // Built before mutex_ is taken. If construction throws, this overload has changed no field.
    auto rnnt = std::make_shared<RnntDecoder>(decoder, joint, fused);
    std::lock_guard lock(mutex_);
    streamingEncoder_ = std::move(streamingEncoder);
    decoder_ = std::move(decoder);
    joint_ = std::move(joint);
    tokenizer_ = std::move(tokenizer);
    rnntDecoder_ = std::move(rnnt);
    // New models start from fresh encoder caches and an empty buffer. Accumulated tokens and
    // counters are left as they are.
    resetCachesLocked();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetCachesLocked() {
    // The caller must hold mutex_. Both arrays are built before any field is set, so a throw
    // leaves the old caches whole. With ms160 the pre-cache is zeros of shape (1, 128, 16).
    auto preCache =
        EncoderCacheManager::createZeroArray({1, melBands, props_.preCacheSize}, MLMultiArrayDataType::Float32);
    auto caches = EncoderCacheManager::createInitialCaches(cacheConfig());
    preCache_ = std::move(preCache);
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

// ---- Lifecycle ----

void StreamingEouAsrManager::reset() {
    std::lock_guard step(stepMutex_);
    std::lock_guard lock(mutex_);
    // Bumping the generation tells a processBufferedAudio loop re-entered from a callback on this
    // thread not to trim the buffer it has just cleared.
    ++streamGeneration_;
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    // Clearing the timer means the next EOU has to debounce from scratch.
    eouFirstDetectedAt_.reset();
    try {
        resetCachesLocked();
    } catch (...) {
        // The old caches stay; a later load makes fresh ones.
    }
    // The decoder keeps its models, and only its LSTM state and last token go back to the start.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

// noexcept: errors from reset are swallowed so that teardown always drops the models.
void StreamingEouAsrManager::cleanup() noexcept {
    std::lock_guard step(stepMutex_);
    try {
        reset();
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        // After this, runChunkStep throws notInitialized until models are loaded again.
        streamingEncoder_.reset();
        decoder_.reset();
        joint_.reset();
        rnntDecoder_.reset();
        tokenizer_.reset();
        preCache_.reset();
        cacheLastChannel_.reset();
        cacheLastTime_.reset();
        cacheLastChannelLen_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// ---- Audio in ----

void StreamingEouAsrManager::appendAudio(const platform::AudioPCMBuffer& buffer) {
    // Converted outside the lock: conversion is the long part, and the buffer only grows at the end.
    std::vector<float> samples;
    // Samples are converted to the model's format into a local vector before the lock is ever
    // taken.
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
    appendSamples(samples);
}

void StreamingEouAsrManager::appendSamples(std::span<const float> samples) {
    // Checked before the lock, so samples are added only after this check returns.
    refuseNonFiniteSamples(samples, "Audio buffer");
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // NaN, negative and over-long durations are refused before any sample is added.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > maximumSilenceSeconds)
        throw Error("Silence must last between 0 and " + platform::NumberText::description(maximumSilenceSeconds) +
                    " seconds (got " + platform::NumberText::description(seconds) + ")");
    // Truncates: 0.5 s gives 8,000 samples, and anything under 1/16,000 s adds none.
    const auto count = static_cast<std::size_t>(seconds * static_cast<double>(sampleRate));
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), count, 0.0f);
}

// Always returns an empty string; text comes through the callbacks and the getters.
std::string StreamingEouAsrManager::process(const platform::AudioPCMBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard step(stepMutex_);
    // Each pass copies a whole chunk but drops only shiftSamples, so chunks overlap by
    // chunkSamples - shiftSamples. With ms160, 5,000 buffered samples run two steps (5,000, then
    // 3,720, then 2,440) and 2,440 remain for next time.
    const auto chunkSamples = static_cast<std::size_t>(props_.chunkSamples);
    for (;;) {
        std::vector<float> chunk;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            // Audio shorter than a chunk waits for more input or for finish().
            if (audioBuffer_.size() < chunkSamples) return;
            chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
            generation = streamGeneration_;
        }
        // Runs without mutex_ so appends can continue. If it throws, nothing has been dropped and
        // the same chunk is tried next time.
        runChunkStep(chunk);
        std::lock_guard lock(mutex_);
        // A reset during the step, from a callback, has already emptied the buffer, and trimming
        // it again would drop newly appended audio.
        if (generation != streamGeneration_) continue;
        const auto drop = std::min(audioBuffer_.size(), static_cast<std::size_t>(props_.shiftSamples));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

std::string StreamingEouAsrManager::finish() {
    std::lock_guard step(stepMutex_);
    StreamingAsrUtils::processRemainingAudio(mutex_, audioBuffer_, props_.chunkSamples,
                                             [this](std::span<const float> chunk) { runChunkStep(chunk); });
    std::lock_guard lock(mutex_);
    // Without a tokenizer nothing can be decoded, and the token lists are kept.
    if (!tokenizer_) return {};
    std::string transcript = transcriptLocked();
    // Only the transcript lists are cleared; caches, decoder state, counters and eouDetected_
    // carry on until reset().
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return transcript;
}

// ---- The chunk step ----

void StreamingEouAsrManager::runChunkStep(std::span<const float> chunk) {
    // Models and caches are snapshotted under mutex_ so the heavy work runs without it, and
    // cleanup or a reload during the step cannot free them.
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<RnntDecoder> rnnt;
    std::shared_ptr<MLMultiArray> preCache, channel, time, length;
    {
        std::lock_guard lock(mutex_);
        encoder = streamingEncoder_;
        rnnt = rnntDecoder_;
        preCache = preCache_;
        channel = cacheLastChannel_;
        time = cacheLastTime_;
        length = cacheLastChannelLen_;
    }
    if (!encoder || !rnnt || !preCache || !channel || !time || !length) throw ASRError::notInitialized();

    // Pre-emphasis restarts in every chunk: the previous sample is taken as 0.
    const auto mel = melProcessor_.computeFlat(chunk, 0.0f);
    const std::int64_t frames = mel.melLength;
    // The flat mel buffer must hold exactly melBands times frames values; for example, 17 frames
    // need 2,176 floats.
    if (frames < 1 || mel.mel.size() != static_cast<std::size_t>(melBands * frames))
        throw ASRError::processingFailed("Mel front end produced " + std::to_string(mel.mel.size()) + " values for " +
                                         std::to_string(frames) + " frames");
    auto signal =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, melBands, frames}, MLMultiArrayDataType::Float32);
    std::copy(mel.mel.begin(), mel.mel.end(), static_cast<float*>(signal->dataPointer()));
    auto signalLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    // The encoder receives the mel frame count as its valid input length.
    signalLength->set(0, coreml::Number(frames));
    // Features are kept only when debugging was requested at construction, and saveDebugFeatures
    // writes them out.
    if (debugFeatures_) {
        std::lock_guard lock(mutex_);
        debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    }

    const coreml::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio_signal", signal},
                                                             {"audio_length", signalLength},
                                                             {"pre_cache", preCache},
                                                             {"cache_last_channel", channel},
                                                             {"cache_last_time", time},
                                                             {"cache_last_channel_len", length}});
    const auto output = encoder->prediction(inputs);

    // Taken over only when the whole step succeeds, so that a retry encodes over the same state.
    auto newPreCache = output->featureValue("new_pre_cache");
    auto newCaches = EncoderCacheManager::extractCachesFromOutput(*output, "new_cache_last_channel",
                                                                  "new_cache_last_time", "new_cache_last_channel_len");
    auto encoded = output->featureValue("encoded_output");
    if (!encoded || !encoded->multiArrayValue()) throw ASRError::processingFailed("Missing encoder output");
    // Decodes only the first validOutputLen encoder frames, for example 2 for ms160. A decode
    // error throws here, before any state is taken over.
    const auto result = rnnt->decodeWithEOU(*encoded->multiArrayValue(), 0, 0, props_.validOutputLen);
    if (result.tokenIds.size() != result.tokenFrames.size())
        throw ASRError::processingFailed("Decoder returned mismatched token and frame lists");

    Callbacks calls;
    {
        std::lock_guard lock(mutex_);
        // Any cache the encoder did not return leaves the previous one in place.
        if (newPreCache && newPreCache->multiArrayValue()) preCache_ = newPreCache->multiArrayValue();
        if (newCaches.channel) cacheLastChannel_ = newCaches.channel;
        if (newCaches.time) cacheLastTime_ = newCaches.time;
        if (newCaches.len) cacheLastChannelLen_ = newCaches.len;

        const auto n = result.tokenIds.size();
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
        if (tokenizer_ && n > 0) {
            for (auto id : result.tokenIds) {
                auto piece = tokenizer_->piece(id);
                // An id with no vocabulary piece is recorded as <id:N>, so every id decoded here
                // gets one string.
                accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
            }
        }
        if (n > 0) {
            // Milliseconds per decoded frame, which is shiftSamples spread over validOutputLen
            // frames. ms160 gives 1280 × 1000 / (2 × 16000) = 40, and the other two sizes give 80.
            const auto msPerFrame =
                static_cast<std::int64_t>(std::llround(static_cast<double>(props_.shiftSamples) * 1000.0 /
                                                       static_cast<double>(props_.validOutputLen * sampleRate)));
            for (auto frame : result.tokenFrames)
                accumulatedTokenTimestampsMs_.push_back((processedChunks_ * props_.validOutputLen + frame) *
                                                        msPerFrame);
        }
        if (partialCallback_ && tokenizer_ && n > 0) {
            calls.partial = partialCallback_;
            // The text is the whole accumulated transcript, not just this chunk's tokens.
            calls.partialText = transcriptLocked();
            calls.callPartial = true;
        }
        // Time advances by one shift per chunk, matching the samples processBufferedAudio drops.
        totalSamplesProcessed_ += props_.shiftSamples;

        const std::int64_t now = totalSamplesProcessed_;
        if (n > 0) {
            // Any token cancels a pending end of utterance, even one reported in this same chunk.
            eouFirstDetectedAt_.reset();
        } else if (eouFirstDetectedAt_ || result.eouDetected) {
            // The timer starts at the first chunk reporting EOU and keeps running through later
            // chunks with no tokens, even if they report no EOU.
            const std::int64_t first = eouFirstDetectedAt_.value_or(now);
            eouFirstDetectedAt_ = first;
            // ms160 adds 80 ms per chunk, so with a 160 ms debounce an EOU first seen at 12,800
            // samples is confirmed two silent chunks later, at 15,360 samples (960 ms). A zero
            // debounce confirms in the same chunk.
            if (!eouDetected_ && (now - first) * 1000 / sampleRate >= eouDebounceMs_) {
                // Stays true until reset(), so one stream confirms at most once.
                eouDetected_ = true;
                const std::int64_t ms = now * 1000 / sampleRate;
                logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(ms) +
                             "ms)");
                accumulatedEouTimestampsMs_.push_back(ms);
                if (eouCallback_ && tokenizer_) {
                    calls.eou = eouCallback_;
                    calls.eouText = transcriptLocked();
                    calls.callEou = true;
                }
            }
        }
        ++processedChunks_;
    }
    // Outside the lock: a callback may call back into the recogniser.
    if (calls.callPartial) calls.partial(calls.partialText);
    // The partial callback runs first, so the EOU callback gets its text after the partial one.
    if (calls.callEou) calls.eou(calls.eouText);
}

// ---- Accessors ----

std::string StreamingEouAsrManager::transcriptLocked() const {
    // The caller must hold mutex_; the result is empty until a tokenizer is loaded.
    return tokenizer_ ? StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

// Copies the buffer under the lock and builds and writes the file without it.
void StreamingEouAsrManager::saveDebugFeatures(const fs::path& url) const {
    std::vector<float> features;
    {
        std::lock_guard lock(mutex_);
        features = debugFeatureBuffer_;
    }
    std::string text = "{\n  \"count\" : " + std::to_string(features.size()) + ",\n  \"mel_features\" : [";
    for (std::size_t i = 0; i < features.size(); ++i) {
        // Non-finite values cannot be JSON: the encoder's own error reports them.
        if (!std::isfinite(features[i])) platform::JSON::Writer().value(features[i]);
        text += (i == 0 ? "\n    " : ",\n    ") + platform::NumberText::jsonNumber(features[i]);
    }
    // An empty list still gets a blank line before the closing bracket.
    text += features.empty() ? "\n\n  ]\n}" : "\n  ]\n}";
    platform::FileIO::writeFile(url, text);
    logger_.info("Dumped " + std::to_string(features.size()) + " features to " + url.string());
}

}  // namespace sonaric
