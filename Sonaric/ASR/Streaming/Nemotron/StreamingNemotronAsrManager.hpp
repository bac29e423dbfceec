#pragma once
// Live recogniser of the English cache-aware Nemotron streaming transducer. Audio arrives in any
// buffers; every whole chunk of `chunkMelFrames` x 160 samples (2.24 s, 1.12 s or 0.56 s, by bundle)
// runs through the mel front end, the cache-aware encoder and a greedy transducer decode of up to
// ten tokens per encoder frame. After each chunk that emitted tokens, the whole transcript so far
// goes to the partial callback.
//
//   StreamingNemotronAsrManager asr(std::nullopt, NemotronChunkSize::ms560);
//   asr.loadModels();                        // downloads the 560 ms bundle when needed
//   asr.setPartialCallback([](const std::string& text) { ... });
//   asr.appendAudio(buffer); asr.processBufferedAudio();
//   auto [text, timings] = asr.finishWithTokenTimings();
//
// `finish()` ends an utterance, not the stream: the encoder caches, the mel cache, the prediction
// state and the frame count carry on into the audio appended afterwards, so token times keep
// counting; only `reset()` starts over. Until a bundle is loaded, `config()` (and `displayName()`)
// describe the 2240 ms layout, whatever chunk size was requested.
//
// A chunk step commits its effects (caches, mel cache, tokens, timings, prediction state, frame
// count) only when it succeeds, and its samples stay buffered otherwise, so a retry repeats exactly
// the failed step. `finish()` runs every whole chunk still buffered before the zero-padded tail.
//
// Threads: the field lock is never held across a prediction, a model load or a callback, so
// `appendAudio` and the accessors run while a chunk waits for the encoder. Chunk steps, loads,
// finish, reset and clean-up take turns on a second, re-entrant lock, which lets the partial
// callback (run inside a chunk step) call back into the recogniser.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class Tokenizer;

class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    // Tokens a single encoder frame may emit before the decode moves on.
    static constexpr int maxSymbolsPerFrame = 10;
    // Seconds of audio per encoder frame (8 mel frames of 10 ms).
    static constexpr double secondsPerEncoderFrame = 0.08;

    // Models already in memory (shared, or scripted). `decoderJoint` and `tokenizer` may be null.
    struct Models {
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
        std::shared_ptr<coreml::MLModel> joint;
        std::shared_ptr<coreml::MLModel> decoderJoint;
        std::shared_ptr<const Tokenizer> tokenizer;
    };

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed.
    explicit StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    NemotronStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const noexcept { return requestedChunkSize_; }

    // StreamingAsrManager
    // "Nemotron 0.6B (<chunkMs>ms)".
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    // Never throws: a stream state that cannot be rebuilt is logged.
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;

    // Downloads the requested chunk size's bundle (2240 ms when none was requested) under
    // `modelsRoot` (default: the application-support models folder) when files are missing, then
    // loads it from <root>/<repository folder>. A configuration given here replaces the stored one
    // for this and every later load.
    void loadModels(std::optional<std::filesystem::path> modelsRoot,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    DownloadProgressHandler progressHandler = {});
    // Loads the bundle in `bundle`: its "metadata.json" when present, the int8 encoder in
    // "encoder/", the decoder, the joint, the fused decoder-joint when present, and "tokenizer.json";
    // then probes the encoder (an all-zero answer fails with ASRError.encoderInstantiationFailed).
    void loadModels(const std::filesystem::path& bundle);
    // Installs models already in memory, with `config` (validated) when given, as a bundle load does:
    // a new mel front end, fresh stream state and the encoder probe.
    void loadModels(Models models, std::optional<NemotronStreamingConfig> config = std::nullopt);
    // Where loadModels(root, ...) loads from.
    std::filesystem::path modelDirectory(std::optional<std::filesystem::path> modelsRoot = std::nullopt) const;

    // Runs the encoder once on a fixed ramp over fresh inputs; false when every element of its
    // "encoded" output is 0. The probe's cache outputs are ignored.
    bool probeEncoderOutput();

    // Appends 16 kHz mono samples as they are; refuses them as appendAudio does.
    void appendSamples(std::span<const float> samples);
    // The model check, appendAudio and processBufferedAudio; always returns the empty string.
    std::string process(const platform::AudioPCMBuffer& buffer);
    // finish(), with the timings of the utterance it closed.
    FinishResult finishWithTokenTimings();

    void setPartialCallback(TranscriptCallback callback);
    std::vector<TokenTiming> getTokenTimings() const;
    std::vector<std::int64_t> getTokenIds() const;

    std::int64_t processedChunks() const;
    std::int64_t absoluteFrameBase() const;
    std::size_t bufferedSampleCount() const;
    std::int32_t lastToken() const;

private:
    struct ConsumeFromBuffer {
        std::size_t samples;
        std::uint64_t generation;
    };

    void install(Models models, std::optional<NemotronStreamingConfig> config);
    void finishLoad();
    void resetStreamStateLocked();
    void runChunkStep(std::span<const float> chunk, std::optional<ConsumeFromBuffer> consume);
    void runWholeChunks();
    void requireStreamModelsLocked(bool tokenizer) const;
    std::string transcriptLocked() const;

    const std::optional<NemotronChunkSize> requestedChunkSize_;
    AppLogger logger_{"NemotronStreaming"};
    AudioConverter audioConverter_;

    std::recursive_mutex stepMutex_;
    mutable std::mutex mutex_;
    coreml::MLModelConfiguration mlConfiguration_;
    NemotronStreamingConfig config_;
    std::optional<NemotronMelExtractor> melExtractor_;
    std::shared_ptr<coreml::MLModel> encoder_, decoder_, joint_, decoderJoint_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::int64_t processedChunks_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::shared_ptr<coreml::MLMultiArray> cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_;
    std::int32_t lastToken_ = 1024;
    TranscriptCallback partialCallback_;
    // Bumped by reset, so that a chunk loop never trims a buffer that was cleared under it.
    std::uint64_t streamGeneration_ = 0;
};

}  // namespace sonaric
