/*
 * Constructs a speaker turn; the id is left to platform::UUID's default constructor, and every
 * other field takes its argument unchecked, so the end time may precede the start time.
 */
#include "Sonaric/Diarization/Online/TimedSpeakerSegment.hpp"

#include <utility>

namespace sonaric {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

}  // namespace sonaric
