#pragma once

// A PocketTTS session: one voice conditioned once, texts enqueued piece by piece, and every utterance's
// 24 kHz frames read, in order, from one stream. Sessions come from makeSession (KV-cache placements)
// or makeStateSession (the stateful placement), each of which starts the session before returning it.

#include <cstdint>
#include <memory>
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

    // The frames of every utterance, in order. Never blocks. The session holds the stream too, so
    // dropping the handed-out copies does not stop it: call cancel() (or finish()) to end it.
    PocketTtsFrameStream frames() const { return frames_; }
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
    PocketTtsFrameStream frames_;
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
