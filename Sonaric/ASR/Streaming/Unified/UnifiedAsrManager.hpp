#pragma once
// Offline recogniser of the Parakeet unified family: a whole recording is cut into windows of
// 239,360 samples (14.96 s) that overlap by 32,000 (UnifiedBatchLayout), each window runs through
// the 15-second encoder and is decoded greedily from a fresh decoder state, and the windows' tokens
// are joined with the batch recogniser's chunk merges (ChunkProcessor).
//
//   UnifiedAsrManager asr(std::nullopt, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
//   asr.loadModels();                 // <application support>/Sonaric/Models/parakeet-unified-en-0.6b
//   std::string text = asr.transcribe(samples16kMono);
//   auto [text, timings] = asr.transcribeWithTimings(samples16kMono);
//
// With a custom vocabulary (configureVocabularyBoosting) the whole text is rescored once against it;
// the token timings are always the decoder's.
//
// As a StreamingAsrManager it buffers every appended sample and transcribes them at `finish()`: the
// whole recording stays in memory, as it does for `transcribe`.
//
// Threads: transcriptions, loads, finish, reset and clean-up take turns on a re-entrant lock (the
// partial callback, run inside finish, may call back in); appends, the accessors and the callback's
// setter only take the field lock, which is never held across a prediction or the rescoring.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedBatchLayout.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedRecogniserBase.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"

namespace sonaric {

class ArrayAudioSampleSource;

class UnifiedAsrManager final : public StreamingAsrManager, public UnifiedRecogniserBase {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
        friend bool operator==(const TranscriptionWithTimings&, const TranscriptionWithTimings&) = default;
    };
    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed. Only the
    // sample rate, frame size, mel bins and decoder numbers of `config` matter here. Throws
    // ASRError::processingFailed for a configuration that UnifiedConfig::validate refuses.
    UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;

    const UnifiedBatchLayout& layout() const noexcept { return layout_; }

    // StreamingAsrManager
    // "Parakeet Unified 0.6B (offline 15s batch)".
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::AudioPCMBuffer& buffer) override;
    // Nothing to do: the audio waits for finish().
    void processBufferedAudio() override {}
    // Transcribes the buffered audio. On success the transcribed samples leave the buffer (audio
    // appended meanwhile stays) and the text becomes the partial transcript; on failure the audio
    // stays buffered for another attempt.
    std::string finish() override;
    // Throws only when the decoder's fresh state cannot be made.
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    // The text of the last successful finish().
    std::string getPartialTranscript() const override;

    // The offline encoder of this precision comes with the hub variant "offline" or "offline-fp16".
    using UnifiedRecogniserBase::loadModels;

    // Without `config` the rescorer uses VocabularyBoostingSession::itnDefaultConfig(). Throws the
    // session's error and then changes nothing.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;

    // 16 kHz mono samples. Throws ASRError::notInitialized without models or vocabulary,
    // ASRError::processingFailed for an encoder answer without its outputs, the models' own errors
    // and CancellationError (checked between windows).
    std::string transcribe(std::vector<float> samples);
    // Any format; converted first (the converter's error is thrown).
    std::string transcribe(const platform::AudioPCMBuffer& buffer);
    // The final text (rescored when boosting gave a result) with the decoder's token timings.
    TranscriptionWithTimings transcribeWithTimings(std::vector<float> samples);

    // Appends 16 kHz mono samples as they are; refuses them as appendAudio does.
    void appendSamples(std::span<const float> samples);
    std::size_t bufferedSampleCount() const;

    // Pieces of the records' tokens joined (tokens without a piece skipped), "▁" as a space, spaces
    // and tabs trimmed at both ends.
    static std::string textOf(const std::vector<ChunkToken>& records, const TokenVocabulary& idToToken);
    // One timing per record with a piece: frame x frameDuration for one frame; a token cuts the end of
    // the one before it back to its own start (never below that token's start), and the last ends no
    // later than `totalDuration`.
    static std::vector<TokenTiming> makeTokenTimings(const std::vector<ChunkToken>& records,
                                                     const TokenVocabulary& idToToken, double totalDuration,
                                                     double frameDuration);

private:
    struct Decoded {
        std::vector<ChunkToken> records;
        std::shared_ptr<const Tokenizer> tokenizer;
        std::shared_ptr<const VocabularyBoostingSession> boosting;
    };

    Decoded decodeAll(const ArrayAudioSampleSource& source);
    std::vector<ChunkToken> decodeWindow(const std::vector<float>& samples, std::int64_t start, std::int64_t end,
                                         std::vector<float>& window);
    TranscriptionWithTimings run(std::vector<float> samples, bool withTimings);

    const UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    TranscriptCallback partialCallback_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace sonaric
