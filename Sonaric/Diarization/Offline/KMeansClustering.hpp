#pragma once
// Seeded, deterministic k-means on unit-length vectors, used to re-cluster embeddings to a given
// speaker count.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

// The generator of k-means: a 64-bit linear congruential sequence (Knuth's MMIX constants) with
// unbiased bounded draws.
class KMeansRandomGenerator {
public:
    explicit KMeansRandomGenerator(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t next() noexcept {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_;
    }

    // A uniform draw in [0, bound) for bound > 0: the high word of next() * bound, redrawing while
    // the low word falls in the biased zone.
    std::uint64_t uniform(std::uint64_t bound) noexcept {
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
        auto low = static_cast<std::uint64_t>(product);
        if (low < bound) {
            const std::uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * bound;
                low = static_cast<std::uint64_t>(product);
            }
        }
        return static_cast<std::uint64_t>(product >> 64);
    }

    std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

struct KMeansResult {
    std::vector<std::int64_t> labels;            // one per point, in 0 ... k - 1
    std::vector<std::vector<double>> centroids;  // k vectors
};

struct KMeansClustering {
    // Points are taken at the first point's dimension (longer ones are cut, shorter ones padded with
    // zeros) and scaled to unit length. k >= n gives every point its own cluster with the raw points
    // as centroids; k <= 0, no points or empty points give all-zero labels and no centroids. A
    // negative iteration limit counts as 0.
    static KMeansResult cluster(const std::vector<std::vector<double>>& points, std::int64_t k,
                                std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);

    // The points as k-means sees them: at the first point's dimension, divided by their Euclidean
    // norm when it exceeds 1e-10.
    static std::vector<std::vector<double>> normalizedPoints(const std::vector<std::vector<double>>& points);
};

}  // namespace sonaric
