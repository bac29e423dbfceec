/*
 * Runs streaming speech recognition with a Nemotron transducer bundle made of an encoder, a
 * decoder, a joint model (or one fused decoder-joint model) and a tokenizer, and checks at load
 * time that the encoder gives non-zero output. Audio is appended to a buffer and cut into chunks
 * of chunkSamples(). Each chunk becomes mel features, which go with the encoder caches to the
 * encoder, and each encoder frame is then decoded greedily into token ids with timings. Two locks
 * divide the work: stepMutex_ keeps loads, chunk steps and lifecycle calls in order, and nested
 * calls take it again. mutex_ guards the fields: a chunk step copies what it needs, runs the
 * models outside mutex_, and writes every result back in one locked commit. finish() runs the
 * whole chunks and the remainder, then returns the transcript of the tokens since the previous
 * finish.
 */
#include "Sonaric/ASR/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronOutputs.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrUtils.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Reported by finishLoad() when the load-time probe finds only zeros in the encoder's output.
constexpr std::string_view probeFailureText =
    "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not instantiate "
    "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure; re-download or "
    "update the encoder model.";

// A one-element Int32 tensor of shape (1), used for lengths and the start cache length. The value
// is narrowed to 32 bits as it stands, so callers pass a validated frame count or 1.
ArrayPtr int32Scalar(std::int64_t value) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(array->dataPointer()) = static_cast<std::int32_t>(value);
    return array;
}

// Copies count floats into a new (1, count, 1) Float32 tensor, the column layout the joint and
// fused models take for one encoder frame or decoder step. A count of 0 gives an empty tensor and
// copies nothing.
ArrayPtr floatColumn(const float* values, std::int64_t count) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, count, 1}, MLMultiArrayDataType::Float32);
    if (count > 0) std::memcpy(array->dataPointer(), values, static_cast<std::size_t>(count) * sizeof(float));
    return array;
}

// Frames [first, first + count) of a (1, bands, frames) Float32 tensor of our own making, as a
// contiguous (1, bands, count) tensor.
ArrayPtr melFrames(const MLMultiArray& mel, std::int64_t first, std::int64_t count) {
    // Row m starts at m * frames in the source and at m * count in the result. For example, with
    // 128 bands, 225 frames, first 216 and count 9, each band's frames 216 ... 224 become a row 9
    // wide.
    const std::int64_t bands = mel.shape()[1], frames = mel.shape()[2];
    auto out =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bands, count}, MLMultiArrayDataType::Float32);
    const auto* from = static_cast<const float*>(mel.dataPointer());
    auto* to = static_cast<float*>(out->dataPointer());
    for (std::int64_t m = 0; m < bands; ++m) std::copy_n(from + m * frames + first, count, to + m * count);
    return out;
}

}  // namespace

// Without a configuration, the models run on the CPU and Neural Engine with the defaults of
// MLModelConfigurationUtils. Without a chunk size, modelDirectory() and loadModels() use the 2240
// ms repository.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// Copied under the field lock, so a caller never sees a configuration that a load has only half
// replaced.
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

coreml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// Uses the chunk length of the loaded configuration, for example "Nemotron 0.6B (1120ms)" after a
// 1120 ms metadata.json.
std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// ---- Loading ----

void StreamingNemotronAsrManager::loadModels() {
    // Uses the default models directory, the configuration given at construction, and no progress
    // reporting.
    loadModels(std::nullopt, std::nullopt, {});
}

// The requested chunk size picks the repository, and that repository's folder name becomes the
// last path component under the root.
fs::path StreamingNemotronAsrManager::modelDirectory(std::optional<fs::path> modelsRoot) const {
    const Repo repository = requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo::nemotronStreaming2240;
    return modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory()) /
           std::string(folderName(repository));
}

void StreamingNemotronAsrManager::loadModels(std::optional<fs::path> modelsRoot,
                                             std::optional<coreml::MLModelConfiguration> configuration,
                                             DownloadProgressHandler progressHandler) {
    // Held across the whole download and load; loadModels(bundle), finishLoad() and the probe take
    // it again on this thread.
    std::lock_guard step(stepMutex_);
    // Stored before loading, because loadModels(bundle) reads the configuration through
    // mlConfiguration().
    if (configuration) {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    const fs::path root = modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const Repo repository = requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo::nemotronStreaming2240;
    // The metadata and the fused model are optional: a bundle loads without them.
    const ModelNames::FileNameSet required = {std::string(ModelNames::NemotronStreaming::encoderInt8File),
                                              std::string(ModelNames::NemotronStreaming::decoderFile),
                                              std::string(ModelNames::NemotronStreaming::jointFile),
                                              std::string(ModelNames::NemotronStreaming::tokenizer)};
    const fs::path bundle = modelDirectory(root);
    // The lambda loads the bundle from the same root and reports success by returning true. A
    // throw from the load or from the probe leaves the lambda instead.
    ModelHub::loadWithRecovery(repository, root, required, std::nullopt, DownloadConfig::defaultConfig(),
                               progressHandler, [&] {
                                   loadModels(bundle);
                                   return true;
                               });
}

void StreamingNemotronAsrManager::loadModels(const fs::path& bundle) {
    std::lock_guard step(stepMutex_);
    logger_.info("Loading Nemotron CoreML models from " + bundle.string() + "...");
    // Errors of exists() go into ec, so a path that cannot be checked counts as a missing file
    // rather than throwing.
    std::error_code ec;
    const fs::path metadata = bundle / std::string(ModelNames::NemotronStreaming::metadata);
    // Without metadata.json, config_ stays as it was before this load.
    if (fs::exists(metadata, ec)) {
        // fromFile validates before it returns, so a refused file throws here and leaves config_
        // untouched.
        auto config = NemotronStreamingConfig::fromFile(metadata);
        {
            std::lock_guard lock(mutex_);
            config_ = config;
        }
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    {
        std::lock_guard lock(mutex_);
        // Made from the band count that may just have changed, so the features fit the encoder's
        // mel input.
        melExtractor_ = NemotronMelExtractor::make(config_.melFeatures);
    }
    // Read once. Each model then loads outside the field lock and is swapped in under it.
    const auto configuration = mlConfiguration();
    auto loadInto = [&](std::string_view file, std::shared_ptr<MLModel>& field) {
        auto model = MLModel::load(bundle / std::string(file), configuration);
        std::lock_guard lock(mutex_);
        field = std::move(model);
    };
    loadInto(ModelNames::NemotronStreaming::encoderInt8File, encoder_);
    loadInto(ModelNames::NemotronStreaming::decoderFile, decoder_);
    loadInto(ModelNames::NemotronStreaming::jointFile, joint_);
    const fs::path fused = bundle / std::string(ModelNames::NemotronStreaming::decoderJointFile);
    if (fs::exists(fused, ec)) {
        loadInto(ModelNames::NemotronStreaming::decoderJointFile, decoderJoint_);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    } else {
        // A fused model of an earlier bundle must not decode this bundle's encoder frames.
        std::lock_guard lock(mutex_);
        decoderJoint_.reset();
    }
    // The tokenizer is built outside the lock, like the models.
    auto tokenizer = std::make_shared<const Tokenizer>(bundle / std::string(ModelNames::NemotronStreaming::tokenizer));
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = std::move(tokenizer);
    }
    finishLoad();
}

// Installs models the caller has already built. The fused model and the tokenizer may be null:
// decoding then uses the separate decoder and joint, and finish() throws notInitialized.
void StreamingNemotronAsrManager::loadModels(Models models, std::optional<NemotronStreamingConfig> config) {
    std::lock_guard step(stepMutex_);
    if (!models.encoder || !models.decoder || !models.joint) throw ASRError::notInitialized();
    // Checked before anything is replaced, so a refused configuration leaves the previous models
    // and state in place.
    if (config) config->validate();
    {
        std::lock_guard lock(mutex_);
        if (config) config_ = std::move(*config);
        melExtractor_ = NemotronMelExtractor::make(config_.melFeatures);
        encoder_ = std::move(models.encoder);
        decoder_ = std::move(models.decoder);
        joint_ = std::move(models.joint);
        decoderJoint_ = std::move(models.decoderJoint);
        tokenizer_ = std::move(models.tokenizer);
    }
    finishLoad();
}

void StreamingNemotronAsrManager::finishLoad() {
    {
        // Builds fresh caches and decoder states for the shapes that may be new; the probe needs
        // them as encoder inputs.
        std::lock_guard lock(mutex_);
        resetStreamStateLocked();
    }
    // A probe that answers only zeros stops the load with encoderInstantiationFailed.
    if (!probeEncoderOutput()) throw ASRError::encoderInstantiationFailed(std::string(probeFailureText));
    std::int64_t chunkMs = 0;
    {
        std::lock_guard lock(mutex_);
        // Made again after the probe, so the stream begins from tensors that no prediction has
        // received.
        resetStreamStateLocked();
        chunkMs = config_.chunkMs;
    }
    logger_.info("Nemotron models loaded successfully (" + std::to_string(chunkMs) + "ms chunks).");
}

bool StreamingNemotronAsrManager::probeEncoderOutput() {
    std::lock_guard step(stepMutex_);
    std::shared_ptr<MLModel> encoder;
    ArrayPtr channel, time, length;
    NemotronStreamingConfig config;
    {
        std::lock_guard lock(mutex_);
        encoder = encoder_;
        channel = cacheChannel_;
        time = cacheTime_;
        length = cacheLen_;
        config = config_;
    }
    if (!encoder || !channel || !time || !length) throw ASRError::notInitialized();
    // One full encoder input of totalMelFrames frames goes in with the current caches. Nothing the
    // probe produces is written back.
    auto mel = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, config.melFeatures, config.totalMelFrames},
                                              MLMultiArrayDataType::Float32);
    auto* values = static_cast<float*>(mel->dataPointer());
    // A non-zero ramp that repeats every 17 elements. For example, element 18 gets 1 * 0.01 + 0.1
    // = 0.11.
    for (std::int64_t i = 0; i < mel->count(); ++i) values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    const coreml::MLDictionaryFeatureProvider inputs(
        std::map<std::string, ArrayPtr>{{"mel", mel},
                                        {"mel_length", int32Scalar(config.totalMelFrames)},
                                        {"cache_channel", channel},
                                        {"cache_time", time},
                                        {"cache_len", length}});
    const auto output = encoder->prediction(inputs);
    const auto encoded = output->multiArray("encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    const auto elements = NemotronOutputs::floatValues(*encoded, "encoded");
    // True when at least one element is non-zero; an empty output counts as a failure.
    return std::any_of(elements.begin(), elements.end(), [](float v) { return v != 0.0f; });
}

// Caller holds mutex_. Builds caches of the configured shapes and a zeroed decoder state of shape
// (decoderLayers, 1, decoderHidden), which is (2, 1, 640) by default. It also clears the mel
// cache, so the first chunk has no cached frames, and sets the blank id as the token the first
// decoder call receives.
void StreamingNemotronAsrManager::resetStreamStateLocked() {
    // Everything is made before anything is replaced, so a refused tensor leaves the old state whole.
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    // The encoder expects a length of 1 at the start of a stream, not 0.
    *static_cast<std::int32_t*>(caches.len->dataPointer()) = 1;
    const std::vector<std::int64_t> stateShape = {config_.decoderLayers, 1, config_.decoderHidden};
    auto h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::Float32);
    auto c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::Float32);
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    melCache_.reset();
    hState_ = std::move(h);
    cState_ = std::move(c);
    // A validated configuration keeps the blank id in the 32-bit range.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

// ---- Lifecycle ----

void StreamingNemotronAsrManager::reset() {
    std::lock_guard step(stepMutex_);
    std::lock_guard lock(mutex_);
    // Bumping the generation means a chunk step that copied the old buffer does not erase anything
    // from the new one at its commit.
    ++streamGeneration_;
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    processedChunks_ = 0;
    // A failure to rebuild is logged, not thrown. The buffer, tokens and counters are already
    // cleared, while the caches and decoder state keep their old values.
    try {
        resetStreamStateLocked();
    } catch (...) {
        try {
            logger_.error("Failed to reset states: " + platform::localizedDescription(std::current_exception()));
        } catch (...) {
            // Nothing more can be reported.
        }
    }
}

// Resets the stream, then drops every model, the tokenizer and all tensors. Until the next load,
// process(), processBufferedAudio() and finish() throw notInitialized.
void StreamingNemotronAsrManager::cleanup() noexcept {
    std::lock_guard step(stepMutex_);
    reset();
    {
        std::lock_guard lock(mutex_);
        melExtractor_.reset();
        encoder_.reset();
        decoder_.reset();
        joint_.reset();
        decoderJoint_.reset();
        tokenizer_.reset();
        cacheChannel_.reset();
        cacheTime_.reset();
        cacheLen_.reset();
        melCache_.reset();
        hState_.reset();
        cState_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// The callback is called from chunk steps that emitted tokens, with the whole transcript so far.
void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// ---- Audio in ----

void StreamingNemotronAsrManager::appendAudio(const platform::AudioPCMBuffer& buffer) {
    // Converted outside the lock: conversion is the long part, and the buffer only grows at the end.
    appendSamples(StreamingAsrUtils::convertedSamples(buffer, audioConverter_));
}

void StreamingNemotronAsrManager::appendSamples(std::span<const float> samples) {
    // Runs before the lock is taken and before any sample is inserted.
    refuseNonFiniteSamples(samples, "Audio buffer");
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Caller holds mutex_. The fused model is never required. The tokenizer is required only when
// asked for: decoding to ids works without it, while finish() needs text.
void StreamingNemotronAsrManager::requireStreamModelsLocked(bool tokenizer) const {
    if ((tokenizer && !tokenizer_) || !melExtractor_ || !encoder_ || !decoder_ || !joint_)
        throw ASRError::notInitialized();
}

// Returns no text; transcripts reach the caller through the partial callback or
// getPartialTranscript().
std::string StreamingNemotronAsrManager::process(const platform::AudioPCMBuffer& buffer) {
    {
        std::lock_guard lock(mutex_);
        // Checked before conversion, so a recogniser without models neither converts nor buffers
        // the audio.
        requireStreamModelsLocked(false);
    }
    appendAudio(buffer);
    processBufferedAudio();
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        requireStreamModelsLocked(false);
    }
    runWholeChunks();
}

// Takes one chunk at a time off the front of the buffer until fewer than chunkSamples() remain.
// For example, with 17,920-sample chunks, a buffer of 40,000 runs two steps and keeps 4,160
// samples. The chunk is copied here, and only runChunkStep erases it, after its commit.
void StreamingNemotronAsrManager::runWholeChunks() {
    for (;;) {
        // Between chunks, so that a cancelled caller never leaves a chunk half committed.
        platform::Task<>::checkCancellation();
        std::vector<float> chunk;
        ConsumeFromBuffer consume{};
        {
            std::lock_guard lock(mutex_);
            const auto samples = static_cast<std::size_t>(config_.chunkSamples());
            if (audioBuffer_.size() < samples) return;
            chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(samples));
            consume = {samples, streamGeneration_};
        }
        runChunkStep(chunk, consume);
    }
}

// The caches, decoder state, frame base and chunk count are not restarted here; only reset()
// restarts them.
std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        requireStreamModelsLocked(true);
    }
    // Whole chunks first: a buffer that was filled without processing loses none of its audio.
    runWholeChunks();
    std::int64_t chunkSamples = 0;
    {
        std::lock_guard lock(mutex_);
        chunkSamples = config_.chunkSamples();
    }
    // The remainder shorter than a chunk goes through processRemainingAudio. These steps get no
    // ConsumeFromBuffer, so runChunkStep itself erases nothing for them.
    StreamingAsrUtils::processRemainingAudio(mutex_, audioBuffer_, chunkSamples,
                                             [this](std::span<const float> chunk) { runChunkStep(chunk, {}); });
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
    std::string text = transcriptLocked();
    // Kept for finishWithTokenTimings(). The accumulated ids and timings are cleared, so the next
    // finish reports only later tokens.
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    return text;
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
    // stepMutex_ stays held from finish() until the read, so no other finish can replace
    // lastFinishTokenTimings_ in between.
    std::lock_guard step(stepMutex_);
    FinishResult result;
    result.text = finish();
    std::lock_guard lock(mutex_);
    result.timings = lastFinishTokenTimings_;
    return result;
}

// ---- The chunk step ----

void StreamingNemotronAsrManager::runChunkStep(std::span<const float> chunk, std::optional<ConsumeFromBuffer> consume) {
    // The pointers and values the step reads are copied under one lock. Nothing in the recogniser
    // changes until the commit below, so a throw before it leaves the stream as it was.
    std::optional<NemotronMelExtractor> extractor;
    std::shared_ptr<MLModel> encoder, decoder, joint, decoderJoint;
    std::shared_ptr<const Tokenizer> tokenizer;
    ArrayPtr channel, time, length, melCache, h, c;
    std::int32_t y = 0;
    std::int64_t frameBase = 0;
    NemotronStreamingConfig config;
    {
        std::lock_guard lock(mutex_);
        extractor = melExtractor_;
        encoder = encoder_;
        decoder = decoder_;
        joint = joint_;
        decoderJoint = decoderJoint_;
        tokenizer = tokenizer_;
        channel = cacheChannel_;
        time = cacheTime_;
        length = cacheLen_;
        melCache = melCache_;
        h = hState_;
        c = cState_;
        y = lastToken_;
        frameBase = absoluteFrameBase_;
        config = config_;
    }
    if (!extractor || !encoder || !decoder || !joint || !channel || !time || !length || !h || !c)
        throw ASRError::notInitialized();

    // Features, and the encoder's mel input: the cached frames of the previous chunk in front, then
    // the chunk's frames. The chunk's last frame does not fit and goes only into the next mel cache.
    const auto mel = extractor->melFeatureArray(chunk);
    const std::int64_t bands = config.melFeatures, total = config.totalMelFrames, pre = config.preEncodeCache;
    const std::int64_t frames = mel->shape()[2];
    // Mel features with a different band count would put rows in the wrong place, so they are
    // refused before any copy.
    if (mel->shape()[1] != bands)
        throw ASRError::processingFailed("Mel features have " + std::to_string(mel->shape()[1]) + " bands, not " +
                                         std::to_string(bands));
    auto input =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bands, total}, MLMultiArrayDataType::Float32);
    auto* x = static_cast<float*>(input->dataPointer());
    if (melCache) {
        const std::int64_t cachedBands = std::min(bands, melCache->shape()[1]);
        // The cached frames go to the start of each row; with the defaults, 9 cached frames fill
        // columns 0 ... 8 of 233.
        const std::int64_t cached = std::min(melCache->shape()[2], total);
        const auto* from = static_cast<const float*>(melCache->dataPointer());
        for (std::int64_t m = 0; m < cachedBands; ++m)
            std::copy_n(from + m * melCache->shape()[2], cached, x + m * total);
    }
    // With the 2240 ms defaults, total 233 and pre 9 leave room for 224 fresh frames. If the
    // extractor returns 225 frames for a 35,840-sample chunk, fresh is 224 and the last frame is
    // left out.
    const std::int64_t fresh = std::min(total - pre, frames);
    const auto* chunkMel = static_cast<const float*>(mel->dataPointer());
    for (std::int64_t m = 0; m < bands; ++m) std::copy_n(chunkMel + m * frames, fresh, x + m * total + pre);

    const coreml::MLDictionaryFeatureProvider encoderInputs(
        std::map<std::string, ArrayPtr>{{"mel", input},
                                        {"mel_length", int32Scalar(total)},
                                        {"cache_channel", channel},
                                        {"cache_time", time},
                                        {"cache_len", length}});
    const auto encoderOutput = encoder->prediction(encoderInputs);
    // Kept aside until the whole step succeeds; a missing output leaves its cache as it was.
    auto newCaches = EncoderCacheManager::extractCachesFromOutput(*encoderOutput, "cache_channel_out", "cache_time_out",
                                                                  "cache_len_out");
    const auto encoded = encoderOutput->multiArray("encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    // The last min(frames, pre) frames become the next mel cache, for example frames 216 ... 224
    // of 225. A chunk with no frames leaves no mel cache.
    const std::int64_t kept = std::min(frames, pre);
    ArrayPtr newMelCache = kept > 0 ? melFrames(*mel, frames - kept, kept) : nullptr;

    const auto encoderFrames = NemotronOutputs::encoderFrames(*encoded, "encoded");
    const std::int64_t width = encoderFrames.width;
    // A width of zero with frames present would turn every frame into an empty column.
    if (encoderFrames.count > 0 && width < 1)
        throw ASRError::processingFailed("Encoder output \"encoded\" has frames of width 0");

    std::vector<std::int64_t> tokens;
    std::vector<TokenTiming> timings;
    const auto tokenLength = int32Scalar(1);
    const char* failure = decoderJoint ? "Fused decoder_joint failed" : "Joint failed";
    // Greedy decoding: each encoder frame emits at most maxSymbolsPerFrame tokens, and a blank
    // moves on to the next frame.
    for (std::int64_t t = 0; t < encoderFrames.count; ++t) {
        const auto frame = floatColumn(encoderFrames.values.data() + t * width, width);
        for (int emitted = 0; emitted < maxSymbolsPerFrame;) {
            auto token = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32);
            *static_cast<std::int32_t*>(token->dataPointer()) = y;
            ArrayPtr logits, hOut, cOut;
            if (decoderJoint) {
                const auto out = decoderJoint->prediction(coreml::MLDictionaryFeatureProvider(std::map<std::string,
                                                                                                       ArrayPtr>{
                    {"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", frame}}));
                logits = out->multiArray("logits");
                hOut = out->multiArray("h_out");
                cOut = out->multiArray("c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                // The prediction network runs at every step, also when its token has not changed.
                const auto out =
                    decoder->prediction(coreml::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{
                        {"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}}));
                const auto decoderOut = out->multiArray("decoder_out");
                hOut = out->multiArray("h_out");
                cOut = out->multiArray("c_out");
                if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
                // A (1, H, 1) float output already is the joint's input; anything else is sliced.
                ArrayPtr decoderStep = decoderOut;
                if (decoderOut->dataType() != MLMultiArrayDataType::Float32 || decoderOut->shape().size() != 3 ||
                    decoderOut->shape()[0] != 1 || decoderOut->shape()[2] != 1) {
                    const auto column = NemotronOutputs::firstColumn(*decoderOut, "decoder_out");
                    decoderStep = floatColumn(column.data(), static_cast<std::int64_t>(column.size()));
                }
                const auto jointOut = joint->prediction(coreml::MLDictionaryFeatureProvider(
                    std::map<std::string, ArrayPtr>{{"encoder", frame}, {"decoder", decoderStep}}));
                logits = jointOut->multiArray("logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            const auto best = NemotronOutputs::argMax(*logits, "logits");
            // Logits without a single number answer nothing: the same failure as missing logits.
            if (!best) throw ASRError::processingFailed(failure);
            const std::int64_t k = *best;
            // On a blank, hOut and cOut are dropped. The decoder state and the last token advance
            // only with an emitted token.
            if (k == config.blankIdx) break;
            if (k > std::numeric_limits<std::int32_t>::max())
                throw ASRError::processingFailed("Decoder produced token id " + std::to_string(k) +
                                                 " outside the 32-bit range");
            tokens.push_back(k);
            // Each token spans one encoder frame, counted from the start of the stream. For
            // example, a frame base of 100 and t of 3 give a start of 103 * secondsPerEncoderFrame
            // and an end one frame later. The confidence is fixed at 1.
            const double start = static_cast<double>(frameBase + t) * secondsPerEncoderFrame;
            std::string piece;
            // Without a tokenizer, or for an id that has no piece, the timing carries an empty
            // piece.
            if (tokenizer)
                if (auto found = tokenizer->piece(k)) piece = std::move(*found);
            timings.push_back(TokenTiming{std::move(piece), k, start, start + secondsPerEncoderFrame, 1.0f});
            h = std::move(hOut);
            c = std::move(cOut);
            y = static_cast<std::int32_t>(k);
            ++emitted;
        }
    }

    TranscriptCallback callback;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (newCaches.channel) cacheChannel_ = std::move(newCaches.channel);
        if (newCaches.time) cacheTime_ = std::move(newCaches.time);
        if (newCaches.len) cacheLen_ = std::move(newCaches.len);
        melCache_ = std::move(newMelCache);
        hState_ = std::move(h);
        cState_ = std::move(c);
        lastToken_ = y;
        // The frame base grows by this chunk's encoder frames, which keeps token times counted
        // from the stream start across chunks.
        absoluteFrameBase_ += encoderFrames.count;
        ++processedChunks_;
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), tokens.begin(), tokens.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), std::make_move_iterator(timings.begin()),
                                        std::make_move_iterator(timings.end()));
        // Only whole-chunk steps erase, and only if no reset() came after their copy; the drop is
        // capped at the buffer size.
        if (consume && consume->generation == streamGeneration_) {
            const auto drop = std::min(audioBuffer_.size(), consume->samples);
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        // Fires only when this chunk emitted tokens, and passes the transcript of every token
        // since the last finish, not just this chunk's.
        if (!tokens.empty() && partialCallback_ && tokenizer_) {
            callback = partialCallback_;
            text = transcriptLocked();
        }
    }
    // Outside the field lock: the callback may call back into the recogniser.
    if (callback) callback(text);
}

// ---- Accessors ----

std::string StreamingNemotronAsrManager::transcriptLocked() const {
    // Caller holds mutex_; without a tokenizer the transcript is empty.
    return tokenizer_ ? StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

// Timings gathered since the last finish(), which moves them to lastFinishTokenTimings_.
std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

std::vector<std::int64_t> StreamingNemotronAsrManager::getTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

// Encoder frames committed since the last reset(); finish() does not clear it.
std::int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
    std::lock_guard lock(mutex_);
    return absoluteFrameBase_;
}

// Samples waiting to fill the next whole chunk.
std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

// The blank id after a reset, otherwise the last token emitted.
std::int32_t StreamingNemotronAsrManager::lastToken() const {
    std::lock_guard lock(mutex_);
    return lastToken_;
}

}  // namespace sonaric
