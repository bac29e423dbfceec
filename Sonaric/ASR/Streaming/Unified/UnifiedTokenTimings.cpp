/*
 * Appends one token timing after trimming any overlap with the last one already stored.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedTokenTimings.hpp"

#include <algorithm>

namespace sonaric::UnifiedTokenTimings {

void append(std::vector<TokenTiming>& timings, TokenTiming timing) {
    // Only an overlapping end is cut; a gap between tokens is left as it is.
    if (!timings.empty() && timings.back().endTime > timing.startTime)
        timings.back().endTime = std::max(timings.back().startTime, timing.startTime);
    timings.push_back(std::move(timing));
}

}  // namespace sonaric::UnifiedTokenTimings
