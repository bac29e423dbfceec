#pragma once
// The result of the offline diarizer's preparation phase: the audio, its segmentation and every
// timed embedding, with the time each part took. Callers outside the diarizer only read the two
// counts and hand the value back for clustering.

#include <cstdint>
#include <memory>
#include <vector>

#include "Sonaric/Diarization/Offline/SegmentationOutput.hpp"
#include "Sonaric/Diarization/Offline/TimedEmbedding.hpp"

namespace sonaric {

class AudioSampleSource;

struct PreparedDiarization {
    // Kept for re-embedding stretches of audio during reconstruction.
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;  // in the order produced
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    std::int64_t embeddingCount() const noexcept { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    std::int64_t segmentationChunkCount() const noexcept { return segmentation.numChunks; }
};

}  // namespace sonaric
