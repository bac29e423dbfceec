#pragma once
// The chunks of a whole recording for the Sortformer model: the log-mel spectrogram of all the audio at
// once (centred framing, the diarizer's front end), walked core by core with the configuration's left
// and right context. A chunk is given only with its full core and its full right context, so the mel
// frames after the last such chunk are never given.
//
//   SortformerFeatureLoader loader(config, samples);        // 16 kHz
//   while (auto chunk = loader.next()) run(chunk->chunkFeatures, chunk->chunkLength, ...);

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"

namespace sonaric {

class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures;  // frame-major, melFeatures values per frame
        std::int64_t chunkLength = 0;      // valid mel frames of the chunk
        std::int64_t leftOffset = 0;       // mel frames of left context before the core
        std::int64_t rightOffset = 0;      // mel frames of right context after the core
    };

    // Throws SortformerError::configurationError for a geometry the configuration's initialiser would
    // have refused (a core below one model frame, negative contexts), which would otherwise divide by
    // zero or cut backwards.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The number of chunks next() gives in all: max(0, (featLength - rc) / chunkLen).
    std::int64_t numChunks() const noexcept { return numChunks_; }
    std::int64_t featLength() const noexcept { return featLength_; }

    std::optional<Chunk> next();

private:
    std::int64_t numChunks_ = 0;
    std::int64_t lc_ = 0;
    std::int64_t rc_ = 0;
    std::int64_t chunkLen_ = 0;
    std::int64_t melFeatures_ = SortformerConfig::melFeatures;
    std::vector<float> featSeq_;
    std::int64_t featLength_ = 0;
    std::int64_t featSeqLength_ = 0;
    std::int64_t startFeat_ = 0;
    std::int64_t endFeat_ = 0;
};

namespace sortformer_detail {

// Refuses with SortformerError::configurationError the values the configuration's initialiser would
// have normalised (chunkLen below 1, a speaker cache without room for every speaker, an update period
// outside [chunkLen, fifoLen + chunkLen]) and negative contexts, FIFO or silence slots: a
// configuration edited after construction can hold them.
void checkProcessingGeometry(const SortformerConfig& config);

}  // namespace sortformer_detail

}  // namespace sonaric
