/*
 * Runs Lloyd's k-means on unit-scaled copies of the points. cluster deals with degenerate sizes
 * first. It then shuffles the point order with the seeded generator and takes the first k unit
 * points as starting centroids. After that it alternates between assigning each point to its
 * nearest centroid and averaging the centroids, until the labels stop changing or the iteration
 * limit is reached. Every random choice comes from one generator that starts at the seed, or 0
 * when none is given, so equal inputs and seeds give equal results.
 */
#include "Sonaric/Diarization/Offline/KMeansClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

namespace {

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

constexpr double kLargest = std::numeric_limits<double>::max();

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    // Vectors of different lengths count as maximally far apart; since the search below needs
    // strictly less than this value, they are never chosen.
    if (a.size() != b.size()) return kLargest;
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return sum;
}

}  // namespace

std::vector<std::vector<double>> KMeansClustering::normalizedPoints(const std::vector<std::vector<double>>& points) {
    if (points.empty()) return {};
    const std::size_t dim = points[0].size();
    std::vector<std::vector<double>> unit(points.size(), std::vector<double>(dim, 0.0));
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::copy_n(points[i].begin(), std::min(dim, points[i].size()), unit[i].begin());
        double squares = 0.0;
        for (double x : unit[i]) squares += x * x;
        const double norm = std::sqrt(squares);
        // Near-zero vectors are left unscaled rather than divided by a tiny norm.
        if (norm > 1e-10)
            for (double& x : unit[i]) x /= norm;
    }
    return unit;
}

KMeansResult KMeansClustering::cluster(const std::vector<std::vector<double>>& points, std::int64_t k,
                                       std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
    const std::size_t n = points.size();
    if (n == 0) return {};
    const std::size_t dim = points[0].size();
    if (dim == 0 || std::min<std::int64_t>(static_cast<std::int64_t>(n), k) <= 0)
        return {std::vector<std::int64_t>(n, 0), {}};
    if (static_cast<std::size_t>(k) >= n) {
        KMeansResult result{std::vector<std::int64_t>(n), points};
        std::iota(result.labels.begin(), result.labels.end(), 0);
        return result;
    }
    const auto clusters = static_cast<std::size_t>(k);

    KMeansRandomGenerator generator(seed.value_or(0));
    const std::vector<std::vector<double>> unit = normalizedPoints(points);

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // A partial Fisher–Yates shuffle: position i swaps with a draw from i to n - 1, so the first k
    // positions hold k distinct points. For example, with n = 5 it draws uniform(5), uniform(4),
    // uniform(3) and uniform(2).
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(generator.uniform(n - i));
        std::swap(order[i], order[j]);
    }
    std::vector<std::vector<double>> centroids(clusters);
    for (std::size_t c = 0; c < clusters; ++c) centroids[c] = unit[order[c]];

    std::vector<std::int64_t> previous(n, 0);
    // With no iterations, every label is 0 and the centroids are the shuffled starting points.
    if (maxIterations <= 0) return {previous, centroids};

    std::vector<std::int64_t> labels(n);
    for (std::int64_t iteration = 1;; ++iteration) {
        for (std::size_t i = 0; i < n; ++i) {
            double best = kLargest;
            std::size_t bestIndex = 0;
            for (std::size_t c = 0; c < clusters; ++c) {
                const double d = squaredDistance(unit[i], centroids[c]);
                // The strict < keeps the lowest-index centroid on ties.
                if (d < best) {
                    best = d;
                    bestIndex = c;
                }
            }
            labels[i] = static_cast<std::int64_t>(bestIndex);
        }
        // previous starts as all zeros, so a first pass that puts every point in cluster 0 ends at
        // once with the starting centroids.
        if (labels == previous) return {labels, centroids};

        std::vector<std::vector<double>> sums(clusters, std::vector<double>(dim, 0.0));
        std::vector<std::size_t> counts(clusters, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::size_t>(labels[i]);
            for (std::size_t d = 0; d < dim; ++d) sums[c][d] += unit[i][d];
            ++counts[c];
        }
        for (std::size_t c = 0; c < clusters; ++c) {
            if (counts[c] > 0) {
                const double scale = 1.0 / static_cast<double>(counts[c]);
                for (double& x : sums[c]) x *= scale;
                // Each centroid is the plain mean of its unit members and is not scaled back to
                // unit length.
                centroids[c] = std::move(sums[c]);
            } else {
                // An emptied cluster restarts at a random point.
                centroids[c] = unit[static_cast<std::size_t>(generator.uniform(n))];
            }
        }
        // From iteration 82 on, every further pass logs a warning.
        if (iteration >= 82)
            kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(iteration));
        // This check runs after the update, so the returned centroids were recomputed from the
        // returned labels; a limit of 1 runs one assignment and one update.
        if (iteration == maxIterations) return {labels, centroids};
        previous = labels;
    }
}

}  // namespace sonaric
