// The streaming operations of the multilingual recogniser: audio intake, the chunk loop, finish,
// reset and clean-up, the language settings and the terminal punctuation of the final text.

#include <algorithm>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

// Consumed samples are dropped only after this many chunks: each consumed sample is moved at most
// once per sixteen chunks.
constexpr std::int64_t compactionChunks = 16;
// The rescue tracker's window: one encoder frame.
constexpr std::int64_t rescueWindow = 1280;

}  // namespace

// Callers must already hold mutex_. Decoding is ready when there is an encoder, a mel extractor,
// and a step model. The step model can be any one of the three fused decoder-joint models, or the
// separate decoder and joint pair together.
bool StreamingNemotronMultilingualAsrManager::decodeReadyLocked() const {
    const bool stepModel = models_.decoderJoint || models_.decoderJointNoEncProj || models_.decoderJointArgmax ||
                           (models_.decoder && models_.joint);
    return stepModel && melExtractor_ && models_.encoder;
}

std::optional<std::filesystem::path> StreamingNemotronMultilingualAsrManager::modelDirectory() const {
    std::lock_guard lock(mutex_);
    return modelDirectory_;
}

StreamingNemotronMultilingualAsrManager::Models StreamingNemotronMultilingualAsrManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

// Returns the whole buffer length and the consumed offset. The samples still pending are size
// minus offset.
StreamingNemotronMultilingualAsrManager::BufferState StreamingNemotronMultilingualAsrManager::bufferState() const {
    std::lock_guard lock(mutex_);
    return {audioBuffer_.size(), audioBufferOffset_};
}

// Holding stepMutex_ keeps the language from changing while a chunk is being decoded. Seeding the
// forced prefix runs after mutex_ is released.
void StreamingNemotronMultilingualAsrManager::setLanguage(std::optional<std::string> language) {
    std::lock_guard step(stepMutex_);
    bool seed = false;
    {
        std::lock_guard lock(mutex_);
        // promptId gives a 64-bit value, which is saturated to the int32 range. For example,
        // 3,000,000,000 is stored as 2,147,483,647.
        currentPromptId_ = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(config_.promptId(language), std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
        currentLanguageCode_ = language;
        logger_.info("Prompt id set to " + std::to_string(currentPromptId_) + " for language " +
                     language.value_or("auto"));
        seed = useForcedPrefix_;
    }
    if (!seed) return;
    // A seeding failure is logged and swallowed, so the prompt id and language stored above stay
    // in effect.
    try {
        seedForcedPrefix();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + platform::localizedDescription(std::current_exception()));
    }
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        useForcedPrefix_ = enabled;
    }
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    // Disabling only clears the flag. Seeding runs only when the prefix is turned on.
    if (!enabled) return;
    try {
        seedForcedPrefix();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + platform::localizedDescription(std::current_exception()));
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return useForcedPrefix_;
}

// The resampled audio is only buffered here. It is not decoded until process or finish runs, and
// there is no readiness check.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::AudioPCMBuffer& buffer) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    refuseNonFiniteSamples(samples, "Audio buffer");
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return process(samples);
}

// Runs the chunk at the buffer's offset (with the following whole chunk as the prefetch hint when
// asked) and consumes it; a failing step leaves it pending.
void StreamingNemotronMultilingualAsrManager::decodePendingChunk(bool withNextChunk) {
    // Callers make sure at least chunkSamples samples are pending; finish pads the tail to reach
    // that. The prefetch hint is filled only when two whole chunks are pending. For example, with
    // chunkSamples 1000 and 1500 pending, next stays empty.
    std::vector<float> chunk, next;
    std::int64_t chunkSamples = 0;
    {
        std::lock_guard lock(mutex_);
        chunkSamples = config_.chunkSamples();
        const auto begin = audioBuffer_.begin() + audioBufferOffset_;
        chunk.assign(begin, begin + chunkSamples);
        const auto pending = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
        if (withNextChunk && pending >= 2 * chunkSamples) next.assign(begin + chunkSamples, begin + 2 * chunkSamples);
    }
    // The blank-span rescue follows every chunk the stream decodes, never those of its own re-decode.
    const auto rescue = MultilingualEnvironment::blankRescue();
    bool tracking = false;
    std::int64_t firstWindow = 0;
    {
        std::lock_guard lock(mutex_);
        // Tracking is skipped while a rescue re-decode is running. firstWindow is the cursor as it
        // was before this chunk.
        tracking = rescue.enabled && rescue.rmsThreshold > 0 && !inBlankRescue_;
        firstWindow = rescueFrameCursor_;
    }
    if (next.empty()) {
        processChunk(chunk);
    } else {
        processChunk(chunk, std::span<const float>(next));
    }
    if (tracking) {
        {
            std::lock_guard lock(mutex_);
            // The cursor advances by whole 1280-sample windows, and any remainder is dropped. For
            // example, a 3000-sample chunk advances it by 2.
            rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size()) / rescueWindow;
        }
        trackBlankRescueSpan(chunk, firstWindow);
    }
    std::lock_guard lock(mutex_);
    audioBufferOffset_ += chunkSamples;
    // Compaction waits until the offset passes sixteen chunks. For example, with chunkSamples
    // 1000, an offset of 17000 erases those 17000 samples and resets the offset to 0.
    if (audioBufferOffset_ > compactionChunks * chunkSamples) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
        audioBufferOffset_ = 0;
    }
}

// The stream must be ready before anything is appended; otherwise notInitialized is thrown and the
// samples are discarded. Whole chunks are then decoded until fewer than chunkSamples remain, and
// the leftover waits for the next call. The return value is always empty; the text comes from
// finish.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    refuseNonFiniteSamples(samples, "Audio buffer");
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!decodeReadyLocked()) throw ASRError::notInitialized();
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    }
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_ < config_.chunkSamples()) return "";
        }
        decodePendingChunk(true);
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!decodeReadyLocked() || !tokenizer_) throw ASRError::notInitialized();
    }
    // Every whole pending chunk first (audio appended without processing): dropping it would lose it.
    while (true) {
        {
            std::lock_guard lock(mutex_);
            const auto pending = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
            if (pending < config_.chunkSamples()) {
                // With nothing pending the loop ends without padding. A partial chunk is
                // zero-padded up to one whole chunk. For example, with offset 0, chunkSamples 1000
                // and 300 pending, the buffer grows to 1000 with 700 zeros.
                if (pending < 1) break;
                audioBuffer_.resize(static_cast<std::size_t>(audioBufferOffset_ + config_.chunkSamples()), 0.0f);
            }
        }
        decodePendingChunk(true);
        std::lock_guard lock(mutex_);
        // The loop ends once the buffer is exactly consumed, and the buffer is cleared for the
        // next utterance.
        if (static_cast<std::int64_t>(audioBuffer_.size()) == audioBufferOffset_) {
            audioBuffer_.clear();
            audioBufferOffset_ = 0;
            break;
        }
    }
    const auto rescue = MultilingualEnvironment::blankRescue();
    bool spanOpen = false;
    {
        std::lock_guard lock(mutex_);
        spanOpen = rescueSpanOpen_;
    }
    // A blank span still open at the end of the stream is closed before the text is built.
    if (rescue.enabled && rescue.rmsThreshold > 0 && spanOpen) closeBlankRescueSpan();

    std::string text;
    bool punctuate = false;
    {
        std::lock_guard lock(mutex_);
        // The first detected language sticks. A later finish keeps it until reset clears
        // firstDetectedLanguage_.
        auto decoded = tokenizer_->decode(accumulatedTokenIds_);
        if (!firstDetectedLanguage_ && decoded.detectedLanguage) firstDetectedLanguage_ = decoded.detectedLanguage;
        // These snapshots feed the last-finish accessors. The token lists are then emptied so the
        // next finish starts fresh, while processedChunks_ keeps counting.
        lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
        lastFinishDetectedLanguage_ = firstDetectedLanguage_;
        lastFinishProcessedChunks_ = processedChunks_;
        lastFinishTokenTimings_ = accumulatedTokenTimings_;
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        text = std::move(decoded.text);
        punctuate = appendTerminalPunctuation_;
        if (vocabularyBias_) vocabularyBias_->reset();
    }
    // Punctuation runs outside mutex_ and uses the language reported by lastDecodeStats.
    if (punctuate) text = applyTerminalPunctuation(text, lastDecodeStats().detectedLanguage);
    return text;
}

// stepMutex_ is held across finish and the read, so no other step can replace
// lastFinishTokenTimings_ in between.
std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::lock_guard step(stepMutex_);
    auto text = finish();
    std::lock_guard lock(mutex_);
    return {std::move(text), lastFinishTokenTimings_};
}

// Buffers, tokens, timings and counters are cleared under mutex_. A failure to reset the model
// states is logged, not thrown, and the forced prefix is reseeded afterward if it is enabled.
void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard step(stepMutex_);
    bool seed = false;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        processedChunks_ = 0;
        absoluteFrameBase_ = 0;
        firstDetectedLanguage_.reset();
        if (vocabularyBias_) vocabularyBias_->reset();
        try {
            resetStreamStateLocked();
        } catch (...) {
            logger_.error("Failed to reset states: " + platform::localizedDescription(std::current_exception()));
        }
        seed = useForcedPrefix_;
    }
    if (!seed) return;
    try {
        seedForcedPrefix();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + platform::localizedDescription(std::current_exception()));
    }
}

// After reset, the encoder, decoder, joint, tokenizer, caches and states are released. The fused
// step models stay in models_. decodeReadyLocked then fails for lack of a mel extractor and
// encoder, so process and finish throw notInitialized.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    std::lock_guard step(stepMutex_);
    reset();
    {
        std::lock_guard lock(mutex_);
        melExtractor_ = nullptr;
        prefetchMelExtractor_ = nullptr;
        models_.encoder = nullptr;
        models_.decoder = nullptr;
        models_.joint = nullptr;
        tokenizer_ = nullptr;
        cacheChannel_ = cacheTime_ = cacheLen_ = nullptr;
        melCache_ = nullptr;
        hState_ = cState_ = nullptr;
    }
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

std::string StreamingNemotronMultilingualAsrManager::applyTerminalPunctuation(
    const std::string& text, const std::optional<std::string>& language) {
    const auto trimmed = platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines());
    if (trimmed.empty()) return text;
    const auto first = platform::Unicode::prefix(trimmed, 1);
    std::string result = platform::Unicode::uppercased(first);
    result.append(trimmed.substr(first.size()));
    static constexpr std::string_view marks[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    const auto characters = platform::Unicode::characters(trimmed);
    const std::string_view last = characters.back();
    if (std::find(std::begin(marks), std::end(marks), last) == std::end(marks)) {
        const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
        result += cjk ? "\u3002" : ".";
    }
    return result;
}

}  // namespace sonaric
