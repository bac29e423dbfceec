#pragma once
// One speaker embedding of one local speaker in one analysis window, with its PLDA feature.

#include <cstdint>
#include <vector>

namespace sonaric {

struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;    // column of the window's speaker weights
    std::int64_t startFrame = 0;      // first frame of the mask
    std::int64_t endFrame = 0;        // last frame of the mask (inclusive)
    std::vector<float> frameWeights;  // the mask, one value per frame of the window
    double startTime = 0;             // seconds in the recording
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

}  // namespace sonaric
