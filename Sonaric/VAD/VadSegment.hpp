#pragma once
// Offline speech segmentation: turns the detector's per-chunk probabilities into the speech
// segments of a whole recording.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Sonaric/VAD/VadSegmentationConfig.hpp"

namespace sonaric {

// One speech region, seconds from the start of the audio.
class VadSegment {
public:
    VadSegment(double startTime, double endTime) : startTime_(startTime), endTime_(endTime) {}

    double startTime() const noexcept { return startTime_; }
    double endTime() const noexcept { return endTime_; }
    double duration() const noexcept { return endTime_ - startTime_; }
    // Seconds times the rate, truncated toward zero (0 for a product that is not a number, and the
    // nearest end of the integer range for one beyond it).
    std::int64_t startSample(double sampleRate) const noexcept;
    std::int64_t endSample(double sampleRate) const noexcept;
    std::int64_t sampleCount(double sampleRate) const noexcept {
        return endSample(sampleRate) - startSample(sampleRate);
    }

    bool operator==(const VadSegment&) const = default;

private:
    double startTime_;
    double endTime_;
};

namespace VadSegmentation {

// The speech threshold T (the detector's default threshold without a negative threshold, else the
// negative threshold plus its offset, at most 1) and the silence threshold N derived from it.
struct Thresholds {
    float speech;
    float silence;
};
Thresholds thresholds(float defaultThreshold, const VadSegmentationConfig& config) noexcept;

// The configuration's durations in samples at 16 kHz, truncated toward zero. `maxSpeech` is none
// for an infinite maximum, else its samples less one chunk and twice the padding, at least 0.
// Throws std::invalid_argument for a configuration out of range.
struct SampleLimits {
    std::int64_t minSpeech;
    std::int64_t minSilence;
    std::int64_t pad;
    std::int64_t splitSilence;
    std::optional<std::int64_t> maxSpeech;
};
SampleLimits sampleLimits(const VadSegmentationConfig& config);

// Speech regions as (start, end) sample pairs, padded and clamped to 0...totalSamples, from the
// probabilities of consecutive 4,096-sample chunks. Throws std::invalid_argument for a
// configuration out of range.
std::vector<std::pair<std::int64_t, std::int64_t>> speechSampleRanges(std::span<const float> probabilities,
                                                                      std::int64_t totalSamples, float defaultThreshold,
                                                                      const VadSegmentationConfig& config);

// The ranges as segments in seconds at 16 kHz.
std::vector<VadSegment> segments(std::span<const float> probabilities, std::int64_t totalSamples,
                                 float defaultThreshold, const VadSegmentationConfig& config);

// The samples of each segment: [start x 16000, end x 16000), each truncated and clamped to the input.
std::vector<std::vector<float>> segmentSamples(std::span<const float> samples, const std::vector<VadSegment>& segments);

}  // namespace VadSegmentation

}  // namespace sonaric
