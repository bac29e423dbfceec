/*
 * Counts the speakers in a VBx result in two ways: by mixture weights above a small threshold, or
 * by how many distinct speakers win at least one feature vector in gamma. The second count falls
 * back to the first when gamma yields no winner.
 */
#include "Sonaric/Diarization/Offline/VBxOutput.hpp"

#include <unordered_set>

namespace sonaric {

std::int64_t VBxOutput::activeClusterCount() const noexcept {
    if (pi.empty()) return numClusters;
    std::int64_t count = 0;
    for (double weight : pi)
        if (weight > activeClusterEpsilon) ++count;
    return count;
}

std::int64_t VBxOutput::assignedClusterCount() const {
    if (gamma.empty()) return activeClusterCount();
    std::unordered_set<std::size_t> columns;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t s = 1; s < row.size(); ++s)
            if (row[s] > row[best]) best = s;
        columns.insert(best);
    }
    if (columns.empty()) return activeClusterCount();
    return static_cast<std::int64_t>(columns.size());
}

}  // namespace sonaric
