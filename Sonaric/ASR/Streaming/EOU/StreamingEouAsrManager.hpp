#pragma once
// Live recogniser of the small cache-aware streaming transducer with an end-of-utterance token
// ("Parakeet EOU 120M"). Audio arrives in any buffers; the streaming encoder runs on fixed,
// overlapping chunks carrying its caches from chunk to chunk, and an end of utterance is confirmed
// once the model's end token has stood, without new tokens, for `eouDebounceMs` of audio.
//
//   auto asr = std::make_shared<StreamingEouAsrManager>(config, StreamingChunkSize::ms160);
//   asr->loadModels();
//   asr->setEouCallback([](const std::string& text) { ... });
//   asr->appendAudio(buffer); asr->processBufferedAudio();
//   std::string text = asr->finish();
//
// A chunk step commits its encoder caches and decoder state only when it succeeds, so a failed
// step leaves its samples, caches and decoder state for an exact retry.
//
// Threads: the field lock is never held across a prediction, a model load or a callback, so
// `appendAudio` and the accessors run while a chunk waits for the encoder. Chunk steps, loads,
// finish, reset and clean-up take turns on a second, re-entrant lock, which lets a callback (run
// inside a chunk step) call back into the recogniser.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class RnntDecoder;
class Tokenizer;

class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    static constexpr std::int64_t defaultEouDebounceMs = 1280;
    // Mel front end hop, in samples.
    static constexpr std::int64_t hopLength = 160;
    // injectSilence refuses more than this many seconds in one call.
    static constexpr double maximumSilenceSeconds = 3600.0;

    explicit StreamingEouAsrManager(coreml::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    std::int64_t eouDebounceMs = defaultEouDebounceMs, bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    coreml::MLModelConfiguration configuration() const;
    bool debugFeatures() const noexcept { return debugFeatures_; }
    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    void setEouDebounceMs(std::int64_t value);
    std::int64_t processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::size_t bufferedSampleCount() const;

    // StreamingAsrManager
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;

    void loadModels(const std::filesystem::path& directory);
    // Models already in memory (shared between recognisers, or scripted): installs them, makes fresh
    // caches and a fresh decoder, and empties the audio buffer, as a load from a directory does.
    void loadModels(std::shared_ptr<coreml::MLModel> streamingEncoder, std::shared_ptr<coreml::MLModel> decoder,
                    std::shared_ptr<coreml::MLModel> joint, std::shared_ptr<const Tokenizer> tokenizer,
                    std::shared_ptr<coreml::MLModel> fused = nullptr);
    // Downloads what is missing under `baseDirectory` (default: <models>/parakeet-eou-streaming),
    // then loads; a configuration given here replaces the stored one.
    void loadModels(std::optional<std::filesystem::path> baseDirectory,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    DownloadProgressHandler progressHandler = {});
    // Where loadModels(base, ...) looks for this chunk size's models.
    std::filesystem::path modelDirectory(std::optional<std::filesystem::path> baseDirectory = std::nullopt) const;

    void setEouCallback(TranscriptCallback callback);
    void setPartialCallback(TranscriptCallback callback);

    // Appends and runs every full chunk; transcripts arrive through the callbacks and accessors.
    std::string process(const platform::AudioPCMBuffer& buffer);
    // Appends seconds x 16,000 zeros (truncated). Throws sonaric::Error for a negative, non-finite
    // or too long duration.
    void injectSilence(double seconds);
    // Appends 16 kHz mono samples as they are; refuses them as appendAudio does.
    void appendSamples(std::span<const float> samples);

    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;
    std::vector<std::int64_t> getTokenIds() const;

    // {"mel_features": [...], "count": n}, pretty-printed, written atomically.
    void saveDebugFeatures(const std::filesystem::path& url) const;

private:
    struct Callbacks {
        TranscriptCallback partial;
        TranscriptCallback eou;
        std::string partialText;
        std::string eouText;
        bool callPartial = false;
        bool callEou = false;
    };

    void runChunkStep(std::span<const float> chunk);
    void resetCachesLocked();
    std::string transcriptLocked() const;

    const StreamingChunkSize chunkSize_;
    const StreamingChunkSizeProperties props_;
    const bool debugFeatures_;
    AppLogger logger_{"StreamingEOU"};
    AudioConverter audioConverter_;
    AudioMelSpectrogram melProcessor_;

    std::recursive_mutex stepMutex_;
    mutable std::mutex mutex_;
    coreml::MLModelConfiguration configuration_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<coreml::MLModel> streamingEncoder_, decoder_, joint_;
    std::shared_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TranscriptCallback eouCallback_, partialCallback_;
    std::int64_t eouDebounceMs_ = defaultEouDebounceMs;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<coreml::MLMultiArray> preCache_, cacheLastChannel_, cacheLastTime_, cacheLastChannelLen_;
    // Bumped by reset so that a chunk loop never trims a buffer that was cleared under it.
    std::uint64_t streamGeneration_ = 0;
};

}  // namespace sonaric
