/*
 * Turns appended 16 kHz samples into a live transcript. Samples gather in samples_, whose first
 * element sits at global index samplesGlobalStart_; each pass asks windower_ for windows against
 * the global end, copies a window under mutex_, runs the log-mel extractor and encoder without it,
 * and decodes only frames past windower_.decodedFrames. Emitted tokens become timings and text or,
 * while boosting is configured, wait in vocabTimings_ beside a copy of the audio until
 * flushVocabularyBoosting rescores them in segments. stepMutex_ keeps passes, finish, reset and
 * boosting changes from overlapping.
 */
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrUtils.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedFeatureProviders.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedMelExtractor.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedTokenTimings.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"

namespace sonaric {

namespace fs = std::filesystem;

// The bases are built before windower_, so the config_ it reads is already set.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : UnifiedRecogniserBase(UnifiedModelMode::streaming, "UnifiedStreaming", std::move(configuration), config,
                            encoderPrecision),
      windower_{config_} {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

// ---- Loading ----

void StreamingUnifiedAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt, {});
}

// ---- Audio in ----

void StreamingUnifiedAsrManager::appendAudio(const platform::AudioPCMBuffer& buffer) {
    // Converted outside the lock: conversion is the long part, and the buffer only grows at the end.
    appendSamples(StreamingAsrUtils::convertedSamples(buffer, audioConverter_));
}

void StreamingUnifiedAsrManager::appendSamples(std::span<const float> samples) {
    // Non-finite input is refused before the lock is taken, so a bad buffer adds nothing to either
    // buffer.
    refuseNonFiniteSamples(samples, "Audio buffer");
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    // While boosting is configured, every sample is copied again into vocabAudio_, whose first
    // element sits at vocabAudioGlobalStart_.
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
}

// ---- Processing ----

void StreamingUnifiedAsrManager::requireModels(bool tokenizer) const {
    std::lock_guard lock(mutex_);
    // The tokenizer is optional for a processing pass, which then only gathers token ids; finish
    // requires it.
    if (!models_.swiftMel || !models_.encoder || !models_.decoder || !models_.jointDecision ||
        (tokenizer && !models_.tokenizer))
        throw ASRError::notInitialized();
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    // stepMutex_ is taken first and mutex_ only inside it, the same order as in every other method
    // that takes both.
    std::lock_guard step(stepMutex_);
    requireModels(false);
    runWindows(false);
}

std::string StreamingUnifiedAsrManager::finish() {
    std::lock_guard step(stepMutex_);
    requireModels(true);
    runWindows(true);
    std::lock_guard lock(mutex_);
    return transcriptTextLocked();
}

void StreamingUnifiedAsrManager::runWindows(bool isFinal) {
    for (;;) {
        // Between windows, so that a cancelled caller never leaves the windower past an unrun window.
        platform::Task<>::checkCancellation();
        std::optional<StreamingWindow> window;
        {
            std::lock_guard lock(mutex_);
            // The windower sees only the global end position: a start of 32000 with 48000 buffered
            // samples gives 80000.
            window = windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal);
        }
        if (!window) break;
        processWindow(*window);
        std::lock_guard lock(mutex_);
        // Trimmed after every window, so a long pass never lets the buffer grow past what later
        // windows need.
        trimBufferLocked();
    }
    // Runs even when no window was cut, so a final pass can still flush boosted tokens left from
    // earlier passes.
    flushVocabularyBoosting(isFinal);
}

void StreamingUnifiedAsrManager::processWindow(const StreamingWindow& window) {
    std::shared_ptr<const UnifiedMelExtractor> mel;
    std::shared_ptr<coreml::MLModel> encoder;
    std::vector<float> audio;
    {
        std::lock_guard lock(mutex_);
        mel = models_.swiftMel;
        encoder = models_.encoder;
        if (!mel || !encoder) throw ASRError::notInitialized();
        // Global sample positions become buffer indices: with samplesGlobalStart_ 32000, a window
        // from 48000 starts at index 16000.
        const std::int64_t localStart = window.startSample - samplesGlobalStart_;
        const std::int64_t localEnd = window.endSample - samplesGlobalStart_;
        if (localStart < 0 || static_cast<std::int64_t>(samples_.size()) < localEnd)
            throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
        // The model input is always mel->windowSamples long: a shorter window is zero-padded, a
        // longer one is cut to that size.
        audio.assign(static_cast<std::size_t>(mel->windowSamples), 0.0f);
        const std::int64_t count = std::min(localEnd - localStart, mel->windowSamples);
        std::copy_n(samples_.begin() + localStart, count, audio.begin());
    }

    // The wait: appends carry on meanwhile, so everything below reads the fields afresh.
    const auto features = mel->extract(audio, window.endSample - window.startSample);
    const auto input = std::make_shared<const UnifiedEncoderFeatureProvider>(
        coreml::MLFeatureValue(features.mel), coreml::MLFeatureValue(features.melLength));
    const auto output = compatPrediction(*encoder, input, nullptr);
    const auto encoded = output->multiArray("encoder");
    const auto encodedLength = output->multiArray("encoder_length");
    if (!encoded || !encodedLength || encodedLength->count() < 1)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    UnifiedRnntDecoder::checkEncoderOutput(*encoded);
    // For example an encoder length of 30, a time dimension of 32 and 8 right-context frames leave
    // 22 usable window-local frames.
    const std::int64_t usable =
        std::min(encoded->shape()[2], encodedLength->get(0).int64Value()) - window.rightContextFrames;

    std::shared_ptr<UnifiedRnntDecoder> decoder;
    std::int64_t first = 0;
    {
        std::lock_guard lock(mutex_);
        // With decodedFrames 100 and a window starting at frame 80, first is 20: frames 0 to 19 of
        // this window were decoded before.
        first = windower_.decodedFrames - window.startFrame;
        if (first < 0 && usable > 0) {
            // Earlier windows failed (or reported short lengths) until the decoded frames fell behind
            // this window's start; without decoding from here nothing would ever be decoded again.
            logger_.warning("Frames " + std::to_string(windower_.decodedFrames) + " to " +
                            std::to_string(window.startFrame - 1) +
                            " were never decoded; decoding on from the window starting at frame " +
                            std::to_string(window.startFrame));
        }
        first = std::max<std::int64_t>(first, 0);
        // Nothing new to decode: the window still counts as processed.
        if (usable <= first) {
            ++processedChunks_;
            return;
        }
        // Advanced before decoding, so frames whose decode throws still count as decoded and are
        // not retried.
        windower_.decodedFrames = window.startFrame + usable;
        decoder = models_.rnntDecoder;
        if (!decoder) {
            ++processedChunks_;
            return;
        }
    }
    // Decodes window-local frames first up to usable; startFrame makes the emitted frame numbers
    // global.
    const auto emissions = decoder->decode(*encoded, first, usable, window.startFrame);

    TranscriptCallback callback;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // Ids are kept even when the tokenizer is missing or has no piece for them.
        for (const auto& emission : emissions) accumulatedTokenIds_.push_back(emission.token);
        if (models_.tokenizer && !models_.tokenizer->idToToken().empty()) {
            // With 1280 samples per frame at 16000 Hz this is 0.08 s, so a token at frame 25 spans
            // 2.00 to 2.08 s from the stream's start.
            const double frameSeconds =
                static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
            for (const auto& emission : emissions) {
                const auto found = models_.tokenizer->idToToken().find(emission.token);
                // Ids without a piece get neither timing nor text.
                if (found == models_.tokenizer->idToToken().end()) continue;
                const double start = static_cast<double>(emission.frame) * frameSeconds;
                const TokenTiming timing{StringUtils::replacingWordMarkers(found->second), emission.token, start,
                                         start + frameSeconds, emission.prob};
                // Every timing also goes to pendingTokenTimings_, so the consume methods hand out
                // decoder timings whether or not boosting is on.
                UnifiedTokenTimings::append(pendingTokenTimings_, timing);
                // Under boosting the text waits for its rescoring pass instead of going final.
                if (vocabularyBoosting_)
                    UnifiedTokenTimings::append(vocabTimings_, timing);
                else
                    transcriptCache_ += timing.token;
            }
        }
        ++processedChunks_;
        // A window that emitted nothing raises no callback.
        if (!emissions.empty() && partialCallback_) {
            callback = partialCallback_;
            text = transcriptTextLocked();
        }
    }
    // Outside the field lock: the callback may call back into the recogniser.
    if (callback) callback(text);
}

void StreamingUnifiedAsrManager::trimBufferLocked() {
    // No later window starts before this sample.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    // With consumedSamples 200000 and 120000 window samples, keepFrom is 80000; a buffer starting
    // at 50000 drops 30000 samples.
    if (samplesGlobalStart_ >= keepFrom) return;
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    // If the buffer holds fewer samples than that, nothing is dropped and the start stays put,
    // keeping buffer indices consistent.
    if (static_cast<std::int64_t>(samples_.size()) < drop) return;
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samplesGlobalStart_ = keepFrom;
}

// ---- Text and timings ----

std::string StreamingUnifiedAsrManager::transcriptTextLocked() const {
    std::string text;
    // Under boosting the text is the rescored part plus the tokens still waiting for rescoring, as
    // decoded.
    if (vocabularyBoosting_) {
        text = rescoredTranscript_;
        for (const auto& timing : vocabTimings_) text += timing.token;
    } else {
        text = transcriptCache_;
    }
    // Space separators and tabs only: a line break at either end is part of the text.
    return std::string(platform::trimming(text, platform::CharacterSet::whitespaces()));
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return transcriptTextLocked();
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    // Hands the pending timings over and leaves the vector empty in one step under the lock.
    return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    std::lock_guard lock(mutex_);
    // Built from every decoded timing; the rescoring pass never changes them.
    auto words = buildWordTimings(pendingTokenTimings_);
    pendingTokenTimings_.clear();
    return words;
}

// ---- Vocabulary boosting ----

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             std::optional<VocabularyRescorer::Config> config) {
    // Built before anything changes: a failure leaves the recogniser as it was.
    auto session = makeBoostingSession(vocabulary, ctcModels, std::move(config));
    {
        // Between passes, never inside one: a pass that waits for its rescoring finishes first.
        std::lock_guard step(stepMutex_);
        std::lock_guard lock(mutex_);
        // Boosted audio starts at the current global end and the text so far moves into
        // rescoredTranscript_ unrescored; vocabTimings_ is not cleared, so tokens pending from an
        // earlier session lie before the new audio and their segment goes in unrescored.
        vocabularyBoosting_ = std::move(session);
        vocabAudio_.clear();
        vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        rescoredTranscript_ += transcriptCache_;
        transcriptCache_.clear();
    }
    logBoostingConfigured(vocabulary);
}

std::size_t StreamingUnifiedAsrManager::rescoreCutIndex(const std::vector<TokenTiming>& timings, bool isFinal) {
    if (isFinal) return timings.size();
    // Searches from the end for a piece beginning with a space: for " the", " ca", "t", " sa", "t"
    // the cut is 3, leaving " sa", "t" pending; a match only at index 0 yields 0, so nothing is
    // cut.
    for (std::size_t i = timings.size(); i-- > 0;)
        if (timings[i].token.starts_with(' ')) return i;
    return 0;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentRelativeTimings(std::span<const TokenTiming> timings,
                                                                            double segmentStart) {
    std::vector<TokenTiming> relative;
    relative.reserve(timings.size());
    for (const auto& timing : timings) {
        // With segmentStart 10.0 a token at 10.40 to 10.48 becomes 0.40 to 0.48; one starting at
        // 9.9 is left out.
        if (timing.startTime < segmentStart) continue;
        TokenTiming shifted = timing;
        shifted.startTime = timing.startTime - segmentStart;
        shifted.endTime = std::max(timing.endTime - segmentStart, 0.0);
        relative.push_back(std::move(shifted));
    }
    return relative;
}

void StreamingUnifiedAsrManager::dropVocabAudioLocked(std::int64_t count) {
    // Clamped, so a negative count drops nothing and a large one empties the buffer; the start
    // advances only by what was dropped.
    const auto drop = std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + drop);
    vocabAudioGlobalStart_ += drop;
}

void StreamingUnifiedAsrManager::flushVocabularyBoosting(bool isFinal) {
    const double rate = static_cast<double>(config_.sampleRate);
    std::shared_ptr<const VocabularyBoostingSession> session;
    std::size_t cut = 0;
    std::string segmentText;
    std::vector<TokenTiming> relative;
    std::vector<float> audio;
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        session = vocabularyBoosting_;
        if (!session) return;
        if (vocabTimings_.empty()) {
            // Nothing waits for rescoring: keep no more than one encoder window of audio.
            const auto excess = static_cast<std::int64_t>(vocabAudio_.size()) - config_.windowSamples();
            if (excess > 0) dropVocabAudioLocked(excess);
            return;
        }
        // At 16 kHz a segment waits for 240000 boosted samples unless the stream is ending.
        if (!isFinal && static_cast<double>(vocabAudio_.size()) <
                            static_cast<double>(static_cast<std::int64_t>(rate * vocabSegmentSeconds)))
            return;
        cut = rescoreCutIndex(vocabTimings_, isFinal);
        // No finished word yet: everything waits for a later pass.
        if (cut == 0) return;
        const std::span<const TokenTiming> segment(vocabTimings_.data(), cut);
        for (const auto& timing : segment) segmentText += timing.token;
        relative = segmentRelativeTimings(segment, static_cast<double>(vocabAudioGlobalStart_) / rate);
        // Some segment token began before the boosted audio, so its times cannot be made relative;
        // the segment text goes in as decoded.
        dropped = relative.size() != segment.size();
        // Copied under the lock because appends keep growing vocabAudio_ during the rescoring
        // wait.
        if (!dropped) audio = vocabAudio_;
    }

    std::string newText = segmentText;
    if (!dropped) {
        // The wait: appends carry on into the boosted audio meanwhile.
        if (auto output = session->rescore(segmentText, relative, audio)) {
            newText = output->text();
            // A rescored segment that lost its leading space gets it back, so it does not run into
            // the text before it.
            if (segmentText.starts_with(' ') && !newText.starts_with(' ')) newText.insert(newText.begin(), ' ');
        }
    }

    TranscriptCallback callback;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        rescoredTranscript_ += newText;
        vocabTimings_.erase(vocabTimings_.begin(),
                            vocabTimings_.begin() + static_cast<std::ptrdiff_t>(std::min(cut, vocabTimings_.size())));
        if (vocabTimings_.empty()) {
            // With nothing left pending, all boosted audio is dropped.
            dropVocabAudioLocked(static_cast<std::int64_t>(vocabAudio_.size()));
        } else {
            // For example a first pending token at 20.5 s keeps audio from 19.5 s, sample 312000
            // at 16 kHz; a buffer starting at 240000 drops 72000.
            const double keepSeconds = (vocabTimings_.front().startTime - vocabPreRollSeconds) * rate;
            // Token times come from frame indices: finite, and far inside 64 bits.
            const auto keepFrom = static_cast<std::int64_t>(std::clamp(keepSeconds, -9.0e18, 9.0e18));
            if (vocabAudioGlobalStart_ < keepFrom) dropVocabAudioLocked(keepFrom - vocabAudioGlobalStart_);
        }
        // The callback fires only when rescoring changed the segment text.
        if (newText != segmentText && partialCallback_) {
            callback = partialCallback_;
            text = transcriptTextLocked();
        }
    }
    if (callback) callback(text);
}

std::shared_ptr<const VocabularyBoostingSession> StreamingUnifiedAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

std::string StreamingUnifiedAsrManager::rescoredTranscript() const {
    std::lock_guard lock(mutex_);
    return rescoredTranscript_;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::vocabTimings() const {
    std::lock_guard lock(mutex_);
    return vocabTimings_;
}

std::size_t StreamingUnifiedAsrManager::vocabAudioSampleCount() const {
    std::lock_guard lock(mutex_);
    return vocabAudio_.size();
}

std::int64_t StreamingUnifiedAsrManager::vocabAudioGlobalStart() const {
    std::lock_guard lock(mutex_);
    return vocabAudioGlobalStart_;
}

// ---- Lifecycle ----

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard step(stepMutex_);
    std::lock_guard lock(mutex_);
    // Both locks are held so no pass or reader sees a half-cleared state; the boosting session and
    // the partial callback are kept.
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.reset();
    accumulatedTokenIds_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    // Releases the boosted audio's capacity, not only its contents.
    vocabAudio_.shrink_to_fit();
    processedChunks_ = 0;
    vocabAudioGlobalStart_ = 0;
    // The decoder's state is renewed so the next stream does not continue from this one's.
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    releaseAfter([this] { reset(); }, "StreamingUnifiedAsrManager resources cleaned up");
}

// ---- Accessors ----

std::vector<std::int64_t> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

std::int64_t StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingUnifiedAsrManager::decodedFrames() const {
    std::lock_guard lock(mutex_);
    // The decoded-frame count is kept by the windower, not by this class.
    return windower_.decodedFrames;
}

std::int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
    std::lock_guard lock(mutex_);
    return samplesGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

}  // namespace sonaric
