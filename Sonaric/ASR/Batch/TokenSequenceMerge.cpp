#include "Sonaric/ASR/Batch/TokenSequenceMerge.hpp"

#include <algorithm>

namespace sonaric {

std::vector<std::int64_t> mergeTokenSequences(std::span<const std::int64_t> a, std::span<const std::int64_t> b,
                                              std::int64_t maxOverlap, std::int64_t minMatch) {
    if (a.empty()) return {b.begin(), b.end()};
    if (b.empty()) return {a.begin(), a.end()};
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(maxOverlap, 0));
    const auto tail = a.subspan(a.size() - std::min(window, a.size()));
    const auto head = b.first(std::min(window, b.size()));

    // Longest common substring over one row of counters; row[j + 1] is the run ending at head[j].
    std::vector<std::int64_t> row(head.size() + 1, 0);
    std::int64_t bestLength = 0;
    std::size_t bestEnd = 0;
    for (const auto id : tail) {
        // Right to left, so that row[j] still holds the previous row's value when row[j + 1] reads it.
        for (std::size_t j = head.size(); j-- > 0;) {
            row[j + 1] = id == head[j] ? row[j] + 1 : 0;
        }
        // Ties keep the run found first in the scan order (i, then j ascending).
        for (std::size_t j = 0; j < head.size(); ++j) {
            if (row[j + 1] > bestLength) {
                bestLength = row[j + 1];
                bestEnd = j + 1;
            }
        }
    }
    std::vector<std::int64_t> merged(a.begin(), a.end());
    const std::size_t skip = bestLength < minMatch ? 0 : bestEnd;
    merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
    return merged;
}

}  // namespace sonaric
