#pragma once
// One analysis window of the segmentation, handed on while segmentation still runs.

#include <cstdint>

#include "Sonaric/Diarization/Offline/FrameMatrix.hpp"

namespace sonaric {

struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameMatrix logProbs;        // [frame][class]
    FrameMatrix speakerWeights;  // [frame][local speaker]
};

}  // namespace sonaric
