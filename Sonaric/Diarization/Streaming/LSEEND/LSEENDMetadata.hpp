#pragma once
// The configuration an LS-EEND model carries in its own metadata (the creator-defined "config" entry,
// a JSON object): chunk geometry, the front end's audio and mel settings, and the sizes of the model's
// recurrent state.

#include <cstdint>
#include <string>
#include <string_view>

namespace sonaric {

struct LSEENDMetadata {
    std::int64_t chunkSize = 0;         // model frames per chunk (outputs of one prediction)
    float frameDurationSeconds = 0.0f;  // seconds per model frame
    std::int64_t maxSpeakers = 0;       // speaker slots of the output probabilities
    std::int64_t sampleRate = 0;        // Hz of the front end's audio
    std::int64_t maxNspks = 0;          // speaker dimension of the decoder's retention state
    std::int64_t hopLength = 0;         // mel hop in samples
    std::int64_t winLength = 0;         // analysis window in samples
    std::int64_t nMels = 0;             // mel bands per frame
    std::int64_t contextSize = 0;  // mel frames of left context; the right context is contextSize - subsampling + 1
    std::int64_t subsampling = 0;  // mel frames per model frame
    std::int64_t convDelay = 0;    // model frames by which the output lags the input
    std::int64_t nUnits = 0;       // hidden units per frame
    std::int64_t nHeads = 0;       // attention heads
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // (chunkSize - 1) x subsampling + 2 x contextSize + 1: mel frames of a chunk with both contexts.
    std::int64_t melFrames() const noexcept { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength.
    std::int64_t nFFT() const noexcept;
    std::int64_t headDim() const noexcept { return nUnits / nHeads; }

    // Decodes the "config" text. Keys may be in snake case (chunk_size) or lower camel case
    // (chunkSize); all sixteen are required. Throws platform::DecodingError for text that is not such
    // an object, and LSEENDError::initializationFailed for values no front end or state can be built
    // from (validate()).
    static LSEENDMetadata decode(std::string_view json);

    // Refuses sizes that are not positive (convDelay and contextSize may be 0), a zero head count, a
    // chunk window (melFrames) shorter than the chunk's subsampling x chunkSize frames, a hop longer
    // than half the transform, a frame duration that is not a positive finite number, and tensor or
    // chunk sizes beyond what one process should allocate: a model file must not be able to make the
    // front end divide by zero or ask for unbounded memory. Throws LSEENDError::initializationFailed.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// "chunk_size" -> "chunkSize": each underscore inside the key is dropped and the letter after it made
// upper case; leading and trailing underscores and keys without underscores stay as they are.
std::string convertFromSnakeCase(std::string_view key);

}  // namespace sonaric
