// The blank-span rescue: speech spans that decoded to blanks are decoded once more from fresh state,
// and what that finds is spliced into the transcript at the span's time.

#include <algorithm>
#include <cmath>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecodeSupport.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonaric {

namespace {

constexpr std::int64_t window = 1280;         // 80 ms, one encoder frame
constexpr std::size_t preRollCap = 3840;      // three windows
constexpr std::size_t spanAudioCap = 240000;  // 15 s; more overflows
// Two consecutive silent windows (160 ms) close an open span.
constexpr std::int64_t closingSilentWindows = 2;
// A span with fewer speech windows than this is dropped without a re-decode.
constexpr std::int64_t examinedSpeechWindows = 2;

}  // namespace

// A token counts as lexical only when it holds at least one alphanumeric scalar; punctuation or
// spacing alone does not.
bool StreamingNemotronMultilingualAsrManager::containsAlphanumeric(std::string_view text) {
    return platform::containsScalar(text, platform::CharacterSet::alphanumerics());
}

void StreamingNemotronMultilingualAsrManager::resetBlankRescueState() {
    std::lock_guard lock(mutex_);
    resetBlankRescueStateLocked();
}

// Copies the span bookkeeping under the lock, giving buffer sizes rather than the samples
// themselves.
StreamingNemotronMultilingualAsrManager::RescueState StreamingNemotronMultilingualAsrManager::rescueState() const {
    std::lock_guard lock(mutex_);
    return {rescueFrameCursor_,        rescueSpanOpen_,          rescueSpanStartFrame_,  rescueSpanLastSpeechFrame_,
            rescueSpanSpeechWindows_,  rescueSpanPreRollFrames_, rescueSilentWindowRun_, rescueSpanAudio_.size(),
            rescuePreRollTail_.size(), rescueSpanOverflowed_,    inBlankRescue_};
}

// `firstWindow` is the frame index of the first window in `samples`. Only whole 1280-sample
// windows are examined, so with 3000 samples two windows are read and the last 440 samples are
// ignored.
void StreamingNemotronMultilingualAsrManager::trackBlankRescueSpan(std::span<const float> samples,
                                                                   std::int64_t firstWindow) {
    const auto threshold = MultilingualEnvironment::blankRescue().rmsThreshold;
    const auto windows = static_cast<std::int64_t>(samples.size()) / window;
    for (std::int64_t w = 0; w < windows; ++w) {
        const auto windowSamples =
            samples.subspan(static_cast<std::size_t>(w * window), static_cast<std::size_t>(window));
        // Written as a negated `<` so that an RMS that is not a number counts as speech.
        const bool speech = !(MultilingualDecodeSupport::rootMeanSquare(windowSamples) < threshold);
        const std::int64_t frame = firstWindow + w;
        bool close = false;
        {
            std::lock_guard lock(mutex_);
            if (rescueSpanOpen_) {
                if (speech) {
                    rescueSilentWindowRun_ = 0;
                    rescueSpanLastSpeechFrame_ = frame;
                    ++rescueSpanSpeechWindows_;
                } else {
                    ++rescueSilentWindowRun_;
                }
            } else if (speech) {
                // A new span begins with the pre-roll tail, and its pre-roll frame count is the
                // tail's whole windows: a full 3840-sample tail gives 3 frames.
                rescueSpanOpen_ = true;
                rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = frame;
                rescueSpanSpeechWindows_ = 1;
                rescueSilentWindowRun_ = 0;
                rescueSpanAudio_ = rescuePreRollTail_;
                rescueSpanPreRollFrames_ = static_cast<std::int64_t>(rescueSpanAudio_.size()) / window;
                rescueSpanOverflowed_ = false;
            } else {
                // Silent windows outside a span feed the pre-roll tail, which keeps only its
                // newest 3840 samples.
                rescuePreRollTail_.insert(rescuePreRollTail_.end(), windowSamples.begin(), windowSamples.end());
                if (rescuePreRollTail_.size() > preRollCap) {
                    rescuePreRollTail_.erase(rescuePreRollTail_.begin(),
                                             rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(preRollCap));
                }
            }
            // Every window of an open span is kept, silent ones included, and so is the window
            // that opened it, after the pre-roll.
            if (rescueSpanOpen_ && !rescueSpanOverflowed_) {
                rescueSpanAudio_.insert(rescueSpanAudio_.end(), windowSamples.begin(), windowSamples.end());
                if (rescueSpanAudio_.size() > spanAudioCap) {
                    // Past 240,000 samples the audio is freed but the span stays open until it
                    // closes; closeBlankRescueSpan then skips the re-decode.
                    rescueSpanOverflowed_ = true;
                    rescueSpanAudio_.clear();
                    rescueSpanAudio_.shrink_to_fit();
                }
            }
            // The close is decided under the lock but run after it is released, because
            // closeBlankRescueSpan takes the same lock itself and may start a whole re-decode.
            close = rescueSpanOpen_ && rescueSilentWindowRun_ >= closingSilentWindows;
        }
        if (close) closeBlankRescueSpan();
    }
}

// Takes the span's audio and markers, then resets the span and the pre-roll tail, so the next span
// starts with no pre-roll from before this one.
void StreamingNemotronMultilingualAsrManager::closeBlankRescueSpan() {
    std::int64_t start = 0, lastSpeech = 0, speechWindows = 0, preRoll = 0;
    bool overflowed = false;
    std::vector<float> audio;
    {
        std::lock_guard lock(mutex_);
        start = rescueSpanStartFrame_;
        lastSpeech = rescueSpanLastSpeechFrame_;
        speechWindows = rescueSpanSpeechWindows_;
        preRoll = rescueSpanPreRollFrames_;
        overflowed = rescueSpanOverflowed_;
        audio = std::move(rescueSpanAudio_);
        rescueSpanOpen_ = false;
        rescueSpanAudio_.clear();
        rescueSpanSpeechWindows_ = 0;
        rescueSilentWindowRun_ = 0;
        rescueSpanOverflowed_ = false;
        rescuePreRollTail_.clear();
        if (overflowed || speechWindows < examinedSpeechWindows) return;
        // The check looks from one frame before the start to five frames after the last speech:
        // start 10 and last speech 14 cover frames 9 to 19. An already decoded alphanumeric token
        // starting in that range means the span was not blank.
        const double from = static_cast<double>(start - 1) * frameSeconds;
        const double to = static_cast<double>(lastSpeech + 5) * frameSeconds;
        const bool lexical = std::any_of(
            accumulatedTokenTimings_.begin(), accumulatedTokenTimings_.end(), [&](const TokenTiming& timing) {
                return timing.startTime >= from && timing.startTime <= to && containsAlphanumeric(timing.token);
            });
        if (lexical) return;
        ++detectedBlankSpanCount_;
    }
    // Runs outside the lock. The start frame is moved back by the pre-roll frames because the
    // audio begins with the pre-roll, and the end is one frame past the last speech.
    runBlankRescue(std::move(audio), start - preRoll, lastSpeech + 1);
}

void StreamingNemotronMultilingualAsrManager::prepareFreshRescueState() {
    std::lock_guard lock(mutex_);
    freshDecodeStateLocked();
}

// Sets the live stream aside, decodes the span from fresh state, cuts out what that appended,
// splices any lexical result back in at the span's time, and then restores the stream.
void StreamingNemotronMultilingualAsrManager::runBlankRescue(std::vector<float> audio, std::int64_t startFrame,
                                                             std::int64_t endFrame) {
    // The live stream's state, set aside for the re-decode and restored exactly afterwards.
    struct Snapshot {
        Array cacheChannel, cacheTime, cacheLen;
        std::shared_ptr<coreml::MLState> encoderState;
        Array melCache, hState, cState;
        std::int32_t lastToken = 0;
        Array prefetchedMel, prefetchedEncoded, prefetchedEncoderProj, prefetchedCacheChannel, prefetchedCacheTime,
            prefetchedCacheLen;
        std::int64_t absoluteFrameBase = 0, chunkCount = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
        PartialCallback partialCallback;
    } snapshot;
    std::int64_t chunk = 0;
    std::size_t idsBefore = 0, timingsBefore = 0;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    {
        std::lock_guard lock(mutex_);
        chunk = config_.chunkSamples();
        // Nothing is done when there is no encoder, no tokenizer or a chunk size below one.
        if (!models_.encoder || chunk < 1 || !tokenizer_) return;
        tokenizer = tokenizer_;
        snapshot = {cacheChannel_,
                    cacheTime_,
                    cacheLen_,
                    encoderState_,
                    melCache_,
                    hState_,
                    cState_,
                    lastToken_,
                    prefetchedMel_,
                    prefetchedEncoded_,
                    prefetchedEncoderProj_,
                    prefetchedCacheChannel_,
                    prefetchedCacheTime_,
                    prefetchedCacheLen_,
                    absoluteFrameBase_,
                    chunkCount_,
                    processedChunks_,
                    vadConsecutiveLowChunks_,
                    partialCallback_};
        // The partial callback is cleared so that the re-decode raises no partials of its own; at
        // most one is delivered after the splice.
        partialCallback_ = nullptr;
        inBlankRescue_ = true;
        // These sizes mark where the re-decode's tokens begin in the accumulated lists.
        idsBefore = accumulatedTokenIds_.size();
        timingsBefore = accumulatedTokenTimings_.size();
    }
    // Puts back every field taken into the snapshot. It runs on both the failing and the
    // succeeding path.
    const auto restore = [&] {
        std::lock_guard lock(mutex_);
        cacheChannel_ = snapshot.cacheChannel;
        cacheTime_ = snapshot.cacheTime;
        cacheLen_ = snapshot.cacheLen;
        encoderState_ = snapshot.encoderState;
        melCache_ = snapshot.melCache;
        hState_ = snapshot.hState;
        cState_ = snapshot.cState;
        lastToken_ = snapshot.lastToken;
        prefetchedMel_ = snapshot.prefetchedMel;
        prefetchedEncoded_ = snapshot.prefetchedEncoded;
        prefetchedEncoderProj_ = snapshot.prefetchedEncoderProj;
        prefetchedCacheChannel_ = snapshot.prefetchedCacheChannel;
        prefetchedCacheTime_ = snapshot.prefetchedCacheTime;
        prefetchedCacheLen_ = snapshot.prefetchedCacheLen;
        absoluteFrameBase_ = snapshot.absoluteFrameBase;
        chunkCount_ = snapshot.chunkCount;
        processedChunks_ = snapshot.processedChunks;
        vadConsecutiveLowChunks_ = snapshot.vadConsecutiveLowChunks;
        partialCallback_ = snapshot.partialCallback;
        inBlankRescue_ = false;
    };

    // The span's own length is kept for the log, before the padding below changes it.
    const auto originalSamples = audio.size();
    try {
        prepareFreshRescueState();
        seedForcedPrefix();
        {
            std::lock_guard lock(mutex_);
            // Frame times of the re-decode start at the span, and a start pulled below zero by the
            // pre-roll is clamped to 0.
            absoluteFrameBase_ = std::max<std::int64_t>(startFrame, 0);
        }
        const auto length = static_cast<std::int64_t>(audio.size());
        // The audio is padded with zeros up to a whole number of chunks, and one more all-zero
        // chunk follows. With 5000 samples and 2560-sample chunks it becomes 5120 and then 7680,
        // which is three chunks.
        const std::int64_t rounded = (length + chunk - 1) / chunk * chunk;
        audio.resize(static_cast<std::size_t>(rounded + chunk), 0.0f);
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(audio.size()); at += chunk) {
            processChunk(
                std::span<const float>(audio).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(chunk)));
        }
    } catch (...) {
        // Cut back what the failed re-decode appended: left at the end of the transcript, it would stand
        // out of order with the span's old times.
        {
            std::lock_guard lock(mutex_);
            // The `min` only ever shortens: a list already below its old size is left as it is,
            // not padded.
            accumulatedTokenIds_.resize(std::min(accumulatedTokenIds_.size(), idsBefore));
            accumulatedTokenTimings_.resize(std::min(accumulatedTokenTimings_.size(), timingsBefore));
        }
        restore();
        throw;
    }

    std::vector<std::int64_t> newIds;
    std::vector<TokenTiming> newTimings;
    std::string partialText;
    bool lexical = false;
    {
        std::lock_guard lock(mutex_);
        const double end = static_cast<double>(endFrame) * frameSeconds;
        // Language-tag ids are left out of the recovered ids, but every recovered timing is kept.
        for (auto id = accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(idsBefore);
             id != accumulatedTokenIds_.end(); ++id) {
            if (!config_.langTagTokenIds.contains(*id)) newIds.push_back(*id);
        }
        for (auto timing = accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingsBefore);
             timing != accumulatedTokenTimings_.end(); ++timing) {
            TokenTiming moved = *timing;
            // A timing that starts after the span's end, such as one from the padding, is moved to
            // that end and given one frame of length.
            if (moved.startTime > end) {
                moved.startTime = end;
                moved.endTime = end + frameSeconds;
            }
            newTimings.push_back(std::move(moved));
        }
        // The re-decode's entries are removed here whether or not anything is recovered; only a
        // lexical result is inserted again.
        accumulatedTokenIds_.resize(idsBefore);
        accumulatedTokenTimings_.resize(timingsBefore);
        // An id whose raw token cannot be found counts as having no alphanumeric content.
        lexical = std::any_of(newIds.begin(), newIds.end(), [&](std::int64_t id) {
            return containsAlphanumeric(tokenizer->rawToken(id).value_or(""));
        });
        const std::string seconds = platform::NumberText::fixed(static_cast<double>(originalSamples) / 16000.0, 2);
        if (!lexical) {
            logger_.info("Blank-span rescue found no lexical content in a " + seconds + "s span at frame " +
                         std::to_string(startFrame));
        } else {
            // The insertion point is the first recovered timing, or the span's start time when
            // nothing has a timing.
            const double anchor = newTimings.empty()
                                      ? static_cast<double>(std::max<std::int64_t>(startFrame, 0)) * frameSeconds
                                      : newTimings.front().startTime;
            std::size_t timingAt = 0;
            // Finds the first existing timing that starts strictly after the anchor, so timings at
            // the same time stay before the inserted ones.
            while (timingAt < accumulatedTokenTimings_.size() &&
                   !(accumulatedTokenTimings_[timingAt].startTime > anchor)) {
                ++timingAt;
            }
            // Before the (timingAt + 1)-th id that is not a language tag, the tags in front of it staying
            // before the insertion.
            std::size_t idAt = accumulatedTokenIds_.size();
            // When there are too few non-tag ids to reach that count, `idAt` stays at the end and
            // the ids are appended.
            std::size_t counted = 0;
            for (std::size_t i = 0; i < accumulatedTokenIds_.size(); ++i) {
                if (config_.langTagTokenIds.contains(accumulatedTokenIds_[i])) continue;
                if (counted++ == timingAt) {
                    idAt = i;
                    break;
                }
            }
            accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(idAt),
                                        newIds.begin(), newIds.end());
            accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingAt),
                                            newTimings.begin(), newTimings.end());
            ++blankRescueCount_;
            logger_.info("Blank-span rescue recovered " + std::to_string(newIds.size()) + " token(s) from a " +
                         seconds + "s span at frame " + std::to_string(startFrame));
            // The text is decoded under the lock from the spliced ids, but it is delivered only
            // after the restore, outside the lock.
            if (snapshot.partialCallback) partialText = tokenizer->decode(accumulatedTokenIds_).text;
        }
    }
    restore();
    // The callback comes from the snapshot because the live field was cleared for the re-decode.
    if (lexical && snapshot.partialCallback) deliverPartial(snapshot.partialCallback, partialText);
}

}  // namespace sonaric
