/*
 * Runs batch speech recognition over sample vectors, audio buffers and files. It uses a
 * preprocessor, an optional separate encoder, and a transducer decoder and joint model, all kept
 * in a mutex-guarded State along with the vocabulary, punctuation token ids, chunk merge tables
 * and prediction options. Buffers and files are resampled to the configured rate first. Input
 * longer than one model window goes to ChunkProcessor, which is handed this manager. Files whose
 * estimated resampled length passes the streaming threshold are decoded from a disk-backed source
 * while still being converted. Each window passes through runWindowInferenceWithRecovery and
 * runWindowInference, and its hypothesis becomes text, token timings and a confidence; chunk
 * workers are copies of a lead manager that share its models but make their own prediction options
 * and progress emitter.
 */
#include "Sonaric/ASR/Batch/AsrManager.hpp"

#include "Sonaric/Core/StringUtils.hpp"

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"
#include "Sonaric/ASR/Batch/WindowSeam.hpp"
#include "Sonaric/ASR/Streaming/TokenSequenceAlignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"
#include "Sonaric/Core/MLArrayCache.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Under the trimmedTail policy this many samples are cut from the end, but the result never falls
// below smallestTrimmedLength. That floor is also the shortest audio that hasSpeechForRecovery
// will judge.
constexpr std::int64_t trimmedTailSamples = 3200;
constexpr std::int64_t smallestTrimmedLength = 32000;

// Builds the set from ASRConstants' list; install() later replaces it with ids derived from the
// installed vocabulary.
std::shared_ptr<const std::set<std::int64_t>> builtInPunctuation() {
    const auto& tokens = ASRConstants::punctuationTokens();
    return std::make_shared<const std::set<std::int64_t>>(tokens.begin(), tokens.end());
}

// Rounds up to whole encoder frames: if a frame were 100 samples, 250 samples would cover 3 frames
// and 300 samples exactly 3.
std::int64_t framesCovering(std::int64_t samples) {
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(ASRConstants::samplesPerEncoderFrame)));
}

// Gives the borrowed preprocessor input back to the shared cache on every way out of a window.
class BorrowedArray {
public:
    explicit BorrowedArray(std::shared_ptr<MLMultiArray> array) : array_(std::move(array)) {}
    ~BorrowedArray() {
        // Hands the array back to sharedMLArrayCache when the window's scope ends, including by
        // exception; an empty pointer hands back nothing.
        if (array_) sharedMLArrayCache().returnArray(std::move(array_));
    }
    BorrowedArray(const BorrowedArray&) = delete;
    BorrowedArray& operator=(const BorrowedArray&) = delete;

private:
    std::shared_ptr<MLMultiArray> array_;
};

// The length is stored in an Int32 array, so any value that is negative or above INT32_MAX is
// refused with processingFailed instead of being narrowed.
std::int64_t checkedInputLength(std::int64_t length) {
    if (length < 0 || length > std::numeric_limits<std::int32_t>::max())
        throw ASRError::processingFailed("Invalid audio length: " + std::to_string(length));
    return length;
}

// "audio_signal" and "audio_length" ([1] Int32).
std::shared_ptr<coreml::MLDictionaryFeatureProvider> preprocessorInputOf(std::shared_ptr<MLMultiArray> signal,
                                                                         std::int64_t length) {
    auto lengthArray = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    lengthArray->set(0, coreml::Number(length));
    // The length can be shorter than the signal when the window is zero-padded.
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"audio_signal", std::move(signal)}, {"audio_length", std::move(lengthArray)}});
}

// std::set iterates in order, so the names come out sorted and comma-separated; an empty set gives
// an empty string.
std::string joinedSorted(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

using StringUtils::replacingWordMarkers;

// Clamps instead of wrapping. Overflow can happen past the bottom only when b is positive
// (INT64_MIN - 1 gives INT64_MIN), and past the top only when b is negative.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return result;
}

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"), config_(std::move(config)), progressEmitter_(std::make_shared<ProgressEmitter>()) {
    // The built-in punctuation set goes in first, so a manager without models still has a set to
    // copy; install() then overwrites it.
    state_.withLock([](State& state) { state.punctuationTokenIds = builtInPunctuation(); });
    if (models) install(*models);
    // The window-sized audio input, its length and one predictor state, so that the first window
    // does not allocate; and a progress stream that exists from the start.
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::Float32},
                                  {{1}, MLMultiArrayDataType::Int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::Float32}});
    progressEmitter_->ensureSession();
}

// The lead's State is copied under the lead's lock and stored under this one in a separate step,
// so the two locks are never held together. Models, vocabulary and tables are shared pointers and
// stay shared. The window buffers handle is copied from the lead.
AsrManager::AsrManager(ChunkWorkerTag, const AsrManager& lead)
    : logger_("ASR"),
      config_(lead.config_),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      windowBuffers_(lead.windowBuffers_) {
    State shared = lead.state_.withLock([](const State& s) { return s; });
    // Cleared so that the worker's first predictionOptions() call makes options of its own instead
    // of sharing the lead's.
    shared.predictionOptions = nullptr;
    state_.withLock([&](State& state) { state = std::move(shared); });
    progressEmitter_->ensureSession();
}

std::unique_ptr<AsrManager> AsrManager::makeChunkWorker() const {
    return std::unique_ptr<AsrManager>(new AsrManager(ChunkWorkerTag{}, *this));
}

AsrManager::~AsrManager() = default;

AsrManager::Model AsrManager::preprocessorModel() const {
    return state_.withLock([](const State& s) { return s.preprocessorModel; });
}
void AsrManager::setPreprocessorModel(Model model) {
    state_.withLock([&](State& s) { s.preprocessorModel = std::move(model); });
}
AsrManager::Model AsrManager::encoderModel() const {
    return state_.withLock([](const State& s) { return s.encoderModel; });
}
void AsrManager::setEncoderModel(Model model) {
    state_.withLock([&](State& s) { s.encoderModel = std::move(model); });
}
AsrManager::Model AsrManager::decoderModel() const {
    return state_.withLock([](const State& s) { return s.decoderModel; });
}
void AsrManager::setDecoderModel(Model model) {
    state_.withLock([&](State& s) { s.decoderModel = std::move(model); });
}
AsrManager::Model AsrManager::jointModel() const {
    return state_.withLock([](const State& s) { return s.jointModel; });
}
void AsrManager::setJointModel(Model model) {
    state_.withLock([&](State& s) { s.jointModel = std::move(model); });
}
std::optional<AsrModels> AsrManager::asrModels() const {
    return state_.withLock([](const State& s) { return s.asrModels; });
}
void AsrManager::setAsrModels(std::optional<AsrModels> models) {
    state_.withLock([&](State& s) { s.asrModels = std::move(models); });
}

// Falls back to 2 layers when no model set is installed.
std::int64_t AsrManager::decoderLayerCount() const {
    const auto version = state_.withLock(
        [](const State& s) { return s.asrModels ? std::optional(s.asrModels->version()) : std::nullopt; });
    return version ? decoderLayers(*version) : 2;
}

// Unlike ASRConfig::melChunkContext(), the default here depends on the models. Without an
// override, mel chunk context is used unless the installed set belongs to the V3 family, and it is
// also used when no set is installed.
bool AsrManager::usesMelChunkContext() const {
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    return state_.withLock([](const State& s) { return !(s.asrModels && isV3Family(s.asrModels->version())); });
}

AsrManager::Vocabulary AsrManager::vocabulary() const {
    return state_.withLock([](const State& s) { return *s.vocabulary; });
}
// Any merge tables were built for the previous vocabulary, so they are taken out in the same
// locked step as the swap.
void AsrManager::setVocabulary(Vocabulary vocabulary) {
    auto shared = std::make_shared<const Vocabulary>(std::move(vocabulary));
    std::shared_ptr<const ChunkMergeTables> replaced;  // let go of outside the lock
    state_.withLock([&](State& s) {
        s.vocabulary = std::move(shared);
        replaced = std::exchange(s.mergeTables, nullptr);
    });
}
std::shared_ptr<const ChunkMergeTables> AsrManager::chunkMergeTables() const {
    return state_.withLock([](const State& s) {
        // Tables count as current only when they were made from this very vocabulary object
        // (pointer identity, not equal content); otherwise the result is null.
        return s.mergeTables && s.mergeTables->vocabulary == s.vocabulary ? s.mergeTables : nullptr;
    });
}
std::shared_ptr<const AsrManager::Vocabulary> AsrManager::sharedVocabulary() const {
    return state_.withLock([](const State& s) { return s.vocabulary; });
}
void AsrManager::keepChunkMergeTables(std::shared_ptr<const ChunkMergeTables> tables) {
    // Tables made from a vocabulary replaced meanwhile are not kept.
    std::shared_ptr<const ChunkMergeTables> replaced;  // let go of outside the lock
    state_.withLock([&](State& s) {
        // Null tables are ignored. The check uses pointer identity, so tables built from an equal
        // but separately installed vocabulary are not kept either.
        if (!tables || s.vocabulary != tables->vocabulary) return;
        replaced = std::exchange(s.mergeTables, std::move(tables));
    });
}
std::set<std::int64_t> AsrManager::punctuationTokenIds() const {
    return state_.withLock([](const State& s) { return *s.punctuationTokenIds; });
}
void AsrManager::setPunctuationTokenIds(std::set<std::int64_t> ids) {
    auto shared = std::make_shared<const std::set<std::int64_t>>(std::move(ids));
    state_.withLock([&](State& s) { s.punctuationTokenIds = std::move(shared); });
}

// The options are made lazily under the lock, so the first caller creates them and every later
// caller on the same manager gets that same object.
std::shared_ptr<coreml::MLPredictionOptions> AsrManager::predictionOptions() {
    return state_.withLock([](State& s) {
        if (!s.predictionOptions) s.predictionOptions = std::make_shared<coreml::MLPredictionOptions>();
        return s.predictionOptions;
    });
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() {
    return progressEmitter_->ensureSession();
}

// The preprocessor, decoder and joint are needed in every case. A separate encoder is needed only
// when an installed model set has no fused encoder, and not at all when models were set one by one
// with no model set.
bool AsrManager::isAvailable() const {
    return state_.withLock([](const State& s) {
        if (!s.preprocessorModel || !s.decoderModel || !s.jointModel) return false;
        if (s.asrModels && hasFusedEncoder(s.asrModels->version())) return true;
        return s.asrModels ? s.encoderModel != nullptr : true;
    });
}

// Derives the punctuation ids before taking the lock, then swaps in every model, the vocabulary
// and the ids in one locked step, so readers never see a mix of two sets.
void AsrManager::install(const AsrModels& models) {
    auto punctuation =
        std::make_shared<const std::set<std::int64_t>>(ASRConstants::punctuationTokenIds(models.vocabulary()));
    std::shared_ptr<const ChunkMergeTables> replaced;  // let go of outside the lock
    state_.withLock([&](State& s) {
        s.asrModels = models;
        s.preprocessorModel = models.preprocessor();
        s.encoderModel = models.encoder();
        s.decoderModel = models.decoder();
        s.jointModel = models.joint();
        // Tables are dropped only when the vocabulary object changes, so reinstalling a set with
        // the same vocabulary keeps them.
        if (s.vocabulary != models.sharedVocabulary()) replaced = std::exchange(s.mergeTables, nullptr);
        s.vocabulary = models.sharedVocabulary();
        s.punctuationTokenIds = std::move(punctuation);
    });
    // The chunk workers' window buffers, made now rather than by the first long transcription's
    // workers, each on its first window (cleanup() lets go of them). Without the memory for them
    // now, the workers make their own as before.
    const std::int64_t workers = std::clamp<std::int64_t>(config_.parallelChunkConcurrency, 1,
                                                          static_cast<std::int64_t>(WindowBufferPool::kKept));
    try {
        windowBuffers_->prepare(static_cast<std::size_t>(workers),
                                static_cast<std::size_t>(ASRConstants::maxModelSamples));
    } catch (const std::bad_alloc&) {
    }
    // Likewise each worker's working memory and outputs in every model of the set (which the models
    // keep once a worker has predicted): made by each worker's first window instead, they were fresh
    // pages met inside that window's predictions, on every worker at once.
    for (const Model& model : {models.preprocessor(), models.encoder(), models.decoder(), models.joint()})
        if (model) model->prepareConcurrentPredictions(static_cast<std::size_t>(workers));
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    install(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

// The signal array is borrowed from sharedMLArrayCache in shape [1, count], and the caller gives
// it back (runWindowInference wraps it in BorrowedArray). `actualLength` lets a zero-padded window
// report its real length; without it the full count is used. An empty span skips the copy.
std::shared_ptr<coreml::MLDictionaryFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<std::int64_t> actualLength) {
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t length = checkedInputLength(actualLength.value_or(count));
    auto signal = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::Float32);
    if (!samples.empty()) std::memcpy(signal->dataPointer(), samples.data(), samples.size() * sizeof(float));
    return preprocessorInputOf(std::move(signal), length);
}

// Empties only the shared array cache; unlike cleanup(), it keeps the models, vocabulary and
// window buffers.
void AsrManager::reset() {
    sharedMLArrayCache().removeAll();
}

// Unloads the models and merge tables but keeps the vocabulary and punctuation ids, then lets go
// of the window buffers and cached arrays.
void AsrManager::cleanup() {
    std::shared_ptr<const ChunkMergeTables> tables;  // let go of outside the lock
    state_.withLock([&](State& s) {
        s.asrModels.reset();
        s.preprocessorModel.reset();
        s.encoderModel.reset();
        s.decoderModel.reset();
        s.jointModel.reset();
        tables = std::exchange(s.mergeTables, nullptr);
    });
    windowBuffers_->clear();
    sharedMLArrayCache().removeAll();
    logger_.info("AsrManager resources cleaned up");
}

// The handler holds the emitter weakly, so calling it after the manager is gone does nothing.
// Values are clamped into [0, 1]: -0.2 reports 0 and 1.3 reports 1.
std::function<void(double)> AsrManager::progressHandler() const {
    std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
    return [emitter](double progress) {
        const auto alive = emitter.lock();
        if (!alive) return;
        alive->yieldIfActive(progress <= 0 ? 0.0 : (progress > 1 ? 1.0 : progress));
    };
}

// Only input longer than one model window gets a progress session. The session is finished on
// success, or failed with the thrown exception, which is then rethrown.
ASRResult AsrManager::withProgressSession(std::int64_t sampleCount, const std::function<ASRResult()>& run) {
    const bool long_ = sampleCount > ASRConstants::maxModelSamples;
    if (long_) progressEmitter_->ensureSession();
    try {
        ASRResult result = run();
        if (long_) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        if (long_) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const platform::AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // The buffer is resampled to the configured rate, then handled like any sample vector.
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    if (config_.streamingEnabled) {
        bool diskBacked = false;
        {
            // Estimates the length after resampling. A 48 kHz file of 1,440,000 frames at the
            // default 16000 Hz gives 480,000 samples, which does not exceed the default threshold
            // of 480,000, so the file is read into memory. The AudioFile lives in its own scope,
            // so it is gone before either path opens the file again.
            const platform::AudioFile file(url);
            const double estimate =
                std::ceil(static_cast<double>(config_.sampleRate) / file.processingFormat().sampleRate() *
                          static_cast<double>(file.length()));
            diskBacked = estimate > static_cast<double>(config_.streamingThreshold);
        }
        if (diskBacked) return transcribeDiskBacked(url, decoderState, language);
    }
    return transcribe(audioConverter_.resampleAudioFile(url), decoderState, language);
}

// The caller's decoder state is not used on this path.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const Clock::time_point start = Clock::now();
    const AudioSourceFactory factory;
    // The chunks decode while the rest of the file is still converted: the first starts once its
    // samples are in.
    const DiskBackedAudioSampleSource source =
        factory.startDiskBackedSource(url, config_.sampleRate, refuseNonFiniteSamplesAt);
    // Readers keep the file open, and an open file stays readable once its name is gone: the name
    // goes as soon as the conversion has ended, beside the decoding, instead of between the last
    // chunk and the result. Every way out waits for the early removal and removes the file itself
    // unless that did (never twice: the name may be someone else's once it is gone), so nothing is
    // left behind or still running.
    std::optional<platform::Task<bool>> earlyRemoval;
    const auto removeFile = [&]() noexcept {
        bool removed = false;
        if (earlyRemoval) {
            earlyRemoval->cancel();  // a conversion still under way is not waited for
            try {
                removed = earlyRemoval->value();
            } catch (...) {
            }
        }
        if (!removed) source.cleanup();
    };
    bool long_ = false;
    try {
        earlyRemoval.emplace([&source] {
            try {
                (void)source.sampleCount();
            } catch (...) {
                return false;  // failed or cancelled: the caller removes the file
            }
            source.cleanup();
            return true;
        });
        const std::int64_t minimum = ASRConstants::minimumRequiredSamples(config_.sampleRate);
        // Waits for one sample more than a window, or for the minimum if that is larger, which is
        // enough to tell a long input from a short one. Only a conversion that has finished with
        // fewer than the minimum samples is refused; one still running carries on.
        const AudioSampleSource::Availability head =
            source.awaitSamples(std::max(minimum, ASRConstants::maxModelSamples + 1));
        if (head.complete && head.readable < minimum) throw ASRError::invalidAudioData();
        // The head seen so far decides: a head that already holds more than a window marks the run
        // as long and opens a progress session.
        long_ = head.readable > ASRConstants::maxModelSamples;
        if (long_) progressEmitter_->ensureSession();
        ChunkProcessor processor = ChunkProcessor::make(source);
        // The source goes right after the run, and with it the mapping of its file (beside the
        // caller): what the run copied need not be handed back on the way to the result.
        processor.handBackAtEnd = false;
        ASRResult result = processor.process(*this, start, progressHandler(), language);
        // Removal runs before the session is finished. On the failure path it also runs first,
        // then the error goes to the session and is rethrown.
        removeFile();
        if (long_) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        removeFile();
        if (long_) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    return withProgressSession(static_cast<std::int64_t>(samples.size()),
                               [&] { return transcribeWithState(samples, decoderState, language); });
}

ASRResult AsrManager::processLongAudio(const AudioSampleSource& source, std::int64_t, Clock::time_point startTime,
                                       std::optional<Language> language) {
    return ChunkProcessor::make(source).process(*this, startTime, progressHandler(), language);
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    // The checks run in order: models loaded, at least the minimum number of samples, then
    // refuseNonFiniteSamples. Only after that does timing start.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    refuseNonFiniteSamples(samples);
    const Clock::time_point start = Clock::now();
    if (n > ASRConstants::maxModelSamples) return processLongAudio(ArrayAudioSampleSource(samples), n, start, language);

    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    // Rounds the valid length up to a whole frame only while it still fits in a window. If a frame
    // were 100 samples, 250 would become 300. A length already on a multiple, or one whose
    // rounding would pass maxModelSamples, stays n. The added samples are zeros of the padded
    // window.
    const std::int64_t rounded = (n + frame - 1) / frame * frame;
    const std::int64_t length = (rounded > n && rounded <= ASRConstants::maxModelSamples) ? rounded : n;
    std::vector<float> window(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    std::copy(samples.begin(), samples.end(), window.begin());

    WindowOptions options;
    options.originalLength = length;
    options.isLastChunk = true;
    options.language = language;
    const WindowResult decoded = runWindowInferenceWithRecovery(window, decoderState, options);
    const double processingTime = platform::secondsSince(start);

    const TdtHypothesis& hypothesis = decoded.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    // For the confidence, text made only of whitespace and newlines counts as empty.
    const bool isEmpty = platform::trimming(result.text, platform::CharacterSet::whitespacesAndNewlines()).empty();
    result.confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()), isEmpty,
                                            hypothesis.tokenConfidences);
    // The duration comes from the real sample count, not the rounded length.
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

// Decodes one window of a sliding-window pass and removes what overlaps the previous window's
// tokens. `previousTimestamps` are global frames while this window's timestamps are local, so
// windowStartFrame is added before any comparison.
AsrManager::SlidingWindowResult AsrManager::transcribeSlidingWindowChunk(
    std::vector<float> samples, TdtDecoderState& decoderState, const std::vector<std::int64_t>& previousTokens,
    const std::optional<std::vector<std::int64_t>>& previousTimestamps, std::int64_t windowStartFrame, bool isLastChunk,
    std::optional<Language> language) {
    // Before the padding and any decoding: the caller's state stays as it was.
    refuseNonFiniteSamples(samples);
    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    const std::int64_t window = ASRConstants::maxModelSamples;
    auto length = static_cast<std::int64_t>(samples.size());
    // Only the first window (no previous tokens) rounds its valid length up to a whole frame;
    // later windows keep their exact length.
    if (previousTokens.empty()) {
        const std::int64_t rounded = (length + frame - 1) / frame * frame;
        if (rounded <= window) length = rounded;
    }
    if (static_cast<std::int64_t>(samples.size()) < window) samples.resize(static_cast<std::size_t>(window), 0.0f);

    // Takes one locked snapshot of the shared pointers and the version; the lambdas below read
    // this snapshot rather than State.
    const auto [vocabulary, punctuation, version, boundarySearch] = state_.withLock([&](const State& s) {
        return std::make_tuple(s.vocabulary, s.punctuationTokenIds,
                               s.asrModels ? std::optional(s.asrModels->version()) : std::nullopt,
                               config_.tdtConfig.boundarySearchFrames);
    });
    // Ids missing from the vocabulary read as empty text.
    const auto textOf = [&vocabulary = vocabulary](std::int64_t id) {
        const auto found = vocabulary->find(id);
        return found == vocabulary->end() ? std::string() : found->second;
    };
    const auto textsOf = [&](const std::vector<std::int64_t>& ids) {
        std::vector<std::string> texts;
        texts.reserve(ids.size());
        for (const std::int64_t id : ids) texts.push_back(textOf(id));
        return texts;
    };

    std::optional<std::int64_t> contextFrames;
    std::optional<std::size_t> boundaryIndex;
    // With earlier tokens and timestamps, decoding restarts from a fresh state and suppresses
    // emissions before the context frames. The boundary is the start frame of the last word when
    // the timestamps line up one-to-one with the tokens, and otherwise the largest timestamp. A
    // boundary of 120 with windowStartFrame 100 gives 120-100-5 = 15 context frames; anything
    // below 0 becomes 0.
    if (!previousTokens.empty() && previousTimestamps) {
        const auto& frames = *previousTimestamps;
        const std::int64_t largest = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
        std::int64_t boundaryFrame = largest;
        if (frames.size() == previousTokens.size()) {
            boundaryIndex = lastWordStartIndex(textsOf(previousTokens));
            if (boundaryIndex) boundaryFrame = frames[*boundaryIndex];
        }
        contextFrames = std::max<std::int64_t>(0, boundaryFrame - windowStartFrame - 5);
        // The fresh state has 1 layer for tdtCtc110m and 2 otherwise.
        decoderState = TdtDecoderState::make(version && *version == AsrModelVersion::tdtCtc110m ? 1 : 2);
    }

    WindowOptions options;
    options.originalLength = length;
    options.isLastChunk = isLastChunk;
    options.language = language;
    if (contextFrames) {
        options.suppressBeforeFrame = contextFrames;
        options.startFrameOverride = 0;
    }
    WindowResult decoded = runWindowInferenceWithRecovery(samples, decoderState, options);
    TdtHypothesis& h = decoded.hypothesis;
    std::vector<std::int64_t> tokens = h.ySequence;
    std::vector<std::int64_t> timestamps = h.timestamps;
    std::vector<float> confidences = h.tokenConfidences;
    // Removes at most the list's size, so a count larger than the list empties it.
    const auto dropFront = [](auto& list, std::size_t count) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
    };

    SlidingWindowResult result;
    std::vector<std::int64_t> previous = previousTokens;
    std::optional<std::vector<std::int64_t>> previousFrames = previousTimestamps;
    // Reached only when timestamps were given and lined up with the tokens. The seam merge
    // compares the previous window's last word with the start of this window in global frames and
    // reports how many tokens to drop on each side. The previous list is then cut at the word
    // start, so the overlap search below looks only at the tokens before that word.
    if (boundaryIndex) {
        const auto shifted = [&](const std::vector<std::int64_t>& frames) {
            std::vector<std::int64_t> out(frames);
            for (auto& f : out) f += windowStartFrame;
            return out;
        };
        const WindowSeamMerge seam =
            mergeWindowSeamWords(previousTokens, *previousTimestamps, static_cast<std::int64_t>(*boundaryIndex), tokens,
                                 shifted(timestamps), textsOf(tokens), textsOf(previousTokens),
                                 textsOf(h.suppressedTokens), shifted(h.suppressedTimestamps), 5, 10);
        const auto droppedCurrent = static_cast<std::size_t>(seam.droppedCurrentCount);
        dropFront(tokens, droppedCurrent);
        dropFront(timestamps, droppedCurrent);
        dropFront(confidences, droppedCurrent);
        result.droppedPreviousTokenCount = seam.droppedPreviousCount;
        previous.resize(*boundaryIndex);
        previousFrames->resize(*boundaryIndex);
        if (seam.droppedPreviousCount > 0 || seam.droppedCurrentCount > 0)
            logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPreviousCount) +
                          " trailing previous token(s), " + std::to_string(seam.droppedCurrentCount) +
                          " leading current token(s)");
    }

    // Duplicate removal runs in three steps. First a repeated punctuation token at the join is
    // removed. Then an exact suffix-prefix overlap of up to 12 tokens is tried, or else a bounded
    // match against the last 15 or fewer previous tokens within boundarySearchFrames. The frame
    // tolerance is 10 when context frames were used.
    if (!previous.empty() && !tokens.empty()) {
        const std::int64_t tolerance = contextFrames ? 10 : ASRConstants::duplicateFrameTolerance;
        std::optional<std::vector<std::int64_t>> currentFrames;
        if (previousTimestamps) {
            currentFrames = timestamps;
            for (auto& f : *currentFrames) f += windowStartFrame;
        }
        // Counts every token taken off the front, so the still untrimmed timestamps and
        // confidences can be cut by the same amount at the end.
        std::size_t removed = 0;
        if (previous.back() == tokens.front() && punctuation && punctuation->contains(tokens.front())) {
            tokens.erase(tokens.begin());
            if (currentFrames && !currentFrames->empty()) currentFrames->erase(currentFrames->begin());
            removed = 1;
        }
        const auto left = timedTokens(previous, previousFrames);
        const auto right = timedTokens(tokens, currentFrames);
        const auto matches = [tolerance](const TimedToken& a, const TimedToken& b) {
            return tokenFramesMatch(a, b, tolerance);
        };
        if (const auto overlap = findSuffixPrefixOverlap(std::span<const TimedToken>(left),
                                                         std::span<const TimedToken>(right), 12, matches)) {
            logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
            dropFront(tokens, static_cast<std::size_t>(overlap->length));
            removed += static_cast<std::size_t>(overlap->length);
        } else if (const auto run = findBoundedTokenMatch(
                       std::span<const TimedToken>(left), std::span<const TimedToken>(right),
                       std::min<std::int64_t>(static_cast<std::int64_t>(left.size()), 15), boundarySearch, matches)) {
            logger_.debug("Found duplicate sequence length=" + std::to_string(run->length) +
                          " at currStart=" + std::to_string(run->rightStartIndex) +
                          " (boundarySearch=" + std::to_string(boundarySearch) + ")");
            // Everything up to the end of the match is removed: a run starting at index 2 with
            // length 3 drops 5 leading tokens.
            dropFront(tokens, static_cast<std::size_t>(run->rightStartIndex + run->length));
            removed += static_cast<std::size_t>(run->rightStartIndex + run->length);
        }
        dropFront(timestamps, removed);
        dropFront(confidences, removed);
    }
    result.tokenIds = std::move(tokens);
    result.timestamps = std::move(timestamps);
    result.confidences = std::move(confidences);
    result.encoderSequenceLength = decoded.encoderSequenceLength;
    return result;
}

// predictionOptions() takes state_'s lock itself, so it is called before the lock below rather
// than inside it.
AsrManager::WindowModels AsrManager::windowModels() {
    auto options = predictionOptions();
    return state_.withLock([&](const State& s) {
        WindowModels models;
        models.preprocessor = s.preprocessorModel;
        models.encoder = s.encoderModel;
        models.decoder = s.decoderModel;
        models.joint = s.jointModel;
        if (s.asrModels) models.version = s.asrModels->version();
        models.vocabulary = s.vocabulary;
        models.punctuationTokenIds = s.punctuationTokenIds;
        models.options = options;
        return models;
    });
}

// Runs one window through the preprocessor, then the encoder if it is separate, then the version's
// decoder. The `lengthPolicy` bits change the length the models see: trimmedTail zeroes and hides
// the tail, preprocessorFull passes no length, and encoderFull gives the encoder the full mel
// width.
AsrManager::WindowResult AsrManager::runWindowInference(std::span<const float> samples,
                                                        InferenceLengthPolicy lengthPolicy,
                                                        TdtDecoderState& decoderState, const WindowOptions& options) {
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t length = options.originalLength.value_or(count);
    if (length < 0) throw ASRError::processingFailed("Invalid audio length: " + std::to_string(length));

    // Trimming writes into the window's own copy, never into the caller's buffer.
    std::vector<float> trimmedCopy;
    std::span<const float> window = samples;
    std::int64_t preprocessorLength = length;
    std::int64_t trimmedLength = 0;
    const bool trimmed = lengthPolicy.contains(InferenceLengthPolicy::trimmedTail());
    // With trimmedTail, a length of 100000 becomes 96800 rounded down to a whole frame. A length
    // of 30000 gives the 32000 floor rounded down to a frame, so the preprocessor can be told more
    // than the real length.
    if (trimmed) {
        trimmedLength = std::max(length - trimmedTailSamples, smallestTrimmedLength) /
                        ASRConstants::samplesPerEncoderFrame * ASRConstants::samplesPerEncoderFrame;
        const std::int64_t zeroEnd = std::min(length, count);
        // Zeroes only the samples that lie both inside the window and inside the real length,
        // [trimmedLength, min(length, count)), and does so on a private copy.
        if (trimmedLength < count && trimmedLength < zeroEnd) {
            trimmedCopy.assign(samples.begin(), samples.end());
            std::fill(trimmedCopy.begin() + trimmedLength, trimmedCopy.begin() + zeroEnd, 0.0f);
            window = trimmedCopy;
        }
        preprocessorLength = trimmedLength;
    }

    // Without a length, the input length becomes the whole window size.
    const std::optional<std::int64_t> inputLength = lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull())
                                                        ? std::nullopt
                                                        : std::optional<std::int64_t>(preprocessorLength);
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> input;
    std::optional<BorrowedArray> borrowed;
    if (options.samplesInPlace) {
        // The window (the caller's samples or the trimmed copy) outlives the pass, and the executor
        // reads its inputs without writing them, so a view of it serves as the input.
        const auto n = static_cast<std::int64_t>(window.size());
        const std::int64_t actual = checkedInputLength(inputLength.value_or(n));
        input = preprocessorInputOf(
            std::make_shared<MLMultiArray>(const_cast<float*>(window.data()), std::vector<std::int64_t>{1, n},
                                           MLMultiArrayDataType::Float32, std::vector<std::int64_t>{n, 1}),
            actual);
    } else {
        input = preparePreprocessorInput(window, inputLength);
        borrowed.emplace(input->multiArray("audio_signal"));
    }

    // The models are read after the input is built, and cancellation is checked before each model
    // prediction.
    const WindowModels models = windowModels();
    if (!models.preprocessor) throw ASRError::notInitialized();
    platform::Task<>::checkCancellation();
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> encoderOutput =
        models.preprocessor->prediction(*input, *models.options);
    // Without a separate encoder, the preprocessor's output is read directly for the "encoder"
    // arrays.
    if (models.encoder) {
        std::shared_ptr<coreml::MLFeatureProvider> encoderInput =
            prepareEncoderInput(*models.encoder, encoderOutput, *input);
        if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull())) encoderInput = withFullMelLength(encoderInput);
        platform::Task<>::checkCancellation();
        encoderOutput = models.encoder->prediction(*encoderInput, *models.options);
    }
    const auto encoder = encoderOutput->multiArray("encoder");
    if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
    const auto encoderLength = encoderOutput->multiArray("encoder_length");
    if (!encoderLength || encoderLength->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    const std::int64_t encoderSequenceLength = encoderLength->get(0).int64Value();

    // Sets the frames the decoder treats as valid: those of the trimmed length under trimmedTail,
    // else the caller's actualFrames, else the frames covering the valid length.
    std::int64_t validFrames = 0;
    if (trimmed)
        validFrames = framesCovering(trimmedLength);
    else if (options.actualFrames)
        validFrames = *options.actualFrames;
    else
        validFrames = framesCovering(length);

    if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = *models.version;
    // Makes a per-window copy of the config with blankId and encoderHiddenSize forced to the
    // loaded version's values, so the decoder follows the model rather than the config.
    ASRConfig decoderConfig = config_;
    if (decoderConfig.tdtConfig.blankId != blankId(version)) decoderConfig.tdtConfig.blankId = blankId(version);
    if (decoderConfig.encoderHiddenSize != encoderHiddenSize(version))
        decoderConfig.encoderHiddenSize = encoderHiddenSize(version);

    TdtDecodeArguments arguments;
    arguments.contextFrameAdjustment = options.contextFrameAdjustment;
    arguments.isLastChunk = options.isLastChunk;
    arguments.globalFrameOffset = options.globalFrameOffset;
    arguments.punctuationTokenIds = models.punctuationTokenIds.get();
    arguments.suppressBeforeFrame = options.suppressBeforeFrame;
    arguments.startFrameOverride = options.startFrameOverride;

    WindowResult result;
    result.encoderSequenceLength = encoderSequenceLength;
    // V3-family models get the language hint and the vocabulary. tdtJa uses the same decoder
    // without them, and every other version uses TdtDecoderV2 and ignores the hint.
    if (isV3Family(version)) {
        arguments.language = options.language;
        arguments.vocabulary = models.vocabulary.get();
        result.hypothesis = TdtDecoderV3(decoderConfig)
                                .decode(encoder, encoderSequenceLength, validFrames, *models.decoder, *models.joint,
                                        decoderState, arguments);
    } else if (version == AsrModelVersion::tdtJa) {
        if (options.language)
            logger_.debug(
                "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                "Japanese output is always kept.");
        result.hypothesis = TdtDecoderV3(decoderConfig)
                                .decode(encoder, encoderSequenceLength, validFrames, *models.decoder, *models.joint,
                                        decoderState, arguments);
    } else {
        if (options.language)
            logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                          std::string(caseName(version)) + ".");
        result.hypothesis = TdtDecoderV2(decoderConfig)
                                .decode(encoder, encoderSequenceLength, validFrames, *models.decoder, *models.joint,
                                        decoderState, arguments);
    }
    return result;
}

// Decodes once with the default policy, which has no bits set. Only for V3-family models is a
// retry possible: when the result is empty, nothing was suppressed and the audio passes
// hasSpeechForRecovery, each recoveryOrder policy is tried. Every retry starts from a copy of the
// state taken before the first pass. The first confident retry's state replaces the caller's;
// otherwise the first result and its state stand.
AsrManager::WindowResult AsrManager::runWindowInferenceWithRecovery(std::span<const float> samples,
                                                                    TdtDecoderState& decoderState,
                                                                    const WindowOptions& options) {
    const std::int64_t length = options.originalLength.value_or(static_cast<std::int64_t>(samples.size()));
    const auto version = state_.withLock(
        [](const State& s) { return s.asrModels ? std::optional(s.asrModels->version()) : std::nullopt; });
    // Whether the window carries speech is asked only of an empty decode: it reads the whole window.
    const bool v3 = version && isV3Family(*version);
    std::optional<TdtDecoderState> snapshot;
    if (v3) snapshot = TdtDecoderState::copying(decoderState);

    WindowResult first = runWindowInference(samples, InferenceLengthPolicy(), decoderState, options);
    if (!first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty() || !v3 ||
        !hasSpeechForRecovery(samples, length))
        return first;

    for (const InferenceLengthPolicy policy : recoveryOrder) {
        TdtDecoderState attempt = TdtDecoderState::copying(*snapshot);
        WindowResult retry = runWindowInference(samples, policy, attempt, options);
        if (!isConfidentRecovery(retry.hypothesis)) continue;
        logger_.info("Empty decode of " + platform::NumberText::fixed(static_cast<double>(length) / 16000.0, 1) +
                     " s of speech recovered with the " + policy.description() +
                     " length policy: " + std::to_string(retry.hypothesis.ySequence.size()) + " tokens");
        decoderState = attempt;
        return retry;
    }
    return first;
}

// Reuses the preprocessor output when it already has every input the encoder describes. Otherwise
// it builds a dictionary, taking each input from the preprocessor output first and from the
// preprocessor's own input second. It throws, listing both sets of names, when neither has the
// input.
std::shared_ptr<coreml::MLFeatureProvider> AsrManager::prepareEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<coreml::MLDictionaryFeatureProvider>& preprocessorOutput,
    const coreml::MLDictionaryFeatureProvider& fallbackInput) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName();
    bool complete = true;
    for (const auto& [name, description] : inputs)
        if (!preprocessorOutput->featureValue(name)) complete = false;
    if (complete) return preprocessorOutput;
    coreml::MLDictionaryFeatureProvider::Dictionary features;
    for (const auto& [name, description] : inputs) {
        if (auto value = preprocessorOutput->featureValue(name)) {
            features.emplace(name, *value);
        } else if (auto fallback = fallbackInput.featureValue(name)) {
            features.emplace(name, *fallback);
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + joinedSorted(preprocessorOutput->featureNames()) +
                                             ", fallback inputs: " + joinedSorted(fallbackInput.featureNames()));
        }
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

// Rewrites mel_length to the mel's third dimension, in a new array with the old one's shape and
// type: a mel of shape [1, 80, 500] gets 500. All other features are copied. Anything unexpected
// (no mel or length, not arrays, not 3-D, an empty length) returns the input unchanged.
std::shared_ptr<coreml::MLFeatureProvider> AsrManager::withFullMelLength(
    const std::shared_ptr<coreml::MLFeatureProvider>& input) {
    const auto mel = input->featureValue("mel");
    const auto melLength = input->featureValue("mel_length");
    if (!mel || !melLength || !mel->multiArrayValue() || !melLength->multiArrayValue()) return input;
    const auto& melArray = *mel->multiArrayValue();
    if (melArray.shape().size() != 3) return input;
    const auto& lengthArray = *melLength->multiArrayValue();
    auto full = std::make_shared<MLMultiArray>(lengthArray.shape(), lengthArray.dataType());
    if (full->count() < 1) return input;
    full->set(0, coreml::Number(melArray.shape()[2]));
    coreml::MLDictionaryFeatureProvider::Dictionary features;
    for (const auto& name : input->featureNames())
        if (auto value = input->featureValue(name)) features.emplace(name, *value);
    features.insert_or_assign("mel_length", coreml::MLFeatureValue(full));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

// Uses the same rounding as transcribeWithState: the vector is zero-padded to a whole frame only
// when that stays within maxModelSamples. Input that is disabled, already aligned or too long
// comes back with its own count.
std::pair<std::vector<float>, std::int64_t> AsrManager::padToEncoderFrameMultiple(std::vector<float> samples,
                                                                                  bool enabled) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (enabled) {
        const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
        const std::int64_t padded = (count + frame - 1) / frame * frame;
        if (padded > count && padded <= ASRConstants::maxModelSamples) {
            samples.resize(static_cast<std::size_t>(padded), 0.0f);
            return {std::move(samples), padded};
        }
    }
    return {std::move(samples), count};
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& durations) const {
    // Returns nothing unless tokens, timestamps and confidences have equal, non-zero counts.
    // Durations are optional; when given, they limit the count to the shorter list.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool hasDurations = !durations.empty();
    const std::size_t count = hasDurations ? std::min(tokenIds.size(), durations.size()) : tokenIds.size();
    struct Record {
        std::int64_t tokenId, timestamp;
        float confidence;
        std::int64_t duration;
    };
    std::vector<Record> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        records.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? durations[i] : 0});
    // The sort is stable, so tokens sharing a frame keep their decode order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    // The delay in frames comes from TDT_EMISSION_DELAY_FRAMES when it is set and otherwise is 1;
    // unparsable text also gives 1. A start time is (timestamp - delay) frames and never negative.
    std::int64_t delay = 1;
    if (const auto text = platform::ProcessInfo::environmentValue("TDT_EMISSION_DELAY_FRAMES"))
        delay = platform::NumberText::parseInt(*text).value_or(1);

    const auto vocabulary = state_.withLock([](const State& s) { return s.vocabulary; });
    constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    const auto frameStart = [&](std::int64_t timestamp) {
        return static_cast<double>(std::max<std::int64_t>(saturatingSubtract(timestamp, delay), 0)) * frameSeconds;
    };
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const double start = frameStart(record.timestamp);
        double end = 0;
        // A positive duration spans at least one frame. Without one, the token runs to the next
        // token's start, but for at least one frame, and the last token runs one frame; every
        // token lasts at least 1 ms. With delay 1 and timestamps 10 and 12 and no durations, the
        // first token starts at frame 9 and ends at frame 11.
        if (hasDurations && record.duration > 0)
            end = start + std::max(static_cast<double>(record.duration) * frameSeconds, frameSeconds);
        else if (i + 1 < records.size())
            end = std::max(frameStart(records[i + 1].timestamp), start + frameSeconds);
        else
            end = start + frameSeconds;
        end = std::max(end, start + 0.001);
        const auto found = vocabulary->find(record.tokenId);
        // Unknown ids show as "token_<id>" here, while convertTokensToText skips them.
        const std::string piece =
            found != vocabulary->end() ? found->second : "token_" + std::to_string(record.tokenId);
        timings.push_back({replacingWordMarkers(piece), record.tokenId, start, end, record.confidence});
    }
    return timings;
}

// Empty text gets the minimum confidence. Missing or mismatched confidences give 0.5 with a
// warning. Otherwise the result is the mean, clamped to [minConfidence, maxConfidence].
float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    if (isEmpty) return ASRConstants::minConfidence;
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::fmax(std::fmin(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

// Concatenates the vocabulary pieces, skipping unknown ids, then replaces the word markers and
// trims both ends.
std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokenIds) const {
    if (tokenIds.empty()) return "";
    const auto vocabulary = state_.withLock([](const State& s) { return s.vocabulary; });
    std::string text;
    for (const std::int64_t id : tokenIds) {
        const auto found = vocabulary->find(id);
        if (found != vocabulary->end()) text += found->second;
    }
    return std::string(platform::trimming(replacingWordMarkers(text), platform::CharacterSet::whitespaces()));
}

// Looks only at the first min(size, originalLength) samples. Fewer than smallestTrimmedLength
// counts as no speech; otherwise the root mean square has to reach 0.003. The squares are summed
// in double.
bool hasSpeechForRecovery(std::span<const float> samples, std::int64_t originalLength) {
    const std::int64_t n = std::min(static_cast<std::int64_t>(samples.size()), originalLength);
    if (n < smallestTrimmedLength) return false;
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float square = samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
        sum += static_cast<double>(square);
    }
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

// Needs at least two tokens and a mean confidence of 0.7 or more: 0.6 and 0.9 average 0.75 and
// pass.
bool isConfidentRecovery(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() < 2 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (float confidence : hypothesis.tokenConfidences) sum += confidence;
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= 0.7f;
}

// Returns true at the first Unicode scalar outside the punctuation set; empty text gives false.
bool containsNonPunctuation(std::string_view text) {
    const auto& punctuation = platform::CharacterSet::punctuationCharacters();
    for (const char32_t scalar : platform::Unicode::scalars(text))
        if (!punctuation.contains(scalar)) return true;
    return false;
}

// Names the set bits in a fixed order joined by "+": encoderFull with trimmedTail gives
// "encoderFull+trimmedTail", and no bits gives "actual".
std::string InferenceLengthPolicy::description() const {
    std::string text;
    const auto add = [&](std::int64_t bit, const char* name) {
        if ((rawValue & bit) == 0) return;
        if (!text.empty()) text += "+";
        text += name;
    };
    add(encoderFullBit, "encoderFull");
    add(preprocessorFullBit, "preprocessorFull");
    add(trimmedTailBit, "trimmedTail");
    return text.empty() ? "actual" : text;
}

}  // namespace sonaric
