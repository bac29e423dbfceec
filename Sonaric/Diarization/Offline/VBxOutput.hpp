#pragma once
// What VBx clustering returns, possibly replaced by the speaker-count bounds check.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

struct VBxOutput {
    // Mixture weights at or below this do not count as an active speaker.
    static constexpr double activeClusterEpsilon = 1e-7;

    std::vector<std::vector<double>> gamma;  // responsibilities: one row per feature vector
    std::vector<double> pi;                  // mixture weight of each VBx speaker
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;  // when the producer supplies them
    std::int64_t numClusters = 0;
    std::vector<double> elbos;  // after each iteration, in order
    bool wasAdjusted = false;   // true when the speaker-count bounds re-clustered
    std::optional<std::int64_t> originalClusterCount;

    // Entries of pi strictly above activeClusterEpsilon (NaN never counts); numClusters when pi is empty.
    std::int64_t activeClusterCount() const noexcept;
    // Distinct arg-max columns over the non-empty rows of gamma (lowest index on ties, NaN never
    // wins); activeClusterCount() when gamma is empty or holds only empty rows.
    std::int64_t assignedClusterCount() const;
};

}  // namespace sonaric
