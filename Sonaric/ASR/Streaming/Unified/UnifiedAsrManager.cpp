/*
 * Transcribes a whole recording at once. run cuts the samples into overlapping windows from
 * layout_, runs each through the log-mel extractor, the encoder and a freshly reset decoder, and
 * merges each window's tokens into the running result with ChunkProcessor, setting aside tokens no
 * later seam can reach. The tokens are then merged into word records and turned into text, and
 * optionally into timings and a rescore of the whole text. The streaming interface only buffers
 * samples until finish transcribes them; stepMutex_ keeps runs, finish and reset apart, and mutex_
 * guards the shared fields.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrUtils.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedFeatureProviders.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedMelExtractor.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedRnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedTokenTimings.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"

namespace sonaric {

namespace fs = std::filesystem;

// layout_ reads config_, which the base sets first.
UnifiedAsrManager::UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : UnifiedRecogniserBase(UnifiedModelMode::offline, "UnifiedOffline", std::move(configuration), config,
                            encoderPrecision),
      layout_{config_} {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (offline 15s batch)";
}

// ---- Loading ----

void UnifiedAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt, {});
}

// ---- Vocabulary boosting ----

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
    // Built before anything changes: a failure leaves the previous session in place.
    auto session = makeBoostingSession(vocabulary, ctcModels, std::move(config));
    {
        std::lock_guard lock(mutex_);
        // A run already under way keeps the session it took in decodeAll.
        vocabularyBoosting_ = std::move(session);
    }
    logBoostingConfigured(vocabulary);
}

std::shared_ptr<const VocabularyBoostingSession> UnifiedAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

// ---- Transcription ----

std::string UnifiedAsrManager::transcribe(std::vector<float> samples) {
    return run(std::move(samples), false).text;
}

std::string UnifiedAsrManager::transcribe(const platform::AudioPCMBuffer& buffer) {
    return transcribe(StreamingAsrUtils::convertedSamples(buffer, audioConverter_));
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::vector<float> samples) {
    return run(std::move(samples), true);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::run(std::vector<float> samples, bool withTimings) {
    // Non-finite samples fail the call before any lock or model work.
    refuseNonFiniteSamples(samples);
    std::lock_guard step(stepMutex_);
    // The source takes the samples over: an hour of audio is held once, not twice.
    const ArrayAudioSampleSource source(std::move(samples));
    auto decoded = decodeAll(source);
    const auto& idToToken = decoded.tokenizer->idToToken();
    TranscriptionWithTimings result;
    // Text comes from the merged records, before any rescoring.
    result.text = textOf(decoded.records, idToToken);
    // Returns text alone when neither the caller nor a rescorer needs timings.
    if (!withTimings && !decoded.boosting) return result;

    const double sampleRate = static_cast<double>(config_.sampleRate);
    // For example 48000 samples at 16 kHz give a total of 3.0 s, and 1280 samples per frame give
    // 0.08 s frames.
    result.tokenTimings =
        makeTokenTimings(decoded.records, idToToken, static_cast<double>(source.sampleCount()) / sampleRate,
                         static_cast<double>(config_.frameSamples) / sampleRate);
    if (decoded.boosting) {
        // Rescored against the whole recording; with no output the decoded text stays.
        if (auto output = decoded.boosting->rescore(result.text, result.tokenTimings, source.samples()))
            result.text = output->text();
    }
    // Timings built only for the rescorer are dropped; those returned stay the decoder's.
    if (!withTimings) result.tokenTimings.clear();
    return result;
}

UnifiedAsrManager::Decoded UnifiedAsrManager::decodeAll(const ArrayAudioSampleSource& source) {
    Decoded decoded;
    {
        std::lock_guard lock(mutex_);
        // The tokenizer and session are taken once, so every window of one run uses the same ones.
        decoded.tokenizer = models_.tokenizer;
        decoded.boosting = vocabularyBoosting_;
    }
    if (!decoded.tokenizer) throw ASRError::notInitialized();
    const auto& idToToken = decoded.tokenizer->idToToken();

    ChunkProcessor processor = ChunkProcessor::make(source);
    processor.logger = AppLogger("ChunkProcessor");
    processor.overlapSeconds = 2.0;
    processor.melContextSamples = 1280;
    processor.noMelWarmupPrefixFrames = 0;
    const auto wordStarts = ChunkProcessor::wordStartTokenIds(idToToken);
    // Both tables are built from the vocabulary once per run and reused by every merge.
    const auto pieceGroups = ChunkProcessor::caseInsensitivePieceGroups(idToToken);

    const std::int64_t total = source.sampleCount();
    // A merge reads the accumulated tokens near the seam and copies the ones before it unchanged, so
    // tokens that no later seam can reach are set aside: an hour's merges stay linear, not quadratic.
    // The last of them stays open, so that a merge still sees a token before its seam.
    const auto overlapFrames =
        static_cast<std::int64_t>(std::ceil(processor.overlapSeconds * static_cast<double>(config_.sampleRate) /
                                            static_cast<double>(config_.frameSamples)));
    std::vector<ChunkToken> finished, open;
    std::vector<float> window;
    for (const std::int64_t start : layout_.windowStarts(total)) {
        // Checked before each window, so a cancelled run stops between windows.
        platform::Task<>::checkCancellation();
        auto tokens = decodeWindow(source.samples(), start, std::min(start + layout_.windowSamples(), total), window);
        // The first window's tokens start the result unchanged.
        if (finished.empty() && open.empty())
            open = std::move(tokens);
        else
            open = processor.mergeChunkTokens(open, tokens, wordStarts, pieceGroups);
        // With a 162-frame stride, the window at sample 0 gives 162, and tokens at frames up to
        // 135 (135 + 25 + 2) count as settled.
        const std::int64_t nextStartFrame = (start + layout_.strideSamples()) / config_.frameSamples;
        std::size_t settled = 0;
        while (settled < open.size() && open[settled].timestamp + overlapFrames + 2 <= nextStartFrame) ++settled;
        // One settled token stays open: with 5 settled, 4 move to finished and 1 remains for the
        // next merge.
        if (settled >= 2) {
            const auto keep = open.begin() + static_cast<std::ptrdiff_t>(settled - 1);
            finished.insert(finished.end(), open.begin(), keep);
            open.erase(open.begin(), keep);
        }
    }
    finished.insert(finished.end(), open.begin(), open.end());
    // Stable, so tokens sharing a timestamp keep their merge order.
    std::stable_sort(finished.begin(), finished.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    decoded.records = processor.mergeChunkWords(finished, idToToken);
    return decoded;
}

std::vector<ChunkToken> UnifiedAsrManager::decodeWindow(const std::vector<float>& samples, std::int64_t start,
                                                        std::int64_t end, std::vector<float>& window) {
    std::shared_ptr<const UnifiedMelExtractor> mel;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<UnifiedRnntDecoder> decoder;
    {
        std::lock_guard lock(mutex_);
        mel = models_.swiftMel;
        encoder = models_.encoder;
        decoder = models_.rnntDecoder;
    }
    // Checked after the lock is released: any missing model fails the run with notInitialized.
    if (!mel || !encoder || !decoder) throw ASRError::notInitialized();

    // The 15-second model input: the window at the front, zeros after it (the buffer is the caller's,
    // reused from window to window).
    window.resize(static_cast<std::size_t>(mel->windowSamples));
    // A last window shorter than the model input copies only its own samples; the fill clears what
    // the previous window left in the reused buffer.
    const std::int64_t count = std::min(end - start, mel->windowSamples);
    std::copy_n(samples.begin() + start, count, window.begin());
    std::fill(window.begin() + count, window.end(), 0.0f);
    // The extractor gets the real sample count, end minus start, not the padded length.
    const auto features = mel->extract(window, end - start);
    const auto input = std::make_shared<const UnifiedEncoderFeatureProvider>(
        coreml::MLFeatureValue(features.mel), coreml::MLFeatureValue(features.melLength));
    const auto output = compatPrediction(*encoder, input, nullptr);
    const auto encoded = output->multiArray("encoder");
    const auto encodedLength = output->multiArray("encoder_length");
    if (!encoded || !encodedLength || encodedLength->count() < 1)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    UnifiedRnntDecoder::checkEncoderOutput(*encoded);
    // A negative length from the model decodes nothing rather than an invalid range.
    const std::int64_t frames = std::clamp<std::int64_t>(encodedLength->get(0).int64Value(), 0, encoded->shape()[2]);

    // Each window is decoded from a fresh decoder state, independent of the window before; the
    // overlap merge joins them afterwards.
    decoder->reset();
    // Window starts are whole strides (162 frames apart), so the global frame offset is exact.
    const auto emissions = decoder->decode(*encoded, 0, frames, start / config_.frameSamples);
    std::vector<ChunkToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions)
        tokens.push_back(ChunkToken{emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

std::string UnifiedAsrManager::textOf(const std::vector<ChunkToken>& records, const TokenVocabulary& idToToken) {
    std::string text;
    for (const auto& record : records) {
        // Ids with no piece add nothing to the text.
        const auto found = idToToken.find(record.token);
        if (found != idToToken.end()) text += found->second;
    }
    // Space separators and tabs only: a line break at either end is part of the text.
    return std::string(
        platform::trimming(StringUtils::replacingWordMarkers(text), platform::CharacterSet::whitespaces()));
}

std::vector<TokenTiming> UnifiedAsrManager::makeTokenTimings(const std::vector<ChunkToken>& records,
                                                             const TokenVocabulary& idToToken, double totalDuration,
                                                             double frameDuration) {
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (const auto& record : records) {
        const auto found = idToToken.find(record.token);
        // Ids with no piece get no timing, so there can be fewer timings than records.
        if (found == idToToken.end()) continue;
        // Start is the frame index times the frame length: frame 25 at 0.08 s starts at 2.0 s and
        // ends at 2.08 s.
        const double start = frameDuration * static_cast<double>(record.timestamp);
        UnifiedTokenTimings::append(timings, TokenTiming{StringUtils::replacingWordMarkers(found->second), record.token,
                                                         start, start + frameDuration, record.confidence});
    }
    // Only the last token is held to the recording's end, never below its start: at 3.0 s total,
    // 2.96 to 3.04 ends at 3.0, and 3.04 to 3.12 ends at 3.04.
    if (!timings.empty() && timings.back().endTime > totalDuration)
        timings.back().endTime = std::max(timings.back().startTime, totalDuration);
    return timings;
}

// ---- Streaming interface ----

void UnifiedAsrManager::appendAudio(const platform::AudioPCMBuffer& buffer) {
    appendSamples(StreamingAsrUtils::convertedSamples(buffer, audioConverter_));
}

void UnifiedAsrManager::appendSamples(std::span<const float> samples) {
    // Refused whole, before anything is buffered, rather than failing the whole recording at the end.
    refuseNonFiniteSamples(samples, "Audio buffer");
    std::lock_guard lock(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

std::string UnifiedAsrManager::finish() {
    std::lock_guard step(stepMutex_);
    std::vector<float> samples;
    {
        std::lock_guard lock(mutex_);
        // Copied rather than moved, so appends during the transcription land after the copied
        // part.
        samples = bufferedSamples_;
    }
    const std::size_t taken = samples.size();
    // transcribe takes stepMutex_ again while it is held here, which needs that lock to be
    // re-entrant.
    const std::string text = transcribe(std::move(samples));
    TranscriptCallback callback;
    {
        std::lock_guard lock(mutex_);
        // Appends may have run during the transcription; only what was transcribed leaves the buffer.
        bufferedSamples_.erase(
            bufferedSamples_.begin(),
            bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(std::min(taken, bufferedSamples_.size())));
        lastTranscript_ = text;
        // The callback receives the final text and runs after the field lock is released.
        callback = partialCallback_;
    }
    if (callback) callback(text);
    return text;
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // Only a finished transcription counts as partial text here; it is empty until the first
    // finish and after reset.
    return lastTranscript_;
}

void UnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// ---- Lifecycle ----

void UnifiedAsrManager::reset() {
    std::lock_guard step(stepMutex_);
    std::lock_guard lock(mutex_);
    // Buffer, its capacity and the last transcript go; the boosting session and the callback are
    // kept.
    bufferedSamples_.clear();
    bufferedSamples_.shrink_to_fit();
    lastTranscript_.clear();
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

void UnifiedAsrManager::cleanup() noexcept {
    releaseAfter([this] { reset(); }, "UnifiedAsrManager resources cleaned up");
}

// ---- Accessors ----

std::size_t UnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return bufferedSamples_.size();
}

}  // namespace sonaric
