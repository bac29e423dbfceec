/*
 * Builds timeline segments from frames or from seconds, and merges one segment's range and
 * activity into another.
 */
#include "Sonaric/Diarization/Streaming/DiarizerSegment.hpp"

#include "Sonaric/Diarization/Streaming/DiarizerTimelineConfig.hpp"

namespace sonaric {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_),
      startFrame(startFrame_),
      endFrame(endFrame_),
      isFinalized(finalized),
      activity(activity_),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    // Each time is converted on its own with the same frame duration, which the segment also
    // keeps.
    return DiarizerSegment(speakerIndex, framesForSeconds(startTime, frameDurationSeconds),
                           framesForSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
    const float selfLength = static_cast<float>(length());
    const float otherLength = static_cast<float>(other.length());
    const float total = selfLength + otherLength;
    // Length-weighted mean: a segment of 10 frames at 0.8 absorbing 30 frames at 0.4 gives (8 +
    // 12) / 40 = 0.5.
    activity = total > 0.0f ? (activity * selfLength + other.activity * otherLength) / total : 0.0f;
    // The bounds take the union even when the ranges are apart, so any gap between the two becomes
    // part of this segment.
    if (other.startFrame < startFrame) startFrame = other.startFrame;
    if (other.endFrame > endFrame) endFrame = other.endFrame;
}

}  // namespace sonaric
