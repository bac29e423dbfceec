#pragma once
// Live recogniser of the Parakeet unified family. Audio arrives in any buffers and is converted to
// 16 kHz mono; `processBufferedAudio()` cuts every encoder window the audio allows (left context,
// chunk, look-ahead; UnifiedStreamingWindower), runs the window's log-mel front end and the
// streaming encoder, and decodes greedily only the frames no earlier window decoded, less the
// window's look-ahead. `finish()` cuts the final window, which also decodes the look-ahead frames
// held back so far, and returns the transcript; the stream then takes no more windows until
// `reset()`.
//
//   StreamingUnifiedAsrManager asr(std::nullopt, UnifiedConfig::withContext(2, 2), UnifiedEncoderPrecision::int8);
//   asr.loadModels();                 // <application support>/Sonaric/Models/parakeet-unified-en-0.6b
//   asr.setPartialTranscriptCallback([](const std::string& text) { ... });
//   asr.appendAudio(buffer); asr.processBufferedAudio();
//   std::string text = asr.finish();
//   auto words = asr.consumeWordTimings();
//
// Token timings start at frame x 80 ms and last one frame; a token cuts the end of the one before
// it back to its own start (never below that token's start). Only the audio a later window can
// reach stays buffered (at most one window before the consumed end).
//
// Failures: an encoder failure leaves the decoded-frame count, so a later window that still covers
// those frames decodes them; after a decoder or joint failure the frames count as decoded and are
// not retried. A window that starts beyond frames never decoded (after enough failed windows)
// decodes from its own first frame; the frames before it are lost, with a warning.
//
// Vocabulary boosting (configureVocabularyBoosting): text decoded before it counts as final; from
// then on the decoded tokens and the audio wait until 15 s of boosted audio has gathered (or the
// stream ends), and the finished words of that stretch are rescored against the vocabulary in one
// pass, keeping the audio of the unfinished last word and 1 s before it for the next pass. A segment
// whose tokens began before the boosted audio (boosting configured again mid-stream) goes in
// unrescored. The token timings handed to callers stay the decoder's.
//
// Threads: the field lock is never held across a prediction, a load or a callback, so
// `appendAudio` and the accessors run while a window waits for the encoder; a window takes its
// numbers before the wait and re-reads the fields after it. Processing, loads, finish, reset and
// clean-up take turns on a second, re-entrant lock, which lets the partial callback (run inside a
// window) call back into the recogniser.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedRecogniserBase.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedRnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedStreamingWindower.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Hub/Catalogue/UnifiedEncoderPrecision.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {

class StreamingUnifiedAsrManager final : public StreamingAsrManager, public UnifiedRecogniserBase {
public:
    // Vocabulary boosting rescores the stream in segments once this much boosted audio has gathered,
    // keeping this much audio before the first token still waiting for rescoring.
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;

    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed.
    // Throws ASRError::processingFailed for a configuration that UnifiedConfig::validate refuses.
    StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;

    // StreamingAsrManager
    // "Parakeet Unified 0.6B (<latencyMs>ms)".
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    // Throws only when the decoder's fresh state cannot be made.
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    using UnifiedRecogniserBase::loadModels;

    // Appends 16 kHz mono samples as they are; refuses them as appendAudio does.
    void appendSamples(std::span<const float> samples);

    // Without `config` the rescorer uses VocabularyBoostingSession::itnDefaultConfig(). Throws the
    // session's error and then changes nothing. The boosted audio starts with the next appended
    // sample; the text so far is final.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;

    // The pending token timings (the decoder's, in seconds from the stream's start), then none.
    std::vector<TokenTiming> consumeTokenTimings();
    // Words built from the pending token timings, which are then cleared.
    std::vector<WordTiming> consumeWordTimings();

    std::vector<std::int64_t> accumulatedTokenIds() const;
    std::int64_t processedChunks() const;
    std::int64_t decodedFrames() const;
    std::int64_t samplesGlobalStart() const;
    std::size_t bufferedSampleCount() const;
    std::string rescoredTranscript() const;
    std::vector<TokenTiming> vocabTimings() const;
    std::size_t vocabAudioSampleCount() const;
    std::int64_t vocabAudioGlobalStart() const;

    // Where a pass cuts the pending timings: all of them at the end of the stream, otherwise the start
    // of the last word (a piece beginning with a space); 0 when nothing may be cut yet.
    static std::size_t rescoreCutIndex(const std::vector<TokenTiming>& timings, bool isFinal);
    // The timings starting at or after `segmentStart` seconds, shifted to it (ends clamped at 0);
    // the others are left out.
    static std::vector<TokenTiming> segmentRelativeTimings(std::span<const TokenTiming> timings, double segmentStart);

private:
    struct WindowResult;

    void requireModels(bool tokenizer) const;
    void runWindows(bool isFinal);
    void processWindow(const StreamingWindow& window);
    void trimBufferLocked();
    std::string transcriptTextLocked() const;
    void flushVocabularyBoosting(bool isFinal);
    // Drops samples from the front of the boosted audio, advancing its start.
    void dropVocabAudioLocked(std::int64_t count);

    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    TranscriptCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
};

}  // namespace sonaric
