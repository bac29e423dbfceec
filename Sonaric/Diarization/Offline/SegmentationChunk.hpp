#pragma once
// One analysis window of the segmentation, handed on while segmentation still runs.

#include <cstdint>
#include <vector>

namespace sonaric {

struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;        // [frame][class]
    std::vector<std::vector<float>> speakerWeights;  // [frame][local speaker]
};

}  // namespace sonaric
