#pragma once
// The batch recogniser's front object: it owns one installed model set and transcribes PCM
// buffers, audio files and arrays of 16 kHz mono samples into ASRResults, window by window.
//
//   sonaric::AsrManager manager;
//   manager.loadModels(sonaric::AsrModels::load(folder, std::nullopt, sonaric::AsrModelVersion::zarin));
//   auto state = sonaric::TdtDecoderState::make(manager.decoderLayerCount());
//   sonaric::ASRResult result = manager.transcribe(samples, state);
//
// A serial object: its fields live in a SerialState and are only touched in short synchronous
// stretches, never across a prediction or any other wait, so that other operations of the same
// manager (the chunk workers of a long transcription among them) run while one waits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Platform/Concurrency/SerialState.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/ASR/Batch/ASRConfig.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/ASR/Batch/InferenceLengthPolicy.hpp"
#include "Sonaric/ASR/Batch/TdtDecoder.hpp"
#include "Sonaric/ASR/Batch/WindowBufferPool.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/ASRShared/TdtDecoderState.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Language.hpp"
#include "Sonaric/Core/ProgressEmitter.hpp"

namespace platform {
class AudioPCMBuffer;
}

namespace sonaric {

class AudioSampleSource;
struct ChunkMergeTables;

class AsrManager final {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    using Vocabulary = TokenVocabulary;
    using InferenceLengthPolicy = sonaric::InferenceLengthPolicy;
    using Clock = std::chrono::steady_clock;

    // What one window pass returns.
    struct WindowResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };

    // The parameters of a window pass that the decoder reads, with the single-window defaults.
    struct WindowOptions {
        std::optional<std::int64_t> originalLength;  // real samples at the front; none: the whole buffer
        std::optional<std::int64_t> actualFrames;    // valid encoder frames; none: from the length
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = true;
        std::int64_t globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<std::int64_t> suppressBeforeFrame;
        std::optional<std::int64_t> startFrameOverride;
        // The caller's samples are read by the preprocessor where they lie instead of being copied
        // into a pooled input array (they stay unchanged until the pass returns).
        bool samplesInPlace = false;
    };

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const AppLogger& logger() const noexcept { return logger_; }
    const ASRConfig& config() const noexcept { return config_; }
    const AudioConverter& audioConverter() const noexcept { return audioConverter_; }

    Model preprocessorModel() const;
    void setPreprocessorModel(Model model);
    Model encoderModel() const;
    void setEncoderModel(Model model);
    Model decoderModel() const;
    void setDecoderModel(Model model);
    Model jointModel() const;
    void setJointModel(Model model);
    std::optional<AsrModels> asrModels() const;
    void setAsrModels(std::optional<AsrModels> models);

    // The installed version's predictor layers; 2 without a model set.
    std::int64_t decoderLayerCount() const;
    // The override when set; otherwise false exactly for an installed v3-family set.
    bool usesMelChunkContext() const;

    Vocabulary vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);
    // The chunk-merge tables kept for the current vocabulary; none until kept, or once the
    // vocabulary changed. Kept only when the vocabulary they were made from is still the current one.
    std::shared_ptr<const ChunkMergeTables> chunkMergeTables() const;
    std::shared_ptr<const Vocabulary> sharedVocabulary() const;
    void keepChunkMergeTables(std::shared_ptr<const ChunkMergeTables> tables);
    // The window buffers its long transcriptions' chunk workers borrow (shared with its chunk workers).
    WindowBufferPool& windowBuffers() const noexcept { return *windowBuffers_; }
    std::set<std::int64_t> punctuationTokenIds() const;
    void setPunctuationTokenIds(std::set<std::int64_t> ids);

    // Made on first use and kept (an empty output-backings table).
    std::shared_ptr<coreml::MLPredictionOptions> predictionOptions();

    // The progress stream of long transcriptions; opens a session when none is open.
    ProgressEmitter::Stream transcriptionProgressStream();
    bool isAvailable() const;
    // Installs a model set (replacing any earlier one). Never throws.
    void loadModels(const AsrModels& models);
    // A manager that decodes chunks beside this one: the same configuration, models, vocabulary and
    // punctuation set, shared (nothing is loaded or worked out again, and the shared array cache is
    // not warmed again), with its own prediction options and progress.
    std::unique_ptr<AsrManager> makeChunkWorker() const;

    // "audio_signal" ([1, N] Float32 from the shared array cache, filled with the samples) and
    // "audio_length" ([1] Int32: `actualLength`, or N).
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> preparePreprocessorInput(
        std::span<const float> samples, std::optional<std::int64_t> actualLength);

    // Empties the shared array cache; changes nothing in the manager.
    void reset();
    // Releases the models and the model set and empties the shared array cache.
    void cleanup();

    // Audio holding a NaN or infinite sample is refused with ASRError::invalidAudioData naming the
    // value and its index (at the model rate): such a sample makes nonsense of every later decoder
    // step without any error. The disk-backed road refuses it while converting, at the first block
    // that holds it, and no chunk after it is decoded.
    ASRResult transcribe(const platform::AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);

    // What one sliding window yields: its new tokens with window-local frames, and how many trailing
    // tokens of the caller's transcript the window's version replaces.
    struct SlidingWindowResult {
        std::vector<std::int64_t> tokenIds;
        std::vector<std::int64_t> timestamps;  // frames from the window start
        std::vector<float> confidences;
        std::int64_t encoderSequenceLength = 0;
        std::int64_t droppedPreviousTokenCount = 0;
    };
    // Decodes one window of at most 240,000 samples (`windowStartFrame` = its first sample / 1,280)
    // and joins it to the transcript (`previousTokens`, their global frames): decoding restarts just
    // before the transcript's last word with a fresh state, and the window's repeats are removed.
    // Without previous tokens or frames the caller's state carries on. A window holding a NaN or
    // infinite sample is refused, as `transcribe` refuses it, before the caller's state is touched.
    SlidingWindowResult transcribeSlidingWindowChunk(std::vector<float> samples, TdtDecoderState& decoderState,
                                                     const std::vector<std::int64_t>& previousTokens,
                                                     const std::optional<std::vector<std::int64_t>>& previousTimestamps,
                                                     std::int64_t windowStartFrame, bool isLastChunk,
                                                     std::optional<Language> language = std::nullopt);

    // Ids to text: the vocabulary's pieces concatenated ("▁" as a space), trimmed of spaces and tabs;
    // unknown ids and empty pieces are dropped.
    std::string convertTokensToText(const std::vector<std::int64_t>& tokenIds) const;

    // The body of the array transcription: one padded window up to 240,000 samples, the long-audio
    // road beyond.
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language);

    // One window through preprocessor, encoder and decoder under `lengthPolicy`.
    WindowResult runWindowInference(std::span<const float> samples, InferenceLengthPolicy lengthPolicy,
                                    TdtDecoderState& decoderState, const WindowOptions& options);
    // The window pass with the empty-decode recovery of the v3 family.
    WindowResult runWindowInferenceWithRecovery(std::span<const float> samples, TdtDecoderState& decoderState,
                                                const WindowOptions& options);

    std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                const std::vector<std::int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<std::int64_t>& durations) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;

    // The encoder's inputs, from the preprocessor's output where present, else from its input.
    static std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(
        const coreml::MLModel& encoder, const std::shared_ptr<coreml::MLDictionaryFeatureProvider>& preprocessorOutput,
        const coreml::MLDictionaryFeatureProvider& fallbackInput);
    // "mel_length" replaced by the time dimension of a three-dimensional "mel"; else unchanged.
    static std::shared_ptr<coreml::MLFeatureProvider> withFullMelLength(
        const std::shared_ptr<coreml::MLFeatureProvider>& input);
    // Zeros up to the next multiple of 1,280 samples while that stays within 240,000.
    static std::pair<std::vector<float>, std::int64_t> padToEncoderFrameMultiple(std::vector<float> samples,
                                                                                 bool enabled);

    // The handler given to the long-audio road: yields progress (clamped to [0, 1]) while a session
    // is open; does nothing once the manager is gone.
    std::function<void(double)> progressHandler() const;

private:
    // The long-audio road (more than one window, and every disk-backed transcription): decodes
    // `source` in chunks with the chunk processor.
    ASRResult processLongAudio(const AudioSampleSource& source, std::int64_t sampleCount, Clock::time_point startTime,
                               std::optional<Language> language);

    struct State {
        Model preprocessorModel;
        Model encoderModel;
        Model decoderModel;
        Model jointModel;
        std::optional<AsrModels> asrModels;
        std::shared_ptr<const Vocabulary> vocabulary = std::make_shared<const Vocabulary>();
        std::shared_ptr<const std::set<std::int64_t>> punctuationTokenIds;
        std::shared_ptr<coreml::MLPredictionOptions> predictionOptions;
        std::shared_ptr<const ChunkMergeTables> mergeTables;  // current while made from `vocabulary`
    };
    // What a window pass reads, copied out under the lock.
    struct WindowModels {
        Model preprocessor, encoder, decoder, joint;
        std::optional<AsrModelVersion> version;
        std::shared_ptr<const Vocabulary> vocabulary;
        std::shared_ptr<const std::set<std::int64_t>> punctuationTokenIds;
        std::shared_ptr<coreml::MLPredictionOptions> options;
    };
    WindowModels windowModels();
    void install(const AsrModels& models);
    struct ChunkWorkerTag {};
    AsrManager(ChunkWorkerTag, const AsrManager& lead);
    ASRResult withProgressSession(std::int64_t sampleCount, const std::function<ASRResult()>& run);

    AppLogger logger_;
    ASRConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;
    std::shared_ptr<WindowBufferPool> windowBuffers_ = std::make_shared<WindowBufferPool>();
    platform::SerialState<State> state_;
};

// At least 32,000 of the first `originalLength` samples with an RMS of at least 0.003.
bool hasSpeechForRecovery(std::span<const float> samples, std::int64_t originalLength);
// At least two tokens with a mean confidence of at least 0.7.
bool isConfidentRecovery(const TdtHypothesis& hypothesis);
// Whether the text holds a scalar outside the punctuation set (P*).
bool containsNonPunctuation(std::string_view text);

}  // namespace sonaric
