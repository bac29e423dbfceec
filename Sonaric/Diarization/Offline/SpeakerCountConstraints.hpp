#pragma once
// The optional speaker-count settings of a run, resolved into consistent bounds for the number of
// embeddings at hand.

#include <cstdint>
#include <optional>

namespace sonaric {

struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;  // present exactly when min == max
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // Bounds within [1, max(1, embeddingCount)]; an exact count wins over min and max; a minimum
    // above the maximum is lowered to it with a warning. Logs the outcome at debug level.
    static SpeakerCountConstraints resolve(std::int64_t embeddingCount, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace sonaric
