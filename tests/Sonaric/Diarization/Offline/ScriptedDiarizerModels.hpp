#pragma once
// Scripted stand-ins for the four offline-diarizer models, recording how they were called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace scripted {

// What the models saw, guarded for the workers' threads.
struct Calls {
    std::mutex mutex;
    std::vector<std::int64_t> segmentationBatches;  // windows per segmentation call
    std::vector<std::vector<float>> windows;        // each window's audio, when recorded
    std::atomic<int> fbank{0};
    std::vector<float> lastFbankAudio;
    std::atomic<int> embedding{0};
    std::vector<std::int64_t> pldaBatches;  // rows per PldaRho call (warm-ups included)
    std::vector<std::vector<float>> embeddingWeights;
};

// Which class wins frame `frame` of a window (whose audio is given).
using Winner = std::function<std::int64_t(const std::vector<float>& window, std::int64_t frame)>;

struct SegmentationOptions {
    std::int64_t windowSamples = 160000;
    std::int64_t frames = 10;
    std::int64_t classes = 7;
    int rank = 3;
    std::string outputName = "segments";
    bool recordWindows = false;
    Winner winner = nullptr;  // class 0 everywhere when empty
};

// "audio" [1...32, 1, W] -> scores 5 for the winner and 0 for the other classes.
std::shared_ptr<coreml::MLModel> segmentation(const SegmentationOptions& options, std::shared_ptr<Calls> calls);

// "audio" [1, 1, W] -> "fbank_features" [1, 1, 2, W / 160]: row 0 the sum of each 160-sample block,
// row 1 all ones.
std::shared_ptr<coreml::MLModel> fbank(std::int64_t windowSamples, std::shared_ptr<Calls> calls);

// "fbank_features" + "weights" [1, F] -> "embedding" [1, 256]: `make` of the weights, or by default
// a fixed direction scaled by the weights' sum.
std::shared_ptr<coreml::MLModel> embedding(
    std::int64_t windowSamples, std::int64_t weightFrames, std::shared_ptr<Calls> calls,
    std::function<std::vector<float>(const std::vector<float>& weights)> make = nullptr);

// "embeddings" [1...32, 256] -> "rho" [n, 128]: the first 128 values of each row.
std::shared_ptr<coreml::MLModel> pldaRho(std::shared_ptr<Calls> calls);

}  // namespace scripted
