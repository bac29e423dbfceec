#pragma once
// Live transcription of one audio source with the batch recogniser, in overlapping windows.
//
//   auto manager = SlidingWindowAsrManager::make();            // default preset: 11 s windows
//   manager->loadModels(models);
//   auto updates = manager->transcriptionUpdates();           // one update per transcribed window
//   manager->startStreaming(AudioSource::microphone);
//   manager->streamAudio(buffer);                              // from any thread, never blocks
//   std::string text = manager->finish();                      // flushes the rest, waits
//
// With a custom vocabulary (configureVocabularyBoosting) every window's text is rescored toward it
// before it enters the transcript, and its update names the terms detected and applied; finish() then
// returns the confirmed and volatile texts joined, which hold the rescored windows.
//
// The manager is a serial object: its lock is held only for synchronous stretches, so finish(),
// reset(), cancel(), cleanup() and the getters run while a window waits for the batch recogniser;
// the window step re-reads its fields after every wait.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Concurrency/AsyncStream.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonaric/ASRShared/TdtDecoderState.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/AudioSource.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace platform {
class AudioPCMBuffer;
}

namespace sonaric {

class VocabularyBoostingSession;
struct CtcModels;
struct CustomVocabularyContext;

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using AudioBuffer = std::shared_ptr<const platform::AudioPCMBuffer>;
    using UpdateStream = platform::AsyncStream<SlidingWindowTranscriptionUpdate>;

    // Stores the configuration without validating it (startStreaming does).
    static std::shared_ptr<SlidingWindowAsrManager> make(
        SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // Downloads (v3, int8) into `directory` and loads the set.
    void loadModels(std::optional<std::filesystem::path> directory, const DownloadProgressHandler& progressHandler);
    void loadModels(const AsrModels& models);
    // Uses a batch recogniser built by the caller (already loaded or not) in place of a new one.
    void setAsrManager(std::shared_ptr<AsrManager> manager);

    // Applies from the next window on, also mid-stream; a window waiting for its rescoring finishes
    // with the session it started with. Throws the session's error and then changes nothing. Neither
    // reset() nor cleanup() removes it.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;

    // Validates the configuration and starts the recognition task. A second call is refused: the
    // input queue has a single reader.
    void startStreaming(AudioSource source);
    // Never blocks and never fails; buffers after finish() or cancel() are dropped.
    void streamAudio(AudioBuffer buffer) noexcept;
    // A new queue that receives every later update; the previous consumer receives nothing more.
    UpdateStream transcriptionUpdates();
    // Closes the input, waits for the recognition task (the flush included) and returns the transcript.
    std::string finish();
    void reset();
    void cancel();
    void cleanup();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const noexcept { return config_; }
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;
    std::optional<SlidingWindowAsrError> lastWindowError() const;
    std::vector<std::int64_t> accumulatedTokens() const;
    std::vector<std::int64_t> accumulatedTokenTimestamps() const;
    // Samples held for later windows (memory stays flat however long the stream).
    std::size_t bufferedSampleCount() const;

    // The running transcript: the unconfirmed tail and the confirmed part.
    struct Transcripts {
        std::string volatileText;
        std::string confirmedText;
    };
    // Removes text that a seam join replaced: the removed text R first, then the previous last word W;
    // counts are in characters (grapheme clusters).
    static void takeBack(Transcripts& transcripts, const std::string& removed,
                         const std::optional<std::string>& previousLastWord);
    // Folds a window's final text in; a confirmed window promotes the volatile text.
    static void fold(Transcripts& transcripts, const std::string& text, bool confirmed);
    // The last word shown for a window: the replacement of the window text's last word when an applied
    // replacement names it (compared lower-cased, without surrounding punctuation and spaces), else
    // the final text's last word.
    static std::optional<std::string> lastShownWord(
        const std::string& windowText, const std::string& finalText,
        const std::vector<VocabularyRescorer::RescoringResult>& appliedReplacements = {});

    // What boosting made of one window.
    struct BoostedWindow {
        std::string text;
        std::optional<std::vector<std::string>> detectedTerms;
        std::optional<std::vector<std::string>> appliedTerms;
        std::vector<VocabularyRescorer::RescoringResult> appliedReplacements;
    };
    // The window text as it stands without a rescoring output; with one, its text and terms.
    static BoostedWindow boostedWindow(const std::string& windowText,
                                       const std::optional<VocabularyRescorer::RescoreOutput>& output);

private:
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);

    static void recognitionLoop(std::weak_ptr<SlidingWindowAsrManager> weak, platform::AsyncStream<AudioBuffer> input);
    void processReadyWindows();
    void flush();
    // Runs a window over the stream range [start, end) of the buffer; false when it is empty.
    bool runWindow(std::int64_t start, std::int64_t end, bool isLast);
    void windowStep(std::vector<float> samples, std::int64_t windowStart, bool isLast);
    void advance(std::int64_t by);
    void recover(const std::exception_ptr& error);
    // A fresh decoder state for the batch recogniser's layers; false without a batch recogniser.
    bool freshDecoderState();

    AppLogger logger_{"SlidingWindowASR"};
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const std::int64_t chunkSamples_;
    const std::int64_t leftSamples_;
    const std::int64_t rightSamples_;
    // The unbounded input queue: streamAudio() writes, the recognition task reads.
    std::pair<platform::AsyncStream<AudioBuffer>, platform::AsyncStream<AudioBuffer>::Continuation> input_ =
        platform::AsyncStream<AudioBuffer>::makeStream();

    mutable std::mutex mutex_;
    std::optional<UpdateStream::Continuation> updateContinuation_;
    std::uint64_t consumerGeneration_ = 0;
    std::shared_ptr<AsrManager> asrManager_;
    std::optional<platform::Task<void>> recognizerTask_;
    bool started_ = false;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<std::int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    Transcripts transcripts_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    // Kept for callers that read them; nothing here advances them.
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t lastProcessedFrame_ = 0;
    std::int64_t segmentIndex_ = 0;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace sonaric
