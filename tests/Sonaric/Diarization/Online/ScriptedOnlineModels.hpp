#pragma once
// Scripted stand-ins for the online diarizer's two models, recording what they were given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace onlinescripted {

struct Calls {
    int segmentation = 0;
    std::vector<float> lastAudio;  // the whole "audio" input of the last segmentation call
    int embedding = 0;
    std::vector<std::vector<float>> waveformRows0;  // row 0 of "waveform", per embedding call
    std::vector<std::vector<float>> maskRows0;      // row 0 of "mask", per embedding call
    std::vector<std::vector<float>> maskRowsRest;   // rows 1 and 2 of "mask", per embedding call
};

// Scores of one frame: `classes` values. Called with the segmentation call's index and the frame.
using FrameScores = std::function<std::vector<float>(int call, std::int64_t frame)>;

struct SegmentationOptions {
    std::int64_t frames = 589;
    std::int64_t classes = 7;
    std::vector<std::int64_t> shape = {};  // the output shape; {1, frames, classes} when empty
    std::string outputName = "segments";
    FrameScores scores = nullptr;  // all equal (class 0) when empty
};

std::shared_ptr<coreml::MLModel> segmentation(SegmentationOptions options, std::shared_ptr<Calls> calls);

// A frame-scores function from the winning class of each frame (5 for the winner, 0 elsewhere).
FrameScores winners(std::function<std::int64_t(int call, std::int64_t frame)> winner);

struct EmbeddingOptions {
    std::int64_t frames = 589;
    std::string outputName = "embedding";
    std::vector<std::int64_t> outputShape = {3, 256};
    // Row 0's embedding from row 0 of the waveform and of the mask; a fixed vector when empty.
    std::function<std::vector<float>(const std::vector<float>& waveform, const std::vector<float>& mask)> make =
        nullptr;
};

std::shared_ptr<coreml::MLModel> embedding(EmbeddingOptions options, std::shared_ptr<Calls> calls);

}  // namespace onlinescripted
