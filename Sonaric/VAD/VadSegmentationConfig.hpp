#pragma once
// Thresholds and durations of speech segmentation, shared by offline segments and streaming events.
// Durations are seconds.
//
// The memberwise constructor refuses any value outside its range with std::invalid_argument; the
// fields stay settable, so every operation that reads a configuration checks it again the same way.

#include <cstdint>
#include <optional>

namespace sonaric {

struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;               // >= 0: a shorter segment is dropped
    double minSilenceDuration = 0.75;              // >= 0: silence that ends a segment
    double maxSpeechDuration = 14.0;               // > 0, infinity for no limit: longest segment before a split
    double speechPadding = 0.1;                    // >= 0: audio added before and after each segment
    float silenceThresholdForSplit = 0.3f;         // 0...1: a silence this quiet is a preferred split point
    std::optional<float> negativeThreshold;        // none or 0...1: below it a chunk counts as silence
    float negativeThresholdOffset = 0.15f;         // >= 0: distance of the silence threshold below the speech one
    double minSilenceAtMaxSpeech = 0.098;          // >= 0: a silence longer than this is a split candidate
    bool useMaxPossibleSilenceAtMaxSpeech = true;  // no quiet candidate: split at the longest (else latest)

    VadSegmentationConfig() = default;
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);

    static VadSegmentationConfig defaultConfig() { return {}; }

    // Throws std::invalid_argument naming the first field out of range: a NaN anywhere, a negative
    // or infinite duration (maxSpeechDuration may be infinite but must be above 0), a threshold
    // outside 0...1, a negative offset, or a duration whose sample count at 16 kHz exceeds 2^53.
    void validate() const;

    // `negativeThreshold` when set; otherwise base - offset, raised to 0.01 when 0.01 or less.
    float effectiveNegativeThreshold(float baseThreshold) const noexcept;

    bool operator==(const VadSegmentationConfig&) const = default;
};

}  // namespace sonaric
