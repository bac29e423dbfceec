#pragma once
// How a diarizer timeline turns frame probabilities into speaker segments: the slot count, the frame
// duration, the onset/offset hysteresis, pad frames, minimum speech and gap lengths, how much history
// is kept, and in which scale segment activity is reported.
//
// Lengths are stored in frames. The seconds forms convert with the frame duration, rounding halves
// away from zero; a conversion that has no 64-bit frame count (zero frame duration, a non-finite
// value, a quotient beyond the 64-bit range) throws DiarizerTimelineError instead of storing an
// arbitrary number.

#include <cstdint>
#include <optional>

namespace sonaric {

// The scale in which the timeline reports a segment's mean activity.
enum class DiarizerActivityType {
    sigmoids,  // the probabilities themselves
    logits,    // ln(p / (1 - p)), with p clamped to [1e-6, 0.999999]
};

// The function the timeline applies to each probability it counts into a segment's activity.
using DiarizerActivityFunction = float (*)(float);
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) noexcept;
// The logit of a probability clamped to [1e-6, 0.999999], in single precision; NaN stays NaN.
float clampedLogit(float probability) noexcept;

struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;                 // speaker slots n of the model output
    float frameDurationSeconds = 0.08f;           // seconds per model frame
    float onsetThreshold = 0.5f;                  // a silent slot starts a run strictly above this
    float offsetThreshold = 0.5f;                 // a speaking slot goes on at or above this
    std::int64_t onsetPadFrames = 0;              // frames added before a run's onset frame
    std::int64_t offsetPadFrames = 0;             // frames added after a run's last active frame
    std::int64_t minFramesOn = 0;                 // shortest run, onset to first frame below the offset threshold
    std::int64_t minFramesOff = 0;                // longest gap across which a run merges into the pending segment
    std::optional<std::int64_t> maxStoredFrames;  // finalized frames whose probabilities are kept; none: all
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // whether the timeline records segments in its speakers

    DiarizerTimelineConfig() = default;

    // Absent numSpeakers becomes 1 and absent frameDurationSeconds 0.08; the rest is stored as given.
    // Note that activityType comes before maxStoredFrames here.
    DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                           float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
                           std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
                           DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                           std::optional<std::int64_t> maxStoredFrames = std::nullopt, bool storeSegments = true);

    // The same with the four lengths in seconds, converted with the effective frame duration.
    static DiarizerTimelineConfig fromSeconds(std::optional<std::int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                              std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                              bool storeSegments = true);

    // Thresholds 0.5 and 0.5, every length 0, no frame limit, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig(4, 0.08), made once.
    static const DiarizerTimelineConfig& sortformerDefault();

    // Frame count x frame duration; the setters divide by the frame duration and round.
    float onsetPadSeconds() const noexcept;
    float offsetPadSeconds() const noexcept;
    float minDurationOn() const noexcept;
    float minDurationOff() const noexcept;
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

// seconds / frameDurationSeconds in single precision, rounded to nearest with halves away from zero.
// Throws DiarizerTimelineError::unrepresentableFrameCount when that is not a finite value within the
// 64-bit range.
std::int64_t framesForSeconds(float seconds, float frameDurationSeconds);

}  // namespace sonaric
