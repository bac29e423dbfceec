#pragma once
// Agglomerative (centroid-linkage) clustering of speaker embeddings into flat labels, the warm start
// of VBx; and the one-to-one assignment of a window's local speakers to global clusters.

#include <cstdint>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    // Labels numbered 0, 1, 2, ... in order of first appearance. The vectors are scaled to unit
    // length (zero vectors stay zero), linked by centroid linkage and cut at `threshold` (clamped
    // into [0, 2], NaN taken as 0, with a warning). When linkage fails (a NaN in an embedding, for
    // instance) the error is logged and every embedding becomes its own cluster; so do embeddings
    // whose lengths differ from the first one's.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddings, double threshold) const;
};

// Within each chunk (rows sharing a chunk index) every row gets a different cluster so that the
// total score is highest; a row left without one gets -2, and so do rows without a chunk index.
std::vector<std::int64_t> assignWithinChunks(const std::vector<std::vector<double>>& scores,
                                             const std::vector<std::int64_t>& chunkIndices);

// The maximum-total-score one-to-one assignment of rows to columns: each row's column, or -1 for a
// row left over. Non-finite (and missing) scores count as the smallest finite score minus 1. Scores
// spread so widely that their scaled costs cannot be represented exactly leave every row at -1.
std::vector<std::int64_t> hungarianMaxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace sonaric
