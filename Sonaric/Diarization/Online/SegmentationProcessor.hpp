#pragma once
// The online diarizer's segmentation stage: one window of audio through the powerset segmentation
// model, decoded into hard activity values (0 or 1) of three local speakers per frame.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"

namespace coreml {
class MLModel;
class MLDictionaryFeatureProvider;
}  // namespace coreml

namespace sonaric {

// [batch][frame][local speaker]; the decoder fills one batch item of F frames of three values.
using SpeakerActivity = std::vector<std::vector<std::vector<float>>>;

struct SegmentationResult {
    SpeakerActivity segments;
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> featureProvider;  // the prediction, as it came
};

class SegmentationProcessor {
public:
    static constexpr std::int64_t localSpeakers = 3;
    static constexpr std::int64_t powersetClasses = 7;

    SegmentationProcessor();

    // Feeds the first `chunkSize` samples (zero-padded when fewer) as "audio" [1, 1, chunkSize] and
    // decodes batch item 0 of "segments" [batch, F, C]: per frame the highest-scoring class (the
    // lowest index among equals) mapped through the powerset table. Throws
    // DiarizerError::memoryAllocationFailed for an input that cannot be allocated, the model's error,
    // and DiarizerError::processingFailed for a missing "segments" output or one that cannot be read
    // as powerset scores (rank below 3, an empty batch, no classes or more than seven, or another
    // element type than 32-bit float).
    SegmentationResult getSegments(std::span<const float> audioChunk, const coreml::MLModel& segmentationModel,
                                   std::int64_t chunkSize);

    const AppLogger& logger() const noexcept { return logger_; }

private:
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaric
