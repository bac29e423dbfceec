#pragma once
// The speaker-cache state of the Nemotron-3 diarizer and its update after every chunk.
//
// Between chunks the model sees two banks of pre-encode embeddings in front of the new chunk: a FIFO of
// the most recent frames and a speaker cache of frames chosen to represent every speaker heard so far.
// The update appends the chunk's core frames to the FIFO, moves the oldest ones into the cache when the
// FIFO overflows, and compresses an overflowing cache back to its capacity by a per-speaker score.

#include <cstdint>
#include <span>
#include <vector>

#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"

namespace sonaric {

// Embeddings are frame-major with preEncoderDims values per frame, predictions with numSpeakers.
struct Nemotron3StreamingState {
    std::vector<float> spkcache;  // spkcacheLen rows; rows past spkcacheLength are zero
    std::int64_t spkcacheLength = 0;
    std::vector<float> spkcachePreds;  // spkcacheLen rows
    bool spkcacheCompressed = false;   // true from the first compression on
    std::vector<float> fifo;           // fifoLen rows, oldest first; rows past fifoLength are zero
    std::int64_t fifoLength = 0;
    std::vector<float> fifoPreds;  // fifoLen rows: the latest model predictions of the FIFO rows

    // Zero-filled arrays of their full sizes, both banks empty.
    explicit Nemotron3StreamingState(const Nemotron3Config& config);
};

// The 10-ms speaker probabilities of one chunk's core, frame-major.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    std::int64_t numSpeakers = Nemotron3Config::numSpeakers;
};

// One speaker turn as the diarizer reports it.
struct Nemotron3Segment {
    std::int64_t speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;
};

class Nemotron3StateUpdater {
public:
    // `silenceEmbedding` fills the empty slots of a compressed cache; it needs preEncoderDims values.
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    const Nemotron3Config& config() const noexcept { return config_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }

    // `chunkEmbeddings` holds the chunk's chunkEncFrames rows, `chunkEncLength` its valid frames from the
    // first row; `predictions` and `highResPredictions` follow the packed order (cache rows, FIFO rows,
    // chunk rows); `lc` and `rc` are the chunk's contexts in encoder frames. Throws
    // Nemotron3Error::invalidState for a state, silence embedding or contexts that do not fit the
    // configuration and inferenceFailed for model outputs shorter than the rows read; the state is
    // unchanged then.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc, std::int64_t rc) const;

    // Reduces `rows` candidate frames (embeddings and predictions, frame-major) to spkcacheLen frames.
    // The update calls it when the cache overflows; it is public for tests and tools.
    void compress(std::span<const float> embeddings, std::span<const float> predictions, std::int64_t rows,
                  std::vector<float>& outEmbeddings, std::vector<float>& outPredictions) const;

private:
    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace sonaric
