#pragma once
// Failures of the diarizer timeline: prediction arrays that do not hold whole frames, and the
// configurations, snapshots and conversions it cannot work with.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class DiarizerTimelineError : public ErrorEnumeration<DiarizerTimelineError> {
public:
    enum class Case {
        misalignedFinalizedPredictions,  // (count, speaker count)
        misalignedTentativePredictions,  // (count, speaker count)
        invalidSpeakerCount,             // (speaker count): a timeline needs at least one slot
        mismatchedSnapshot,              // (slots in the snapshot, speaker count)
        unrepresentableFrameCount,       // (seconds, frame duration): no 64-bit frame count
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakers) {
        return DiarizerTimelineError(Case::misalignedFinalizedPredictions, count, speakers);
    }
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t speakers) {
        return DiarizerTimelineError(Case::misalignedTentativePredictions, count, speakers);
    }
    static DiarizerTimelineError invalidSpeakerCount(std::int64_t speakers) {
        return DiarizerTimelineError(Case::invalidSpeakerCount, speakers, speakers);
    }
    static DiarizerTimelineError mismatchedSnapshot(std::int64_t snapshotSlots, std::int64_t speakers) {
        return DiarizerTimelineError(Case::mismatchedSnapshot, snapshotSlots, speakers);
    }
    static DiarizerTimelineError unrepresentableFrameCount(float seconds, float frameDurationSeconds);

    Case errorCase() const noexcept { return case_; }
    // The offending count (or slot count) and the speaker count; 0 for unrepresentableFrameCount.
    std::int64_t count() const noexcept { return count_; }
    std::int64_t speakerCount() const noexcept { return speakers_; }
    float seconds() const noexcept { return seconds_; }
    float frameDurationSeconds() const noexcept { return frameDuration_; }

    // "misalignedFinalizedPredictions(7, 4)", ...
    std::string describing() const override;

    // What equality compares besides the case; a not-a-number duration equals another one.
    std::tuple<const std::int64_t&, const std::int64_t&, bool, float, const float&> payload() const noexcept {
        const bool unknownSeconds = seconds_ != seconds_;
        return {count_, speakers_, unknownSeconds, unknownSeconds ? 0.0f : seconds_, frameDuration_};
    }

private:
    DiarizerTimelineError(Case errorCase, std::int64_t count, std::int64_t speakers, float seconds = 0.0f,
                          float frameDuration = 0.0f);

    Case case_;
    std::int64_t count_;
    std::int64_t speakers_;
    float seconds_;
    float frameDuration_;
};

}  // namespace sonaric
