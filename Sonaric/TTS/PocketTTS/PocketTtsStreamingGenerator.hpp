#pragma once
// The streaming generator: one per streaming call, owning the call's chunks, voice, models, keys, Mimi
// state and noise generator. Its run loop conditions a fresh KV cache per chunk, runs the frame loop and
// yields every decoded frame, in order, into the call's stream; the Mimi state and the noise carry
// over between chunks so the audio continues without a seam.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Concurrency/AsyncThrowingStream.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsTextChunker.hpp"

namespace sonaric {

// One frame of a PocketTTS stream: 1920 samples at 24 kHz.
class PocketTtsAudioFrame {
public:
    const std::vector<float>& samples() const noexcept { return samples_; }
    // The generation step within the chunk, from 0.
    std::int64_t frameIndex() const noexcept { return frameIndex_; }
    std::int64_t chunkIndex() const noexcept { return chunkIndex_; }
    std::int64_t chunkCount() const noexcept { return chunkCount_; }
    // A session's utterance counter; absent in frames of the streaming generator.
    const std::optional<std::int64_t>& utteranceIndex() const noexcept { return utteranceIndex_; }

private:
    friend struct PocketTtsAudioFrameFactory;
    PocketTtsAudioFrame(std::vector<float> samples, std::int64_t frameIndex, std::int64_t chunkIndex,
                        std::int64_t chunkCount, std::optional<std::int64_t> utteranceIndex)
        : samples_(std::move(samples)),
          frameIndex_(frameIndex),
          chunkIndex_(chunkIndex),
          chunkCount_(chunkCount),
          utteranceIndex_(utteranceIndex) {}

    std::vector<float> samples_;
    std::int64_t frameIndex_ = 0, chunkIndex_ = 0, chunkCount_ = 0;
    std::optional<std::int64_t> utteranceIndex_;
};

// The family's front ends make frames; users only read them.
struct PocketTtsAudioFrameFactory {
    static PocketTtsAudioFrame make(std::vector<float> samples, std::int64_t frameIndex, std::int64_t chunkIndex,
                                    std::int64_t chunkCount, std::optional<std::int64_t> utteranceIndex) {
        return PocketTtsAudioFrame(std::move(samples), frameIndex, chunkIndex, chunkCount, utteranceIndex);
    }
};

using PocketTtsFrameStream = platform::AsyncThrowingStream<PocketTtsAudioFrame>;

class PocketTtsStreamingGenerator {
public:
    struct Configuration {
        // Shared, never copied: the text-embedding table is large.
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        PocketTtsVoiceData voiceData{};
        std::vector<PocketTtsTextChunk> chunks{};
        std::shared_ptr<coreml::MLModel> condModel{};
        // The batched conditioning model, or condModel again when batching is not used.
        std::shared_ptr<coreml::MLModel> condPrefillModel{};
        bool useCondPrefill = false;
        std::shared_ptr<coreml::MLModel> stepModel{};
        std::shared_ptr<coreml::MLModel> flowModel{};
        std::shared_ptr<coreml::MLModel> mimiModel{};
        PocketTtsLayerKeys condLayerKeys{};
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys{};
        PocketTtsLayerKeys flowlmLayerKeys{};
        PocketTtsMimiKeys mimiKeys{};
        // The initial state of the stream (PocketTtsMimiState::loadInitial).
        PocketTtsMimiState mimiState{};
        std::uint64_t seed = 0;
        float temperature = 0.7f;
        PocketTtsLanguage language = PocketTtsLanguage::english;
    };

    // Refuses a configuration without its models (std::invalid_argument).
    explicit PocketTtsStreamingGenerator(Configuration configuration);

    // Reports everything through the continuation: the frames, then exactly one finish (normal, or
    // with the error that ended generation). Cancellation of the running task ends the stream
    // normally. A generator runs once; a second run finishes its stream with an error.
    void run(const PocketTtsFrameStream::Continuation& continuation);

    // An unbounded stream fed by `run` in an independent task of its own (the caller's priority and
    // task-local values); when the consumer stops reading (the stream ends early), the task is cancelled.
    static PocketTtsFrameStream start(std::shared_ptr<PocketTtsStreamingGenerator> generator);

private:
    void runChunks(const PocketTtsFrameStream::Continuation& continuation);

    Configuration config_;
    std::int64_t chunkCount_;
    SeededRNG rng_;
    std::atomic<bool> started_{false};
};

}  // namespace sonaric
