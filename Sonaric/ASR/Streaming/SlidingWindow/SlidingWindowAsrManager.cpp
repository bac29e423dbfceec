/*
 * Turns a continuous 16 kHz sample stream into overlapping windows of left context, centre chunk
 * and right context, and decodes each with the batch recogniser, carrying decoder state and tokens
 * across windows. streamAudio feeds an input queue. A detached task resamples buffers into
 * sampleBuffer_, runs every window whose right context has arrived, and flushes the shorter tail
 * when the queue ends. windowStep merges each result into the transcripts and sends an update. One
 * mutex guards the shared fields but is released around every recogniser call, so each step
 * snapshots under the lock, works unlocked, and re-reads before writing back.
 */
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <algorithm>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"

namespace sonaric {

namespace {

// Divides a window's first stream sample into its first encoder frame, e.g. windowStart 32000
// gives frame 25; window-relative timestamps are shifted by that frame.
constexpr std::int64_t samplesPerEncoderFrame = 1280;
// Converts total received samples into seconds for the confirmation rule, e.g. 48000 samples give
// 3.0 s.
constexpr double streamSampleRate = 16000.0;

using platform::NumberText::description;

// Avoids a stray space when either side is empty: ("", "b") gives "b", ("a", "b") gives "a b".
std::string joinedNonEmpty(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

// A byte-wise suffix test with no Unicode normalisation, unlike the canonicallyEqual check that
// takeBack tries first.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes the last `count` characters (grapheme clusters).
void dropLastCharacters(std::string& text, std::size_t count) {
    // The code reads the boundaries as cluster start offsets followed by the end offset, hence
    // size minus one characters. For "héllo", boundaries are [0,1,3,4,5,6] with 5 characters, so
    // dropping 2 resizes to offset 4, leaving "hél". A count at or above the character count
    // empties the text.
    const auto boundaries = platform::Unicode::characterBoundaries(text);
    const std::size_t characters = boundaries.empty() ? 0 : boundaries.size() - 1;
    text.resize(count >= characters ? 0 : boundaries[characters - count]);
}

// Returns the last space-separated piece, or nullopt when the split yields no pieces.
std::optional<std::string> lastPiece(const std::string& text) {
    const auto pieces = platform::Unicode::split(text, " ");
    if (pieces.empty()) return std::nullopt;
    return std::string(pieces.back());
}

// Lower-cased (full case mapping), then punctuation and spaces stripped at both ends; line breaks stay.
std::string normalisedWord(std::string_view word) {
    // Built once on first use and shared by every later call.
    static const auto strip =
        platform::CharacterSet::punctuationCharacters().united(platform::CharacterSet::whitespaces());
    return std::string(platform::trimming(platform::Unicode::lowercased(word), strip));
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// startStreaming and transcriptionUpdates call weak_from_this.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config) {
    return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config)));
}

// The window geometry is converted to sample counts once and is const, so it cannot change for the
// life of the manager.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)),
      chunkSamples_(SlidingWindowAsrConfig::samplesOf(config_.chunkSeconds)),
      leftSamples_(SlidingWindowAsrConfig::samplesOf(config_.leftContextSeconds)),
      rightSamples_(SlidingWindowAsrConfig::samplesOf(config_.rightContextSeconds)) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + description(config_.chunkSeconds) +
                 "s left=" + description(config_.leftContextSeconds) +
                 "s right=" + description(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // Ending the input queue lets a running loop leave next(). The task is cancelled, and the
    // current consumer's queue is finished so its reader stops waiting.
    input_.second.finish();
    if (recognizerTask_) recognizerTask_->cancel();
    if (updateContinuation_) updateContinuation_->finish();
}

void SlidingWindowAsrManager::loadModels(std::optional<std::filesystem::path> directory,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // Always fetches the v3 int8 set and then loads that same set from the folder returned by the
    // download.
    const auto folder = AsrModels::download(std::move(directory), false, AsrModelVersion::v3,
                                            ParakeetEncoderPrecision::int8, progressHandler);
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                        std::nullopt, progressHandler);
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // The new recogniser is published before its models load. Loading runs outside the lock, so
    // getters and windows are not blocked while it runs.
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(mutex_);
        asrManager_ = manager;
    }
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::setAsrManager(std::shared_ptr<AsrManager> manager) {
    std::lock_guard lock(mutex_);
    asrManager_ = std::move(manager);
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // The session is built before the lock is taken, so if its construction throws, the previous
    // session stays in place.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, std::move(config));
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(session);
    }
    const auto terms = static_cast<std::int64_t>(vocabulary.terms.size());
    // The log flags a large vocabulary only when the term count exceeds the threshold; equal
    // counts log false.
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms (isLargeVocab: " +
                 (terms > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // An invalid configuration throws here, before any field changes.
    config_.validate();
    std::shared_ptr<AsrManager> asr;
    {
        std::lock_guard lock(mutex_);
        // The input queue has a single reader: a second task would race the first for buffers.
        if (started_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
        asr = asrManager_;
    }
    // Because started_ is still false at this point, a call refused for lack of a recogniser can
    // be retried after loadModels or setAsrManager.
    if (!asr) throw ASRError::notInitialized();
    logger_.info(std::string("Starting sliding-window ASR engine for source: ") + caseName(source) + "...");
    // decoderLayerCount runs unlocked, so another call may have started meanwhile; the started_
    // check below repeats under the lock for that reason.
    const auto layers = asr->decoderLayerCount();
    {
        std::lock_guard lock(mutex_);
        if (started_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
        started_ = true;
        audioSource_ = source;
        // Only the decoder state, token history, last word and failure record start fresh here.
        // sampleBuffer_, the window position, transcripts_ and processedChunks_ keep their values;
        // reset() clears those.
        decoderState_ = TdtDecoderState::make(layers);
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        lastWindowRenderedLastWord_.reset();
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        startTime_ = std::chrono::system_clock::now();
        // The task holds the manager weakly: a manager dropped without finish() ends its input
        // queue, and with it the task.
        std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
        // The task gets its own copy of the queue's reading end, so it never touches input_
        // through the manager.
        auto input = input_.first;
        recognizerTask_ = platform::Task<void>::detached([weak, input]() mutable { recognitionLoop(weak, input); });
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(AudioBuffer buffer) noexcept {
    try {
        // After finish() or cancel() has closed the queue, a yielded buffer is dropped.
        input_.second.yield(std::move(buffer));
    } catch (...) {
        // An allocation failure of the queue loses this buffer rather than the caller's thread.
    }
}

SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    auto [stream, continuation] = UpdateStream::makeStream();
    std::optional<UpdateStream::Continuation> previous;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(updateContinuation_);
        updateContinuation_ = continuation;
        // The generation lets a termination handler tell whether its consumer is still current. If
        // consumer 1 is replaced by consumer 2, consumer 1's handler carries generation 1, which
        // no longer matches 2, so consumer 2 stays installed.
        generation = ++consumerGeneration_;
    }
    std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
    continuation.onTermination([weak, generation](platform::StreamTermination) {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            if (self->consumerGeneration_ == generation) self->updateContinuation_.reset();
        }
    });
    // The replaced consumer gets nothing more; ending its queue lets its reader stop waiting.
    if (previous) previous->finish();
    return stream;
}

void SlidingWindowAsrManager::recognitionLoop(std::weak_ptr<SlidingWindowAsrManager> weak,
                                              platform::AsyncStream<AudioBuffer> input) {
    if (auto self = weak.lock()) self->logger_.info("Recognition task started, waiting for audio...");
    // next() yields nothing once the queue is finished and drained, which is the only way to reach
    // the flush below.
    while (auto buffer = input.next()) {
        auto self = weak.lock();
        // If the manager is already gone, the loop stops without flushing.
        if (!self) return;
        // A null buffer carries no audio and is skipped.
        if (!*buffer) continue;
        std::vector<float> samples;
        try {
            samples = self->audioConverter_.resampleBuffer(**buffer);
            // Skipped like a buffer that cannot be converted: one such sample would fail every
            // window that holds it and reset the decoder's state for each.
            refuseNonFiniteSamples(samples, "Audio buffer");
        } catch (const platform::CancellationError&) {
            // Cancellation ends the loop at once, and the flush after the loop is skipped.
            return;
        } catch (...) {
            if (platform::Task<void>::isCancelled()) return;
            const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
            self->logger_.error("Audio buffer processing error: " + error.errorDescription());
            // recover keeps the decoder state for this case; the buffer is simply lost.
            self->recover(std::make_exception_ptr(error));
            continue;
        }
        if (samples.empty()) continue;
        {
            std::lock_guard lock(self->mutex_);
            self->sampleBuffer_.insert(self->sampleBuffer_.end(), samples.begin(), samples.end());
        }
        // Each newly appended batch can complete zero, one or several windows.
        self->processReadyWindows();
    }
    if (auto self = weak.lock()) {
        // The tail after the last full window is decoded only when the input ended normally.
        self->flush();
        self->logger_.info("Recognition task completed");
    }
}

// A window spans [centre - L, centre + C + R) and runs only once its right edge has been received.
// With C=32000, L=R=16000, the first window is [0, 48000), clamped at zero, and the next is
// [16000, 80000).
void SlidingWindowAsrManager::processReadyWindows() {
    while (true) {
        std::int64_t start = 0, end = 0;
        {
            std::lock_guard lock(mutex_);
            const std::int64_t center = nextWindowCenterStart_;
            end = center + chunkSamples_ + rightSamples_;
            const std::int64_t received = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
            if (received < end) return;
            start = std::max<std::int64_t>(center - leftSamples_, 0);
        }
        // False means the range is not in the buffer, so no samples are consumed and the loop
        // waits for more audio.
        if (!runWindow(start, end, false)) return;
        advance(chunkSamples_);
    }
}

void SlidingWindowAsrManager::flush() {
    // Drains what processReadyWindows left: centres without full right context, in chunks of at
    // most C samples.
    while (true) {
        std::int64_t start = 0, end = 0, centerLength = 0;
        bool isLast = false;
        {
            std::lock_guard lock(mutex_);
            const std::int64_t center = nextWindowCenterStart_;
            const std::int64_t received = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
            // The centre has reached the last received sample, so nothing is left to decode.
            if (center >= received) return;
            centerLength = std::min(received - center, chunkSamples_);
            end = center + centerLength;
            start = std::max<std::int64_t>(center - leftSamples_, 0);
            // Example with C=32000, L=16000: received 90000 and centre 64000 give a centre length
            // of 26000 and end 90000. This is the last piece, so start becomes min(48000, 42000) =
            // 42000.
            isLast = end >= received;
            // A short final piece is decoded with up to C + L samples of the audio before it.
            if (isLast) start = std::min(start, std::max<std::int64_t>(end - chunkSamples_ - leftSamples_, 0));
        }
        if (!runWindow(start, end, isLast)) return;
        // The position advances by the piece actually decoded, which may be shorter than a chunk.
        advance(centerLength);
    }
}

bool SlidingWindowAsrManager::runWindow(std::int64_t start, std::int64_t end, bool isLast) {
    std::vector<float> samples;
    std::int64_t firstSample = 0;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t size = static_cast<std::int64_t>(sampleBuffer_.size());
        // Converts stream indices to buffer offsets. A start older than the buffer is clamped to
        // its first sample, so left context can be shorter than asked for.
        const std::int64_t localStart = std::max<std::int64_t>(start - bufferStartIndex_, 0);
        const std::int64_t localEnd = end - bufferStartIndex_;
        // A right edge past the received samples, or an empty range, yields false without touching
        // the buffer.
        if (localEnd <= localStart || localEnd > size) return false;
        samples.assign(sampleBuffer_.begin() + localStart, sampleBuffer_.begin() + localEnd);
        // The window's real first stream sample, after clamping, which sets its start frame.
        firstSample = bufferStartIndex_ + localStart;
    }
    windowStep(std::move(samples), firstSample, isLast);
    return true;
}

void SlidingWindowAsrManager::advance(std::int64_t by) {
    std::lock_guard lock(mutex_);
    nextWindowCenterStart_ += by;
    // Keeps C + L samples before the new centre, which is what the final piece in flush may reach
    // back for. With C=32000, L=16000 and a centre at 96000, samples from 48000 on stay.
    const std::int64_t keepFrom = std::max<std::int64_t>(nextWindowCenterStart_ - leftSamples_ - chunkSamples_, 0);
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    // The size check prevents erasing more than is held.
    if (drop >= 1 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

void SlidingWindowAsrManager::windowStep(std::vector<float> samples, std::int64_t windowStart, bool isLast) {
    const auto begin = std::chrono::steady_clock::now();
    std::shared_ptr<AsrManager> asr;
    std::optional<TdtDecoderState> state;
    std::vector<std::int64_t> previousTokens, previousTimestamps;
    {
        std::lock_guard lock(mutex_);
        // Before the first startStreaming there is no decoder state, and the window is discarded.
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        // Without a recogniser the window is dropped silently and is not counted as a failure.
        if (!asrManager_) return;
        asr = asrManager_;
        state = *decoderState_;
        previousTokens = accumulatedTokens_;
        previousTimestamps = accumulatedTokenTimestamps_;
    }
    // A cancelled stream drops its remaining windows without counting them.
    if (platform::Task<void>::isCancelled()) return;
    // Integer division: the frame holding the window's first sample.
    const std::int64_t startFrame = windowStart / samplesPerEncoderFrame;
    AsrManager::SlidingWindowResult result;
    try {
        // A copy: the rescoring hears the same window, with its context, after the decode.
        result = asr->transcribeSlidingWindowChunk(samples, *state, previousTokens, previousTimestamps, startFrame,
                                                   isLast, config_.language);
    } catch (const platform::CancellationError&) {
        return;
    } catch (...) {
        if (platform::Task<void>::isCancelled()) return;
        const auto error = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        std::int64_t count = 0;
        {
            std::lock_guard lock(mutex_);
            // The count and last error let finish() throw rather than return nothing when every
            // window failed.
            count = ++failedWindowCount_;
            lastWindowError_ = error;
        }
        logger_.error("Model processing error (window failure #" + std::to_string(count) +
                      "): " + error.errorDescription());
        // runWindow still reports success to its caller, so this window's centre is passed over
        // while recover resets the decoder.
        recover(std::make_exception_ptr(error));
        return;
    }

    // Another operation may have run while the window waited: work on what is there now.
    std::vector<std::int64_t> removedTokens;
    std::optional<std::string> previousLastWord;
    std::shared_ptr<const VocabularyBoostingSession> boosting;
    {
        std::lock_guard lock(mutex_);
        // The state returned by the decode becomes the one carried into the next window.
        decoderState_ = std::move(*state);
        const std::int64_t dropped = result.droppedPreviousTokenCount;
        const auto kept = static_cast<std::int64_t>(accumulatedTokens_.size());
        // droppedPreviousTokenCount is how many already-accumulated tokens the decode replaced at
        // the seam. With 10 kept and 3 dropped, the last 3 are cut and their text is taken back
        // from the transcripts below. A count of zero, or one not below the kept count, changes
        // nothing.
        if (dropped > 0 && dropped < kept) {
            removedTokens.assign(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
            accumulatedTokens_.resize(static_cast<std::size_t>(kept - dropped));
            const auto times = static_cast<std::int64_t>(accumulatedTokenTimestamps_.size());
            // Timestamps are trimmed by the same count but never below empty.
            accumulatedTokenTimestamps_.resize(static_cast<std::size_t>(times - std::min(dropped, times)));
        }
        previousLastWord = lastWindowRenderedLastWord_;
        asr = asrManager_;
        boosting = vocabularyBoosting_;
    }
    std::vector<std::int64_t> streamTimestamps;
    streamTimestamps.reserve(result.timestamps.size());
    // Shifts window-relative frames onto the stream's axis; frame 5 in a window starting at frame
    // 25 becomes 30.
    for (const auto t : result.timestamps) streamTimestamps.push_back(t + startFrame);
    // Measured before the text conversion and rescoring, so it covers the decode and bookkeeping
    // only.
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // If cleanup() removed the recogniser meanwhile, the result is discarded after the decoder
    // state and token trim above have already been written.
    if (!asr) return;

    const std::string removedText = removedTokens.empty() ? std::string() : asr->convertTokensToText(removedTokens);
    const std::string text = asr->convertTokensToText(result.tokenIds);
    const auto timings = asr->createTokenTimings(result.tokenIds, streamTimestamps, result.confidences, {});
    // Whitespace-only text counts as empty for the confidence calculation.
    const bool isEmpty = platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines()).empty();
    const float confidence =
        asr->calculateConfidence(static_cast<std::int64_t>(result.tokenIds.size()), isEmpty, result.confidences);
    // Without boosting, the window text is used unchanged and names no terms.
    BoostedWindow boosted{text, std::nullopt, std::nullopt, {}};
    if (boosting) {
        // The rescoring sees the window's own time axis; the update keeps the stream's.
        const auto windowTimings = asr->createTokenTimings(result.tokenIds, result.timestamps, result.confidences, {});
        boosted = boostedWindow(text, boosting->rescore(text, windowTimings, samples));
    }

    std::int64_t chunkNumber = 0;
    double receivedSeconds = 0;
    bool confirmed = false;
    std::optional<UpdateStream::Continuation> consumer;
    {
        std::lock_guard lock(mutex_);
        // Taking back replaced text before folding keeps the seam from showing both the old and
        // the new wording.
        if (!removedText.empty()) takeBack(transcripts_, removedText, previousLastWord);
        accumulatedTokens_.insert(accumulatedTokens_.end(), result.tokenIds.begin(), result.tokenIds.end());
        const std::size_t tokenCount = result.tokenIds.size();
        const std::size_t timed = std::min(tokenCount, streamTimestamps.size());
        accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), streamTimestamps.begin(),
                                           streamTimestamps.begin() + static_cast<std::ptrdiff_t>(timed));
        // Pads with -1 so that there is exactly one timestamp per token: 4 tokens with 3
        // timestamps get one -1.
        accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), tokenCount - timed, -1);
        chunkNumber = ++processedChunks_;
        receivedSeconds =
            static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / streamSampleRate;
        // Confirmation needs both enough received audio and enough confidence; either alone leaves
        // the text volatile.
        confirmed = config_.minContextForConfirmation <= receivedSeconds &&
                    config_.confirmationThreshold <= static_cast<double>(confidence);
        fold(transcripts_, boosted.text, confirmed);
        // Saved for the next window's takeBack, in the form the transcript shows it, after any
        // replacement.
        lastWindowRenderedLastWord_ = lastShownWord(text, boosted.text, boosted.appliedReplacements);
        // The consumer is copied so that yield runs outside the lock.
        consumer = updateContinuation_;
    }
    logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + text +
                  "', time: " + platform::NumberText::fixed(processingTime, 3) + "s)");
    if (confirmed) {
        logger_.debug("CONFIRMED (" + description(confidence) + ", " + platform::NumberText::fixed(receivedSeconds, 1) +
                      "s context): promoted to confirmed; new volatile '" + boosted.text + "'");
    } else {
        const std::string reason =
            receivedSeconds >= config_.minContextForConfirmation
                ? std::string("low confidence")
                : "insufficient context (" + platform::NumberText::fixed(receivedSeconds, 1) + "s)";
        logger_.debug("VOLATILE (" + description(confidence) + "): " + reason + " - updated volatile '" + boosted.text +
                      "'");
    }
    if (consumer)
        consumer->yield(SlidingWindowTranscriptionUpdate{
            boosted.text, confirmed, confidence, std::chrono::system_clock::now(), result.tokenIds, timings,
            std::move(boosted.detectedTerms), std::move(boosted.appliedTerms)});
}

void SlidingWindowAsrManager::recover(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + platform::describing(error));
    bool resetsDecoder = true;
    try {
        // The error is rethrown to read its case; any other error type keeps resetsDecoder true.
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        using C = SlidingWindowAsrError::Case;
        resetsDecoder = false;
        switch (e.errorCase()) {
            case C::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                break;
            case C::audioBufferProcessingFailed:
                logger_.info("Recovering from audio buffer error");
                break;
            case C::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                break;
            case C::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                // Among this enum's cases, only a model failure discards the carried decoder
                // state.
                resetsDecoder = true;
                break;
            case C::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                break;
            case C::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                break;
            case C::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                break;
        }
    } catch (...) {
    }
    if (resetsDecoder && freshDecoderState()) logger_.info("Successfully reset decoder state during error recovery");
}

// The layer count is read without the lock held; the new state is then installed under it.
bool SlidingWindowAsrManager::freshDecoderState() {
    std::shared_ptr<AsrManager> asr;
    {
        std::lock_guard lock(mutex_);
        asr = asrManager_;
    }
    if (!asr) return false;
    auto state = TdtDecoderState::make(asr->decoderLayerCount());
    std::lock_guard lock(mutex_);
    decoderState_ = std::move(state);
    return true;
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // Closing the input lets the loop drain the queue and flush the tail before it returns.
    input_.second.finish();
    std::optional<platform::Task<void>> task;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    if (task) {
        try {
            // Blocks until the task ends and rethrows the task's own error, after logging it.
            task->value();
        } catch (...) {
            logger_.error("Recognition task failed: " + platform::describing(std::current_exception()));
            throw;
        }
    }
    std::int64_t processed = 0, failed = 0;
    std::optional<SlidingWindowAsrError> lastError;
    std::vector<std::int64_t> tokens;
    Transcripts transcripts;
    std::shared_ptr<AsrManager> asr;
    bool boosted = false;
    {
        std::lock_guard lock(mutex_);
        boosted = vocabularyBoosting_ != nullptr;
        processed = processedChunks_;
        failed = failedWindowCount_;
        lastError = lastWindowError_;
        tokens = accumulatedTokens_;
        transcripts = transcripts_;
        asr = asrManager_;
    }
    // processedChunks_ counts only successful windows, so zero together with a stored error means
    // every window attempted failed.
    if (processed == 0 && lastError) {
        logger_.error("All " + std::to_string(failed) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastError;
    }
    if (failed > 0)
        logger_.warning(std::to_string(failed) +
                        " window(s) failed during streaming; transcript may be missing segments");
    // Under boosting the transcripts hold the rescored windows; the tokens know nothing of them.
    const std::string transcript = !boosted && !tokens.empty() && asr
                                       ? asr->convertTokensToText(tokens)
                                       : joinedNonEmpty(transcripts.confirmedText, transcripts.volatileText);
    logger_.info("Final transcription: " + std::to_string(platform::Unicode::characterCount(transcript)) +
                 " characters");
    return transcript;
}

void SlidingWindowAsrManager::reset() {
    {
        std::lock_guard lock(mutex_);
        transcripts_ = {};
        processedChunks_ = 0;
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        sampleBuffer_.clear();
        // Releases the buffer's memory, not just its contents.
        sampleBuffer_.shrink_to_fit();
        bufferStartIndex_ = 0;
        nextWindowCenterStart_ = 0;
    }
    // This call takes the lock itself, so it sits between the two locked sections.
    freshDecoderState();
    AudioSource source;
    {
        std::lock_guard lock(mutex_);
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        lastWindowRenderedLastWord_.reset();
        source = audioSource_;
    }
    logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + caseName(source));
}

void SlidingWindowAsrManager::cancel() {
    // The queue closes first, so no buffer arrives after the cancel. started_ stays true, so
    // startStreaming still refuses.
    input_.second.finish();
    std::optional<platform::Task<void>> task;
    std::optional<UpdateStream::Continuation> consumer;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
        consumer = updateContinuation_;
    }
    // Cancelling makes the loop and windowStep return at their cancellation checks without
    // flushing.
    if (task) task->cancel();
    if (consumer) consumer->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> asr;
    {
        std::lock_guard lock(mutex_);
        asr = asrManager_;
    }
    if (asr) {
        asr->cleanup();
        std::lock_guard lock(mutex_);
        // A recogniser installed while cleanup ran is kept.
        if (asrManager_ == asr) asrManager_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return transcripts_.volatileText;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return transcripts_.confirmedText;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

std::optional<SlidingWindowAsrError> SlidingWindowAsrManager::lastWindowError() const {
    std::lock_guard lock(mutex_);
    return lastWindowError_;
}

std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokens() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokens_;
}

std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokenTimestamps() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestamps_;
}

std::size_t SlidingWindowAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return sampleBuffer_.size();
}

void SlidingWindowAsrManager::takeBack(Transcripts& transcripts, const std::string& removed,
                                       const std::optional<std::string>& previousLastWord) {
    // Tries the volatile text, then the confirmed text, and stops at the first match. An exact
    // canonical match clears that text. A " candidate" suffix removes the candidate plus its
    // space, so "the quick brown" minus "brown" becomes "the quick".
    const auto applies = [&](const std::string& candidate) {
        for (std::string* text : {&transcripts.volatileText, &transcripts.confirmedText}) {
            if (platform::Unicode::canonicallyEqual(*text, candidate)) {
                text->clear();
                return true;
            }
            if (endsWith(*text, " " + candidate)) {
                dropLastCharacters(*text, platform::Unicode::characterCount(candidate) + 1);
                return true;
            }
        }
        return false;
    };
    if (applies(removed)) return;
    // The previous last word is tried only when the removed text matched nowhere, covering a seam
    // word that rescoring had replaced.
    if (previousLastWord) applies(*previousLastWord);
}

void SlidingWindowAsrManager::fold(Transcripts& transcripts, const std::string& text, bool confirmed) {
    // A confirmed window moves the current volatile text into the confirmed text and becomes the
    // new volatile text. Confirmed "a", volatile "b", folding "c" gives confirmed "a b", volatile
    // "c"; unconfirmed, it gives volatile "b c".
    if (confirmed) {
        if (!transcripts.volatileText.empty())
            transcripts.confirmedText = joinedNonEmpty(transcripts.confirmedText, transcripts.volatileText);
        transcripts.volatileText = text;
    } else {
        transcripts.volatileText = joinedNonEmpty(transcripts.volatileText, text);
    }
}

std::optional<std::string> SlidingWindowAsrManager::lastShownWord(
    const std::string& windowText, const std::string& finalText,
    const std::vector<VocabularyRescorer::RescoringResult>& appliedReplacements) {
    const auto last = lastPiece(windowText);
    if (!last) return std::nullopt;
    const std::string word = normalisedWord(*last);
    // Replacements are searched newest first, and the first whose original word matches decides. A
    // non-empty replacement wins; otherwise the search stops and the final text's last piece is
    // used.
    for (auto it = appliedReplacements.rbegin(); it != appliedReplacements.rend(); ++it) {
        if (normalisedWord(it->originalWord) != word) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return it->replacementWord;
        break;
    }
    return lastPiece(finalText);
}

SlidingWindowAsrManager::BoostedWindow SlidingWindowAsrManager::boostedWindow(
    const std::string& windowText, const std::optional<VocabularyRescorer::RescoreOutput>& output) {
    // Once an output exists, detectedTerms is an empty list rather than absent, unlike the
    // unboosted window in windowStep.
    BoostedWindow boosted{windowText, std::vector<std::string>{}, std::nullopt, {}};
    if (!output) return boosted;
    boosted.text = output->text();
    boosted.detectedTerms = output->detectedTerms;
    std::vector<std::string> applied;
    for (const auto& replacement : output->replacements()) {
        if (!replacement.shouldReplace) continue;
        boosted.appliedReplacements.push_back(replacement);
        // A replacement without a word is still recorded for lastShownWord but names no applied
        // term.
        if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
    }
    // appliedTerms stays absent when no applied replacement names a word.
    if (!applied.empty()) boosted.appliedTerms = std::move(applied);
    return boosted;
}

}  // namespace sonaric
