/*
 * Resolves the optional speaker-count settings of a run into a minimum and maximum clamped to the
 * embedding count, logging a warning when the minimum has to be lowered and the outcome at debug
 * level.
 */
#include "Sonaric/Diarization/Offline/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

namespace {

// Function-local static, so the logger is built once, on first use, and shared by every call.
const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t embeddingCount,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    const std::int64_t n = embeddingCount;
    // Example: 5 embeddings, no exact count and maxSpeakers 8 give maximum 8, then min(8, 5) = 5.
    // With 0 embeddings both bounds end at 1 through the outer max.
    std::int64_t maximum = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
    maximum = std::max<std::int64_t>(std::min(maximum, n), 1);
    std::int64_t minimum = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    minimum = std::max<std::int64_t>(std::min(minimum, n), 1);
    // Only reached when minSpeakers exceeds maxSpeakers, e.g. min 4 and max 2 on 10 embeddings
    // give 2..2. An exact count sets both bounds to the same value and never lands here.
    if (maximum < minimum) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(minimum) + ") > maxSpeakers (" +
                                    std::to_string(maximum) + "); clamping minSpeakers to " + std::to_string(maximum));
        minimum = maximum;
    }
    SpeakerCountConstraints constraints;
    constraints.minSpeakers = minimum;
    constraints.maxSpeakers = maximum;
    // Any equal pair is reported as an exact count, whether it came from numSpeakers or from min
    // and max.
    if (minimum == maximum) constraints.numSpeakers = minimum;
    constraintsLogger().debug(
        "Resolved constraints: numSpeakers=" +
        (constraints.numSpeakers ? std::to_string(*constraints.numSpeakers) : std::string("nil")) +
        ", min=" + std::to_string(minimum) + ", max=" + std::to_string(maximum));
    return constraints;
}

}  // namespace sonaric
