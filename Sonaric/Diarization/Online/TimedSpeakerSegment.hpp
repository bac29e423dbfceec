#pragma once
// One speaker turn of a diarization result. Every value made gets a fresh identity, so two turns with
// equal contents are still distinct.

#include <string>
#include <vector>

#include "Platform/Foundation/UUID.hpp"

namespace sonaric {

class TimedSpeakerSegment {
public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    const platform::UUID& id() const noexcept { return id_; }
    const std::string& speakerId() const noexcept { return speakerId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    float startTimeSeconds() const noexcept { return startTimeSeconds_; }
    float endTimeSeconds() const noexcept { return endTimeSeconds_; }
    // Larger is more reliable; the scale is the producer's.
    float qualityScore() const noexcept { return qualityScore_; }
    // end - start, not clamped.
    float durationSeconds() const noexcept { return endTimeSeconds_ - startTimeSeconds_; }

    // Identity, as the id says: equal contents with different ids are different turns.
    friend bool operator==(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) noexcept {
        return a.id_ == b.id_;
    }

private:
    platform::UUID id_;
    std::string speakerId_;
    std::vector<float> embedding_;
    float startTimeSeconds_;
    float endTimeSeconds_;
    float qualityScore_;
};

}  // namespace sonaric
