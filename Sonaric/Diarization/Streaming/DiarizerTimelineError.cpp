/*
 * Renders timeline errors as a readable message and as a case name with arguments. The header's
 * factory functions choose a case and its payload; the private constructor turns that payload into
 * the message once and hands it to the ErrorEnumeration base, while describing renders the same
 * payload as the case name with its values.
 */
#include "Sonaric/Diarization/Streaming/DiarizerTimelineError.hpp"

#include <array>

#include "Platform/Foundation/NumberText.hpp"

namespace sonaric {

namespace {

std::string descriptionOf(DiarizerTimelineError::Case errorCase, std::int64_t count, std::int64_t speakers,
                          float seconds, float frameDuration) {
    using Case = DiarizerTimelineError::Case;
    const std::string countText = std::to_string(count);
    const std::string speakerText = std::to_string(speakers);
    switch (errorCase) {
        case Case::misalignedFinalizedPredictions:
            // For misalignedFinalizedPredictions(7, 4) this reads: The number of finalized
            // predictions (7) isn't a multiple of the speaker count (4).
            return "The number of finalized predictions (" + countText + ") isn't a " +
                   "multiple of the speaker count (" + speakerText + ").";
        case Case::misalignedTentativePredictions:
            return "The number of tentative predictions (" + countText + ") isn't a " +
                   "multiple of the speaker count (" + speakerText + ").";
        case Case::invalidSpeakerCount:
            return "A diarizer timeline needs at least one speaker slot (got " + speakerText + ").";
        case Case::mismatchedSnapshot:
            return "The snapshot holds " + countText + " speaker slots, but the timeline has " + speakerText + ".";
        case Case::unrepresentableFrameCount:
            return "The duration " + platform::NumberText::description(seconds) + " s at " +
                   platform::NumberText::description(frameDuration) + " s per frame has no frame count.";
    }
    // Reached only for a value outside the declared cases, which then gets an empty message.
    return {};
}

}  // namespace

// The message is built from the arguments rather than the fields, because the base is constructed
// before any member is set.
DiarizerTimelineError::DiarizerTimelineError(Case errorCase, std::int64_t count, std::int64_t speakers, float seconds,
                                             float frameDuration)
    : ErrorEnumeration(descriptionOf(errorCase, count, speakers, seconds, frameDuration)),
      case_(errorCase),
      count_(count),
      speakers_(speakers),
      seconds_(seconds),
      frameDuration_(frameDuration) {}

DiarizerTimelineError DiarizerTimelineError::unrepresentableFrameCount(float seconds, float frameDurationSeconds) {
    return DiarizerTimelineError(Case::unrepresentableFrameCount, 0, 0, seconds, frameDurationSeconds);
}

std::string DiarizerTimelineError::describing() const {
    // Names are indexed by case, so their order must follow the enumeration; the static assertion
    // checks only that the counts match.
    static constexpr std::array names{"misalignedFinalizedPredictions", "misalignedTentativePredictions",
                                      "invalidSpeakerCount", "mismatchedSnapshot", "unrepresentableFrameCount"};
    static_assert(names.size() == static_cast<std::size_t>(Case::unrepresentableFrameCount) + 1);
    const char* name = nameOfCase(names, case_);
    switch (case_) {
        // invalidSpeakerCount shows only the speaker count, the duration case its two floats, and
        // every other case the count followed by the speaker count.
        case Case::invalidSpeakerCount:
            return describeCase(name, {std::to_string(speakers_)});
        case Case::unrepresentableFrameCount:
            return describeCase(
                name, {platform::NumberText::description(seconds_), platform::NumberText::description(frameDuration_)});
        default:
            return describeCase(name, {std::to_string(count_), std::to_string(speakers_)});
    }
}

}  // namespace sonaric
