#pragma once
// The complete segmentation of a recording: per analysis window and frame, the powerset class
// log-probabilities and the activity of each local speaker slot.

#include <cstdint>
#include <vector>

#include "Sonaric/Diarization/Offline/FrameMatrix.hpp"

namespace sonaric {

struct SegmentationOutput {
    // [window][frame][class]: natural-log probabilities of the powerset classes.
    std::vector<FrameMatrix> logProbs;
    // [window][frame][local speaker]: activity, 0.0 or 1.0.
    std::vector<FrameMatrix> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    // Start time of each window, in seconds.
    std::vector<double> chunkOffsets;
    // Seconds per frame: the window length divided by numFrames.
    double frameDuration = 0;
};

}  // namespace sonaric
