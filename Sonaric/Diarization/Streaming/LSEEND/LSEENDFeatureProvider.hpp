#pragma once
// The streaming front end of the LS-EEND diarizer. It takes audio in pieces of any length and rate,
// converts it to the model's rate, turns it into log10-mel frames with cumulative mean normalisation,
// and cuts the frames into overlapping chunks of exactly the model's input size, each loaded into the
// one LSEENDInput that also carries the recurrent state. It can flush the end of a stream with
// silence, and snapshot and roll back its whole state (speaker enrolment relies on both).
//
// Audio moves through the audio queue (samples), the mel queue (normalised frames) and the input's
// tensors (one chunk at a time). Every operation takes the provider's lock for its whole duration,
// so one thread may enqueue while another emits; `emitNextChunk` hands out the shared input after
// releasing the lock, and only one consumer may emit and predict at a time.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDInput.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDMetadata.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/StreamingChunkQueue.hpp"

namespace sonaric {

class LSEENDFeatureProvider {
public:
    // The front end's complete stream position. Move-only: it owns a copy of the recurrent state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    // 1 / ln 10 with both steps in single precision (one unit in the last place below the float
    // nearest to the exact value): turns natural logarithms into base-10 ones.
    static constexpr float log10Scale = 0.43429446f;

    // Sizes from the metadata (validated first: LSEENDError::initializationFailed for unusable
    // values); the queues, normalisation and state from the snapshot when one is given
    // (LSEENDError::invalidInputSize for a snapshot of another geometry).
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> snapshot = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const AudioConverter& converter() const noexcept { return converter_; }
    // hopLength x (contextSize + convDelay x subsampling) + nFFT / 2: the silence that pushes the last
    // real audio through the right context and the model's delay.
    std::int64_t flushSampleCount() const noexcept { return flushSampleCount_; }

    // Chunks ready in the mel queue.
    std::int64_t readyChunks() const;
    // Appends samples (resampled from `sourceSampleRate` when given and different; nothing is appended
    // when resampling fails) and, when asked, turns whole audio chunks into mel frames at once.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sourceSampleRate, bool eagerPreprocessing);
    // Reads the whole file at the model's rate (before taking the lock), appends and preprocesses it.
    // Returns the number of samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& url);
    // Appends flushSampleCount zeros and then as many as make the unread audio end on a whole chunk;
    // with `flush`, preprocesses.
    void drainRightContextWithSilence(bool flush);
    // The input loaded with the next chunk, its mask window and warm-up count; nullptr when no chunk
    // is ready. Always the same object.
    LSEENDInput* emitNextChunk();

    Snapshot takeSnapshot() const;
    // Restores queues and normalisation; the recurrent state too unless `keepingState`. A snapshot of
    // another geometry throws LSEENDError::invalidInputSize and changes nothing.
    void rollback(Snapshot snapshot, bool keepingState);
    // Zeros the normalisation, the mask position and the state, and empties both queues.
    void reset();

private:
    LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> snapshot, int);
    void preprocessUnlocked();

    LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    std::optional<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;  // convDelay zeros, then chunkSize ones
    std::int64_t flushSampleCount_;
    std::int64_t chunkFrames_;
    std::int64_t nMels_;
};

}  // namespace sonaric
