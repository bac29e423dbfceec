#pragma once

// A PocketTTS session: one voice conditioned once, texts enqueued piece by piece, and every utterance's
// 24 kHz frames read, in order, from one stream. Sessions come from makeSession (KV-cache placements)
// or makeStateSession (the stateful placement), each of which starts the session before returning it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Concurrency/AsyncStream.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsKVCache.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"

namespace sonaric {

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    // What a factory fills in. A session takes the stateful path exactly when `stateModels` is present.
    struct Fields {
        std::shared_ptr<coreml::MLModel> condModel{};
        std::shared_ptr<coreml::MLModel> condPrefillModel{};
        bool useCondPrefill = false;
        std::shared_ptr<coreml::MLModel> stepModel{};
        std::shared_ptr<coreml::MLModel> flowModel{};
        std::shared_ptr<coreml::MLModel> mimiModel{};
        std::optional<PocketTtsLayerKeys> condLayerKeys{};
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys{};
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys{};
        PocketTtsMimiKeys mimiKeys{};
        std::optional<PocketTtsKVCacheState> voiceKVSnapshot{};
        std::shared_ptr<const PocketTtsConstantsBundle> constants{};
        float temperature = 0.7f;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        std::int64_t maxTokensPerChunk = 0;
        std::int64_t voiceCachePosition = 0;
        PocketTtsMimiState mimiState{};
        std::uint64_t seed = 0;
        std::optional<PocketTtsStateModels> stateModels{};
        std::optional<PocketTtsVoiceData> stateVoiceData{};
    };

    // Builds the session and starts its run loop (used by the factories). The run loop keeps the
    // session alive until it ends, so a creator may drop its reference after finish().
    static std::shared_ptr<PocketTtsSession> start(Fields fields);

    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;
    ~PocketTtsSession();

    // The frames of every utterance, in order. Never blocks. The session holds the stream only until
    // it is first handed out: keep a copy while reading, since once every copy handed out is gone
    // the stream ends and the session cancels itself. A later call gives another copy (or, after
    // that end, what was still buffered).
    PocketTtsFrameStream frames() const;
    // Queues one utterance; never spoken once finish() or cancel() was called. Never blocks.
    void enqueue(std::string text) const;
    // Closes the input; queued texts are still spoken, then the frame stream ends. Never blocks.
    void finish() const noexcept;
    // Stops generation at its next check and returns once the run loop has ended.
    void cancel() const;

    bool isStateSession() const noexcept { return fields_.stateModels.has_value(); }

private:
    using FramePair = std::pair<PocketTtsFrameStream, PocketTtsFrameStream::Continuation>;
    using TextPair = std::pair<platform::AsyncStream<std::string>, platform::AsyncStream<std::string>::Continuation>;
    explicit PocketTtsSession(Fields fields);
    PocketTtsSession(Fields fields, FramePair framePair, TextPair textPair);
    void startGeneration();
    void runLoop();
    void generateChunk(const PocketTtsTextChunk& chunk, std::int64_t index, std::int64_t count, std::int64_t utterance);
    void generateKVChunk(const PocketTtsTextChunk& chunk, std::int64_t index, std::int64_t count,
                         std::int64_t utterance);
    void generateStateChunk(const PocketTtsTextChunk& chunk, std::int64_t index, std::int64_t count,
                            std::int64_t utterance);

    Fields fields_;
    mutable std::mutex framesMutex_;
    mutable std::optional<PocketTtsFrameStream> unclaimedFrames_;
    PocketTtsFrameStream::WeakReference framesReference_;
    PocketTtsFrameStream::Continuation frameContinuation_;
    platform::AsyncStream<std::string> textStream_;
    platform::AsyncStream<std::string>::Continuation textContinuation_;
    platform::Task<void> generationTask_;
    SeededRNG rng_;
    std::unique_ptr<PocketTtsStateEngine> stateEngine_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;
};

// 8 bytes of the system's secure random source, for a session without a seed.
std::uint64_t pocketTtsRandomSeed();

class PocketTtsModelStore;

namespace pockettts_detail {

// What the KV-cache front ends (the session factory and the streaming entry) take from a store, read
// in one fixed order: the first missing item fails with PocketTTSError::modelNotFound and its
// sentence. Batched conditioning is used when the store has both the cond_prefill model and its
// keys; otherwise the cond_step model also serves as the prefill model. Then the initial Mimi state
// is loaded and the BOS embedding checked; their errors pass through.
struct KVPipeline {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<coreml::MLModel> condModel, prefillModel, stepModel, flowModel, mimiModel;
    bool useCondPrefill = false;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path root;
    PocketTtsMimiState mimiState;
};
KVPipeline readKVPipeline(const PocketTtsModelStore& store);

}  // namespace pockettts_detail

namespace PocketTtsSessionFactory {

// A started session for the bound model store (the KV-cache placements; the stateful placement is
// handed to makeStateSession with 512 tokens per chunk).
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voice, std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language, float temperature);

// A started stateful-placement session for the bound model store.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voice, std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, std::int64_t maxTokensPerChunk,
                                                   float temperature);

}  // namespace PocketTtsSessionFactory

}  // namespace sonaric
