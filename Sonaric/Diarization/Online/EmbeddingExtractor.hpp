#pragma once
// The online diarizer's embedding stage: one 256-value speaker embedding per frame mask of one
// window, from the speaker-embedding model.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class EmbeddingExtractor {
public:
    static constexpr std::int64_t embeddingSize = 256;
    static constexpr std::int64_t windowSamples = 160000;  // row 0 of "waveform"
    static constexpr std::int64_t batchRows = 3;

    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    // One embedding per mask, in mask order, as the model gives them (not normalised). The audio goes
    // into "waveform" [3, 160000] (row 0, repeated to fill 10 s when shorter), each mask into row 0
    // of "mask" [3, F] (cut to the frames the audio covers and repeated likewise). A mask whose sum
    // is below the threshold, or a model without an "embedding" output, gives 256 zeros without a
    // prediction being run or read. Throws DiarizerError::memoryAllocationFailed before any
    // prediction, the model's error (dropping what was computed), and DiarizerError::processingFailed
    // for masks of differing lengths or an "embedding" output of fewer than 256 values.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const std::shared_ptr<coreml::MLModel>& wespeakerModel() const noexcept { return wespeakerModel_; }
    const AppLogger& logger() const noexcept { return logger_; }

private:
    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonaric
