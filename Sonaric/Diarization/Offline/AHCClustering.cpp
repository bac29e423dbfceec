/*
 * Turns speaker embeddings into flat cluster labels and solves one-to-one row-to-column
 * assignments. cluster checks the embeddings, scales them to unit rows and asks the centroid
 * linkage routine for a merge table of n - 1 rows of four values. It then cuts that tree at the
 * cleaned threshold and renumbers the labels densely. assignWithinChunks groups rows by chunk
 * index and hands each group to hungarianMaxScoreAssignment. That function turns scores into
 * integer costs for the minimum-cost solver and keeps only real columns.
 */
#include "Sonaric/Diarization/Offline/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Clustering/CentroidLinkage.hpp"
#include "Sonaric/Diarization/Online/AssignmentSolver.hpp"

namespace sonaric {

namespace {

// Labels 0 to n - 1, one cluster per embedding: the fallback whenever clustering cannot go ahead.
std::vector<std::int64_t> singletons(std::size_t n) {
    std::vector<std::int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

}  // namespace

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                                 double threshold) const {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t dim = embeddings[0].size();
    // Zero-length embeddings carry nothing to compare, so all rows share cluster 0.
    if (dim == 0) return std::vector<std::int64_t>(n, 0);
    // A single embedding has no merges to compute.
    if (n == 1) return {0};
    for (const auto& embedding : embeddings) {
        if (embedding.size() != dim) {
            logger.error("AHC received embeddings of unequal length; every embedding is its own cluster");
            return singletons(n);
        }
    }

    // Unit rows: centroid distances then lie in [0, 2]. A NaN row stays NaN so that linkage
    // reports it instead of clustering a made-up vector.
    std::vector<double> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double>& embedding = embeddings[i];
        double squares = 0.0;
        for (double x : embedding) squares += x * x;
        double* row = rows.data() + i * dim;
        // squares <= 0 holds only for an all-zero vector, which becomes a zero row instead of
        // being divided by zero.
        if (squares <= 0) {
            std::fill(row, row + dim, 0.0);
        } else {
            const double scale = 1.0 / std::sqrt(squares);
            for (std::size_t k = 0; k < dim; ++k) row[k] = embedding[k] * scale;
        }
    }

    // Each of the n - 1 merges takes four values; below, the first two are read as child node ids
    // and the third as the merge height.
    std::vector<double> linkage(4 * (n - 1), 0.0);
    const std::uint32_t status =
        fastcluster_compute_centroid_linkage(rows.data(), n, dim, linkage.data(), linkage.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return singletons(n);
    }

    // A threshold of 0 still merges nodes at height exactly 0, such as identical unit vectors,
    // because the cut test is height <= threshold.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        threshold = 0.0;
    } else if (threshold < 0.0 || threshold > 2.0) {
        logger.warning("Clustering threshold " + platform::NumberText::description(threshold) +
                       " outside [0, 2]; clamping");
        threshold = std::clamp(threshold, 0.0, 2.0);
    }

    // Cut the tree: the highest node at or below the threshold on each path becomes one cluster,
    // even when a node beneath it is higher (centroid linkage can invert).
    const std::size_t root = 2 * n - 2;
    // Internal node ids run from n to 2n - 2, so node m's merge is row m - n; for example, with n
    // = 3 the root is node 4, read from row 1.
    auto child = [&](std::size_t node, int which) {
        return static_cast<std::size_t>(linkage[4 * (node - n) + static_cast<std::size_t>(which)]);
    };
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t next = 0;
    // An explicit stack walks the tree depth-first from the root without recursion.
    std::vector<std::size_t> stack{root};
    std::vector<std::size_t> below;
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        // A leaf reached on this stack lies under no node at or below the threshold, so it forms a
        // cluster of its own.
        if (node < n) {
            if (labels[node] < 0) labels[node] = next++;
            continue;
        }
        const double height = linkage[4 * (node - n) + 2];
        // Every leaf under this node takes one fresh label; the inner walk uses its own stack, so
        // these leaves are never pushed onto the outer one.
        if (height <= threshold) {
            const std::int64_t label = next++;
            below.assign(1, node);
            while (!below.empty()) {
                const std::size_t inner = below.back();
                below.pop_back();
                if (inner < n) {
                    labels[inner] = label;
                } else {
                    below.push_back(child(inner, 0));
                    below.push_back(child(inner, 1));
                }
            }
        } else {
            // Above the threshold the node splits, and each child is judged on its own height.
            stack.push_back(child(node, 0));
            stack.push_back(child(node, 1));
        }
    }
    // Any leaf the walk left unlabelled still gets a label of its own.
    for (auto& label : labels)
        if (label < 0) label = next++;

    // Renumbers by first appearance in embedding order, since the walk numbered clusters in stack
    // order; for example, raw labels 3, 0, 3, 1 become 0, 1, 0, 2, because emplace keeps an
    // existing mapping.
    std::map<std::int64_t, std::int64_t> dense;
    for (auto& label : labels) {
        const auto [it, inserted] = dense.emplace(label, static_cast<std::int64_t>(dense.size()));
        label = it->second;
    }
    return labels;
}

std::vector<std::int64_t> assignWithinChunks(const std::vector<std::vector<double>>& scores,
                                             const std::vector<std::int64_t>& chunkIndices) {
    // Rows start at -2, so rows beyond the end of chunkIndices keep it.
    std::vector<std::int64_t> result(scores.size(), -2);
    std::map<std::int64_t, std::vector<std::size_t>> groups;
    // Only rows that have both a score row and a chunk index are grouped.
    const std::size_t rows = std::min(scores.size(), chunkIndices.size());
    for (std::size_t i = 0; i < rows; ++i) groups[chunkIndices[i]].push_back(i);
    for (const auto& [chunk, members] : groups) {
        std::vector<std::vector<double>> sub;
        sub.reserve(members.size());
        for (std::size_t row : members) sub.push_back(scores[row]);
        // Each chunk is solved on its own, so two chunks may pick the same cluster.
        const std::vector<std::int64_t> columns = hungarianMaxScoreAssignment(sub);
        // The solver's -1 for a leftover row becomes -2 here.
        for (std::size_t k = 0; k < members.size(); ++k) result[members[k]] = columns[k] < 0 ? -2 : columns[k];
    }
    return result;
}

std::vector<std::int64_t> hungarianMaxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t columns = scores[0].size();
    // With no columns there is nothing to assign, so every row is left over.
    if (columns == 0) return std::vector<std::int64_t>(rows, -1);

    // A score a row does not have counts like a non-finite one.
    auto score = [&](std::size_t i, std::size_t j) {
        return j < scores[i].size() ? scores[i][j] : std::numeric_limits<double>::quiet_NaN();
    };
    bool anyFinite = false;
    double highest = 0.0, lowest = 0.0;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) {
            const double s = score(i, j);
            if (!std::isfinite(s)) continue;
            if (!anyFinite) {
                highest = lowest = s;
                anyFinite = true;
            } else {
                highest = std::max(highest, s);
                lowest = std::min(lowest, s);
            }
        }
    // Non-finite scores rank one below the worst finite score, so they are taken only when nothing
    // better remains. With no finite score at all, highest is 0 and replacement is -1, so every
    // cost is 1,000,000.
    const double replacement = anyFinite ? lowest - 1.0 : -1.0;
    if (!anyFinite) highest = 0.0;

    // The cost matrix is square, max(rows, columns) on a side; padding cells cost 0, so surplus
    // rows or columns match padding for free.
    const std::size_t size = std::max(rows, columns);
    std::vector<std::int64_t> costs(size * size, 0);
    constexpr double kLargestExactCost = 4503599627370496.0;  // 2^52: far below the solver's 2^61
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) {
            const double s = score(i, j);
            // Cost is the score's distance below the highest, in millionths, rounded. For example,
            // highest 0.9 and score 0.4 give 500,000, so the lowest total cost is the highest
            // total score.
            const double cost = std::round((highest - (std::isfinite(s) ? s : replacement)) * 1'000'000.0);
            // The negated comparison is also false for an infinite cost from an overflowing
            // difference, so that case gives up on every row too.
            if (!(std::fabs(cost) <= kLargestExactCost)) return std::vector<std::int64_t>(rows, -1);
            costs[i * size + j] = static_cast<std::int64_t>(cost);
        }

    const std::vector<std::int64_t> assignment = hungarianMinCostAssignment(costs, static_cast<std::int64_t>(size));
    std::vector<std::int64_t> result(rows, -1);
    for (std::size_t i = 0; i < rows; ++i)
        if (assignment[i] >= 0 && static_cast<std::size_t>(assignment[i]) < columns) result[i] = assignment[i];
    return result;
}

}  // namespace sonaric
