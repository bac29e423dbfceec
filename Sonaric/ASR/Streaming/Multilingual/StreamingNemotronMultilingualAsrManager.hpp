#pragma once
// Live recogniser for the multilingual cache-aware Nemotron transducer models. One instance serves
// one audio stream of 16 kHz mono samples, cut into fixed chunks; each chunk runs the mel front end,
// the cache-aware encoder and a greedy transducer decode in whichever decode layout the loaded
// model files allow, and the manager keeps the emitted tokens, their timings and the detected
// language, reporting the partial text through a callback.
//
// Decode layouts (the step model that turns one encoder frame and the last token into a choice):
//   projected fused  "decoder_joint_noencproj"  fed the encoder's projected frame, answers logits
//   argmax-fused     "decoder_joint_argmax"     answers the chosen token id
//   merged           "decoder_joint"            fed the raw encoder frame, answers logits
//   split            "decoder" then "joint"     bare prediction network, then the joint
// The choice is made again at every step from the models held, first match in that order (the
// argmax-fused layout gives way to logits-producing ones while a vocabulary bias is installed).
//
// Threads: a serial object. Its state is guarded by one mutex that is never held across a
// prediction, a task join or a callback, so other operations of the same manager run while a chunk
// waits for a model; the decode re-reads the layout's models, options and step buffers at every
// step. The partial callback runs on the decoding thread and may call back into the manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/SharedNemotronMultilingualModels.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace platform {
class AudioPCMBuffer;
}

namespace coreml {
class MLModel;
class MLMultiArray;
class MLPredictionOptions;
class MLState;
}  // namespace coreml

namespace sonaric {

class NemotronMultilingualTokenizer;
class NemotronVocabularyBias;
struct CustomVocabularyTerm;

class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string& text)>;
    using Array = std::shared_ptr<coreml::MLMultiArray>;
    using Model = std::shared_ptr<coreml::MLModel>;
    using Options = std::shared_ptr<coreml::MLPredictionOptions>;

    // Seconds per encoder frame (1,280 samples at 16 kHz).
    static constexpr double frameSeconds = 0.08;
    // Non-blank tokens emitted at one encoder frame before the decode moves on.
    static constexpr std::int64_t maxSymbolsPerFrame = 10;
    // Width of the preallocated projected-frame buffer, fixed by the shipped step models.
    static constexpr std::int64_t projectedFrameWidth = 640;

    // (token count, detected language, processed chunks) of the last finish.
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        friend bool operator==(const DecodeStats&, const DecodeStats&) = default;
    };

    // The encoder and step models of one decode layout; a model the layout does not use stays null.
    struct Models {
        Model encoder = nullptr;
        Model decoder = nullptr;
        Model joint = nullptr;
        Model decoderJoint = nullptr;
        Model decoderJointArgmax = nullptr;
        Model decoderJointNoEncProj = nullptr;
        Model jointNoEncProjBatched = nullptr;
    };

    // What a prefetch computed ahead for the next chunk, stored at the chunk's completion.
    struct PrefetchedEncoderOutput {
        Array encoded;
        Array encoderProj;
        Array cacheChannel;
        Array cacheTime;
        Array cacheLen;
        Array melCache;
    };
    // A task computing the next chunk's encoder pass; an empty handle when there is none.
    using PrefetchTask = platform::Task<std::optional<PrefetchedEncoderOutput>>;

    // Without a configuration: low-precision GPU accumulation allowed, CPU and Neural Engine.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // Low-precision GPU accumulation allowed, CPU and Neural Engine.
    static coreml::MLModelConfiguration defaultModelConfiguration();

    NemotronMultilingualStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool value);

    void setPartialCallback(PartialCallback callback);

    // --- Loading ---

    // Loads a variant folder: "metadata.json" (required), the encoder ("encoder.mlmodelc", or the
    // package compiled once and cached beside it), whichever step models the folder holds (bare
    // "decoder" and "joint"; at most one of "decoder_joint_argmax", "decoder_joint_noencproj",
    // "decoder_joint", in that precedence), "joint_noencproj_batched", and "tokenizer.json"
    // (required); then resets the stream and warms the models up. The per-model compute units follow
    // SONARIC_ENCODER_CU, SONARIC_DECODER_CU, SONARIC_JOINT_CU, SONARIC_DECODERJOINT_CU (the
    // argmax-fused model only) and SONARIC_JOINT_BATCHED_CU. A load replaces the whole model set: a
    // second folder never inherits the step models of the first. Throws ASRError.processingFailed
    // for a missing metadata file or encoder, and the configuration's, the compiler's, the model
    // loader's and the tokenizer's errors.
    void loadModels(const std::filesystem::path& directory);
    std::optional<std::filesystem::path> modelDirectory() const;
    // The loaded models (null where the folder had none).
    Models models() const;

    // The compute units an environment variable asks for ("CPU", "CPU_ONLY", "CPU_AND_GPU", "ALL",
    // "CPU_AND_NE", compared upper-cased, nothing trimmed): a fresh default configuration with those
    // units, or `base` when the variable is absent or unrecognised (a warning).
    static coreml::MLModelConfiguration computeUnitsConfiguration(std::string_view environmentKey,
                                                                  const coreml::MLModelConfiguration& base,
                                                                  const AppLogger& logger);
    // The compiled bundle `compiledName` in `directory`, compiling `packageName` once when only the
    // package exists: into a staging folder inside `directory`, published by an atomic rename (a
    // bundle another loader published first is used as it is, never removed under its readers). A
    // folder that cannot take the bundle gives a warning and a bundle in the temporary folder.
    // Throws ASRError.processingFailed when neither exists, and the compiler's errors.
    std::filesystem::path loadOrCompileModel(std::string_view compiledName, std::string_view packageName,
                                             const std::filesystem::path& directory);
    // Runs every loaded model once on zero inputs; changes no state and never fails.
    void warmUpModels();

    // --- Shared model set and variant download ---

    // Loads a variant folder once for several managers: "metadata.json" (required, tested first),
    // the encoder (bundle, else the package compiled afresh into the temporary folder), the bare
    // decoder and joint, at most one fused step model (argmax-fused, else projected fused, else
    // merged), the batched joint (compute units from SONARIC_JOINT_BATCHED_CU) and "tokenizer.json".
    // Every model but the batched joint loads with `configuration`, or CPU and Neural Engine with
    // low-precision GPU accumulation allowed. Throws ASRError.processingFailed for a missing
    // metadata file or encoder, a folder without a decode path, and a batched joint without both bare
    // models; the configuration's, compiler's, loader's and tokenizer's errors pass unchanged.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& directory,
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
    // Adopts a shared set: its models, configuration and tokenizer by reference, and this manager's
    // own front ends, caches, state, prediction options and step buffers; the stored custom
    // vocabulary is applied to it. The model folder stays as it was and no warm-up runs. Throws what
    // the stream-state reset throws.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    // downloadVariant, then preloadShared on the folder it returns.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, std::int64_t chunkMs,
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = nullptr);

    // "latin" for codes that begin (lower-cased) with en, es, fr, it, pt or de; "multilingual" else.
    static std::string languageDirectory(std::string_view languageCode);
    // The variant folder <models>/nemotron-multilingual/<family>/<chunkMs>ms, fetched from the hub
    // (compiled bundles only) unless its "metadata.json" is there already. A cached vocabulary that
    // maps a second id to "<blank>" is set aside and fetched again; when that fetch fails the cached
    // copy is put back (a warning). Without a directory the models root is "Sonaric/Models" under
    // Application Support (an error when that cannot be resolved). Throws the hub's errors, and a
    // file-system error when the defective vocabulary cannot be set aside or put back.
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = nullptr);
    // Whether the vocabulary maps "<blank>" from a decimal key other than the metadata's blank id.
    // Never throws. A vocabulary the tokenizer's read refuses (not a regular file, or over its size
    // limit) counts as defective, so that the repair fetches it again; anything else unreadable
    // counts as not defective.
    static bool hasCorruptDuplicateBlank(const std::filesystem::path& tokenizerURL,
                                         const std::filesystem::path& metadataURL) noexcept;

    // --- Language and forced prefix ---

    // The encoder's prompt for the language (see NemotronMultilingualStreamingConfig::promptId); with
    // the forced prefix on, seeds the predictor with the language's tag token.
    void setLanguage(std::optional<std::string> language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Runs the bare decoder once on the current language's tag token and adopts its state (needs the
    // forced prefix on, a language, the tokenizer, the bare decoder and predictor state; otherwise
    // does nothing). Throws the decoder's and the arrays' errors.
    void seedForcedPrefix();

    // --- Streaming ---

    // Converts the buffer to 16 kHz mono float and appends it; decodes nothing. Throws the
    // converter's error, and ASRError.invalidAudioData for a NaN or infinite sample (nothing appended
    // either way).
    void appendAudio(const platform::AudioPCMBuffer& buffer);
    // Appends 16 kHz mono samples and decodes every whole chunk pending, the following whole chunk
    // prefetched. Returns "" always: text arrives through the partial callback,
    // getPartialTranscript and finish. Throws ASRError.invalidAudioData for a NaN or infinite sample
    // and ASRError.notInitialized before any model is loaded (nothing appended), and the chunk
    // step's errors (the failing chunk stays pending).
    std::string process(std::span<const float> samples);
    std::string process(const platform::AudioPCMBuffer& buffer);
    // Decodes what is pending (every whole chunk, then the rest padded with zeros to one chunk),
    // returns the utterance's text (capitalised and closed with a full stop when
    // appendTerminalPunctuation is on), records the finish statistics and empties the transcript; the
    // encoder and predictor state, frame base and detected language carry on into the next
    // utterance. Throws ASRError.notInitialized without models or tokenizer, and the step's errors.
    std::string finish();
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    // A new stream on the same models (a seed follows when the forced prefix is on). Never fails.
    void reset();
    // reset(), then releases the encoder, the bare step models, the tokenizer, the front ends and
    // the stream arrays; the manager must be loaded again. Never fails.
    void cleanup();

    // --- Custom vocabulary ---
    // Decode choices that come from logits favour the terms' words (see NemotronVocabularyBias);
    // while a bias is installed the argmax-fused layout gives way to the merged or split layout.

    // Stores the terms (replacing earlier ones) and applies them. Never fails: problems are logged.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    // Builds and installs the bias from the stored terms, or removes it (no terms, no tokenizer yet,
    // no logits-producing step model, no usable term). Loading models runs it once the tokenizer is
    // in place, so terms given before the load take effect with it. Never fails.
    void applyPendingCustomVocabulary();
    // Loads "decoder_joint" from the model folder (compiling the package once) when the folder has
    // it and no merged model is loaded; a failure is logged and leaves it absent.
    void loadDecoderJointForVocabulary();
    std::vector<CustomVocabularyTerm> vocabularyTerms() const;
    // The installed bias (null when none); the decode steps own its use.
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias() const;
    // The choice over a logits vector: the first greatest logit, then the first candidate of the
    // bias whose boosted logit is strictly greater than the best so far (ids not below the logits'
    // length are skipped). The logits are not changed. Nothing when the logits are not Float32 or
    // Float16 or are empty.
    std::optional<std::int64_t> biasedArgmax(const coreml::MLMultiArray& logits);
    // "bias-flip: '<from>'(<logit>) -> '<to>'(<logit>)" on standard error when SONARIC_BIAS_LOG asks
    // for it; the from side of a blank reads "<blank>", an unknown piece "?".
    void logBiasFlip(std::int64_t from, std::int64_t to, float fromLogit, float toLogit) const;

    // --- Blank-span rescue (SONARIC_DISABLE_BLANK_RESCUE, SONARIC_RESCUE_RMS_THRESHOLD) ---
    // Speech spans (80-ms windows whose RMS reaches the threshold, with up to three quiet windows of
    // pre-roll, closed by two quiet windows) that decoded without a letter or digit are decoded once
    // more from fresh encoder and predictor state, and what that finds is spliced into the transcript
    // at the span's time. The live stream's state is set aside and restored exactly.

    // Feeds a decoded chunk's samples to the span tracker; `firstWindow` is the rescue cursor before
    // the chunk. Throws what a re-decode it starts throws.
    void trackBlankRescueSpan(std::span<const float> samples, std::int64_t firstWindow);
    // Closes the open span, and re-decodes it when it is blank.
    void closeBlankRescueSpan();
    // Re-decodes `audio` (starting at window `startFrame`) with the speech ending before `endFrame`.
    // A failure restores the stream and the transcript as they were before it, and is thrown.
    void runBlankRescue(std::vector<float> audio, std::int64_t startFrame, std::int64_t endFrame);
    // Fresh encoder caches (or state) and predictor state, no mel cache or prefetch.
    void prepareFreshRescueState();
    void resetBlankRescueState();
    // Letters, marks or digits of any script.
    static bool containsAlphanumeric(std::string_view text);

    struct RescueState {
        std::int64_t frameCursor = 0;
        bool spanOpen = false;
        std::int64_t spanStartFrame = 0, spanLastSpeechFrame = 0, spanSpeechWindows = 0, spanPreRollFrames = 0,
                     silentWindowRun = 0;
        std::size_t spanAudioSamples = 0, preRollTailSamples = 0;
        bool spanOverflowed = false;
        bool inBlankRescue = false;
    };
    RescueState rescueState() const;

    // The text with its first character upper-cased and, unless it already ends in one of
    // . ! ? 。 ！ ？ …, "。" appended for a language code starting with "zh" or "ja", "." otherwise.
    // Text that is empty or white space only comes back unchanged.
    static std::string applyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // Samples received and not yet consumed by a chunk, and the consumed ones still held.
    struct BufferState {
        std::size_t bufferedSamples = 0;
        std::int64_t offset = 0;
        friend bool operator==(const BufferState&, const BufferState&) = default;
    };
    BufferState bufferState() const;
    // Sets the encoder's prompt id and nothing else (language code and forced prefix untouched).
    void setPromptId(std::int64_t promptId);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    // Text of every token since the last finish or reset, without capitalisation or punctuation; ""
    // without a tokenizer. Takes the decode's detected language when none was detected yet.
    std::string getPartialTranscript();
    // Timings since the last finish or reset.
    std::vector<TokenTiming> getTokenTimings() const;
    DecodeStats lastDecodeStats() const;
    // Encoder frames the speculative-blank window covers (8 until a batched joint says otherwise).
    std::int64_t jointNoEncProjBatchedK() const;
    // The stateful encoder's state, when the encoder declares one (platform 15 and later).
    std::shared_ptr<coreml::MLState> encoderState() const;

    // Statistics: nanoseconds of monotonic uptime in chunk preparation, encoder and decoding, and
    // the counters of the chunk step.
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t specWindowsTotal() const;
    std::int64_t specWindowsAllBlank() const;
    std::int64_t specWindowsHitNonBlank() const;
    std::int64_t detectedBlankSpanCount() const;
    std::int64_t blankRescueCount() const;

    // Prediction options whose output backings are preallocated arrays of every output with a
    // complete multi-array shape, except the six outputs that carry stream state ("h_out", "c_out",
    // "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out"), which must come back
    // as fresh arrays. Null for a null model or when no output qualifies.
    static Options makePredictionOptionsWithOutputBackings(const Model& model);

    // --- Internal: used by the folder and shared-set loaders and by the chunk step. ---

    // Installs a loaded model set as a loader leaves it: the models, configuration and tokenizer,
    // one prediction options object per model, the step buffers ([1, encoderDim, 1] and [1, 1, 640]
    // float32, [1, 1] and [1] int32 with the latter holding 1), the prompt id of the configuration;
    // then resets the stream state. The whole model set is replaced (a model absent from `models` is
    // absent afterwards). Throws what the stream-state reset throws.
    void installModels(Models models, NemotronMultilingualStreamingConfig config,
                       std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer, bool reportWindow = true);

    // Fresh zero encoder caches (length element 1), no mel cache or prefetch results, zero
    // predictor state of [decoderLayers, 1, decoderHidden] and the blank as last token; clears the
    // blank-span rescue state. Throws when an array cannot be created.
    void resetStreamState();

    // The per-chunk step over one chunk of 16 kHz samples (config().chunkSamples() of them from the
    // streaming loop): the voice gate, the mel front end joined to the previous chunk's mel cache,
    // the cache-aware encoder (cache tensors, or the encoder's state from platform 15 on), the
    // prefetch of `nextChunk`'s mel and encoder pass running beside the decode, the decode and the
    // chunk's completion. A chunk with a prefetched encoding decodes at once.
    // Throws ASRError.notInitialized without the mel front end, encoder, caches, predictor state or
    // tokenizer (nothing changed); "Encoder failed to produce output" when the encoder answers
    // without "encoded" (or a tensor of rank below 3); the decode's and the prefetch's errors.
    void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> nextChunk = std::nullopt);

    // What the prefetch works on: a snapshot taken after the current chunk's encoder stage.
    struct PrefetchInputs {
        std::optional<std::vector<float>> samples;  // the next chunk
        bool encoderIsStateful = false;
        Array cacheChannel, cacheTime, cacheLen;
        std::shared_ptr<const NemotronMelExtractor> melExtractor;
        std::shared_ptr<std::mutex> melExtractorMutex;
        Array melCache;
        std::int32_t promptId = 0;
        std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
        Model encoder;
    };
    // The next chunk's mel, encoder pass (fresh default options, so that the current chunk's output
    // backings are never written) and mel cache; nothing when there is no next chunk, the prefetch is
    // switched off (SONARIC_DISABLE_TRIPLE_STAGE), the encoder is stateful, an input is missing, the
    // next chunk is quiet for the voice gate, or the encoder answers without "encoded" or a cache.
    // Touches no manager. Throws the mel front end's, the tensor helpers' and the encoder's errors.
    static std::optional<PrefetchedEncoderOutput> prefetchNextChunk(const PrefetchInputs& inputs);

    // The transducer decode of one chunk's encoder output ([1, D, T] float32, with the projected
    // output [1, T, P] when the encoder gave one) and the chunk's completion: predictor state,
    // partial callback, the awaited prefetch's results, frame base and chunk count. The speculative
    // blank window decodes when it is switched on ("SONARIC_ENABLE_SMART_SPECULATIVE", read at every
    // chunk), the batched joint and the bare decoder are loaded and the projected output fits them
    // (see speculativeDecodeFits); the per-frame greedy loop decodes otherwise.
    // `decodeStartNanos` is the monotonic time the decode time counts from. On failure the prefetch
    // is cancelled and awaited before the error leaves; the tokens already emitted stay, the
    // predictor state, frame base and chunk count keep their values from before the chunk.
    // Throws ASRError.processingFailed naming the layout that failed, or the model's error.
    void decodeChunk(const Array& encoded, const Array& encoderProj, PrefetchTask prefetch,
                     std::uint64_t decodeStartNanos);

    // Whether the speculative window can score this projected output with this batched joint: the
    // output is [1, T, 640] and the joint takes "encoder_proj" [1, K, 640]. Other widths would make
    // the window read or write past its rows, so such a model set decodes with the greedy loop.
    static bool speculativeDecodeFits(const Array& encoderProj, const Model& batchedJoint, std::int64_t windowFrames);

    // Records one emitted token: the vocabulary bias's tracking, then (unless the token is a language
    // tag) a timing at (frame base + frame) x 0.08 s lasting one frame with confidence 1.
    void recordEmittedToken(std::int64_t token, std::int64_t frame, const NemotronMultilingualTokenizer& tokenizer);
    // "<code>" for a tag the tokenizer recognises, else the token's decoded text, else nothing.
    static std::optional<std::string> languageTagText(std::int64_t token,
                                                      const NemotronMultilingualTokenizer& tokenizer);

    // State the chunk step and tests read back.
    struct StreamState {
        std::vector<std::int64_t> accumulatedTokenIds;
        std::vector<TokenTiming> accumulatedTokenTimings;
        std::int64_t absoluteFrameBase = 0;
        std::int64_t processedChunks = 0;
        std::int32_t lastToken = 0;
        Array hState;
        Array cState;
        Array cacheChannel;
        Array cacheTime;
        Array cacheLen;
        Array melCache;
        Array prefetchedEncoded;
        Array prefetchedEncoderProj;
        std::optional<std::string> firstDetectedLanguage;
    };
    StreamState streamState() const;
    // Sets the frame base of the next chunk (a gated chunk advances it without decoding).
    void setAbsoluteFrameBase(std::int64_t frames);

private:
    struct StepModels;
    // The per-frame inputs of the step models: made once per frame (per drain).
    struct FrameInputs {
        Array encoderFrame;
        Array projectedFrame;  // null: no projected frame
        bool preallocationOff = false;
    };
    // One decode step's answer: the chosen class and the next predictor state.
    struct StepAnswer {
        std::int64_t token = 0;
        Array hOut;
        Array cOut;
    };
    // The per-frame loop and the drain after a speculative hit differ in their error texts, in the
    // split layout's options and in a missing joint.
    enum class StepKind { greedy, drain };
    // The decoding of one chunk up to its completion, on local copies of the predictor state.
    struct ChunkDecode {
        std::int32_t lastToken = 0;
        Array h;
        Array c;
        std::vector<std::int64_t> tokens;
    };

    void decodeChunk(ChunkDecode decode, std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer,
                     const Array& encoded, const Array& encoderProj, PrefetchTask prefetch,
                     std::uint64_t decodeStartNanos);
    StepAnswer runStep(StepKind kind, std::int32_t lastToken, const Array& h, const Array& c, const FrameInputs& frame);
    void prepareFrame(FrameInputs& frame, const Array& encoded, const Array& encoderProj, std::int64_t t);
    void emitToken(std::int64_t token, std::int64_t frame, StepAnswer& answer, ChunkDecode& decode,
                   const NemotronMultilingualTokenizer& tokenizer);
    void greedyLoop(const Array& encoded, const Array& encoderProj, std::int64_t frames, ChunkDecode& decode,
                    const NemotronMultilingualTokenizer& tokenizer);
    void speculativeDecode(const Array& encoded, const Array& encoderProj, std::int64_t frames, const Model& decoder,
                           const Model& batchedJoint, ChunkDecode& decode,
                           const NemotronMultilingualTokenizer& tokenizer);
    std::int64_t biasedRowChoice(const coreml::MLMultiArray& logits, std::int64_t row, std::int64_t unbiased,
                                 NemotronVocabularyBias& bias);
    void drain(const Array& encoded, const Array& encoderProj, std::int64_t frame, ChunkDecode& decode,
               const NemotronMultilingualTokenizer& tokenizer);
    void resetStreamStateLocked();
    // Fresh encoder caches (or state) and predictor state, no mel cache or prefetch results: what a
    // stream reset and a blank-span re-decode both start from.
    void freshDecodeStateLocked();
    void deliverPartial(const PartialCallback& callback, const std::string& text);
    bool decodeReadyLocked() const;
    void decodePendingChunk(bool withNextChunk);
    void clearModelsLocked();
    void resetBlankRescueStateLocked();

    AppLogger logger_{"NemotronMultilingualStreaming"};
    AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    coreml::MLModelConfiguration mlConfiguration_;
    NemotronMultilingualStreamingConfig config_;
    bool appendTerminalPunctuation_ = false;

    Models models_;
    std::int64_t jointNoEncProjBatchedK_ = 8;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    // Two front ends, one for the chunk and one for the prefetch; each keeps scratch buffers, so each
    // is used under its own lock.
    std::shared_ptr<const NemotronMelExtractor> melExtractor_, prefetchMelExtractor_;
    std::shared_ptr<std::mutex> melExtractorMutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::mutex> prefetchMelExtractorMutex_ = std::make_shared<std::mutex>();

    Options encoderPredictionOptions_, decoderPredictionOptions_, jointPredictionOptions_,
        decoderJointPredictionOptions_, decoderJointArgmaxPredictionOptions_, decoderJointNoEncProjPredictionOptions_,
        jointNoEncProjBatchedPredictionOptions_;
    Array encoderStepBuf_, encoderProjStepBuf_, encProjReusable_, encProjBatchReusable_, tokenInputBuf_, tokenLenBuf_;

    std::optional<std::filesystem::path> modelDirectory_;
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias_;
    // Chunk steps, loads, seeds, finish, reset and clean-up take turns; re-entrant, so that a partial
    // callback (run inside a step) may call back into the manager.
    std::recursive_mutex stepMutex_;
    std::vector<float> audioBuffer_;
    std::int64_t audioBufferOffset_ = 0;

    Array cacheChannel_, cacheTime_, cacheLen_;
    std::shared_ptr<coreml::MLState> encoderState_;  // stateful encoders, in place of the three caches
    Array melCache_;
    Array prefetchedMel_, prefetchedEncoded_, prefetchedEncoderProj_, prefetchedCacheChannel_, prefetchedCacheTime_,
        prefetchedCacheLen_;

    Array hState_, cState_;
    std::int32_t lastToken_ = 0;

    std::int32_t currentPromptId_ = 0;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    std::optional<std::string> firstDetectedLanguage_;

    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::int64_t processedChunks_ = 0;
    PartialCallback partialCallback_;

    std::int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    std::int64_t lastFinishProcessedChunks_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;

    std::int64_t vadConsecutiveLowChunks_ = 0;
    std::int64_t rescueFrameCursor_ = 0;
    bool rescueSpanOpen_ = false;
    std::int64_t rescueSpanStartFrame_ = 0, rescueSpanLastSpeechFrame_ = 0, rescueSpanSpeechWindows_ = 0,
                 rescueSpanPreRollFrames_ = 0, rescueSilentWindowRun_ = 0;
    std::vector<float> rescueSpanAudio_;
    bool rescueSpanOverflowed_ = false;
    std::vector<float> rescuePreRollTail_;
    bool inBlankRescue_ = false;

    std::uint64_t prepNanos_ = 0, encNanos_ = 0, decNanos_ = 0;
    std::int64_t chunkCount_ = 0, vadSkipCount_ = 0;
    std::int64_t specWindowsTotal_ = 0, specWindowsAllBlank_ = 0, specWindowsHitNonBlank_ = 0;
    std::int64_t detectedBlankSpanCount_ = 0, blankRescueCount_ = 0;
};

}  // namespace sonaric
