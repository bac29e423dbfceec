/*
 * Checks that every available squared-distance kernel reproduces, bit for bit, a plain sequential
 * fused multiply-add loop over vectors stored in lane-interleaved blocks. It also checks that the
 * automatically selected kernel is one of the known kinds. The first test packs random vectors
 * into the block layout the kernels read. It then runs each kernel for every query count up to
 * kMaxQueries over several block ranges, and checks both the written distances and a sentinel slot
 * just past them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Sonaric/Clustering/SquaredDistanceKernels.hpp"

using namespace sonaric::clustering_detail;

namespace {

// The definition every kernel must reproduce bit for bit.
double scalarSquaredDistance(const double* a, const double* b, std::size_t dim) {
    double acc = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
        const double diff = a[k] - b[k];
        // Accumulates in index order with one rounding per step through std::fma. A kernel that
        // summed lanes in another order, or rounded diff * diff separately, would differ in the
        // last bits and fail the comparison.
        acc = std::fma(diff, diff, acc);
    }
    return acc;
}

// Compares representations rather than values, so -0.0 against 0.0, or any difference in a NaN's
// bits, counts as a mismatch that == would miss.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(SquaredDistanceKernels, EveryKernelGivesTheBitsOfTheSequentialFusedLoop) {
    // A fixed seed draws the same vectors and queries on every run, so the dim, query and vector
    // indexes in a failure message reproduce.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    const KernelKind kinds[] = {KernelKind::portable, KernelKind::avx2, KernelKind::avx512};
    for (std::size_t dim : {1u, 3u, 17u, 128u}) {
        const std::size_t blockCount = 11;
        // stored keeps each vector whole as the reference input, and blocks holds the same values
        // in the kernels' layout.
        std::vector<std::vector<double>> stored(blockCount * kLanes, std::vector<double>(dim));
        std::vector<double> blocks(blockCount * kLanes * dim);
        for (std::size_t v = 0; v < stored.size(); ++v)
            for (std::size_t k = 0; k < dim; ++k) {
                // Every fifth vector is scaled down a thousandfold, so sums mix very different
                // magnitudes and any change of summation order shows up in the rounding.
                stored[v][k] = uniform(rng) * (v % 5 == 0 ? 1e-3 : 1.0);
                // Vector v goes into block v / kLanes, dimension-major with lanes innermost, so
                // coordinate k of lane l sits at block * dim * kLanes + k * kLanes + l. Were
                // kLanes 4 with dim 3, vector 6's coordinate 2 would sit at 1 * 12 + 2 * 4 + 2 =
                // 22.
                blocks[(v / kLanes) * dim * kLanes + k * kLanes + v % kLanes] = stored[v][k];
            }
        std::vector<std::vector<double>> queries(kMaxQueries, std::vector<double>(dim));
        for (auto& q : queries)
            for (auto& x : q) x = uniform(rng);
        const double* queryPointers[kMaxQueries];
        for (std::size_t q = 0; q < kMaxQueries; ++q) queryPointers[q] = queries[q].data();

        for (KernelKind kind : kinds) {
            DistanceKernel kernel = distanceKernel(kind);
            // A null kernel marks a kind not available here; it is skipped rather than failed.
            if (kernel == nullptr) continue;
            for (std::size_t count = 1; count <= kMaxQueries; ++count) {
                // Odd block ranges exercise the remainder paths of the tiled loops.
                for (auto [begin, end] : {std::pair<std::size_t, std::size_t>{0, 11}, {3, 10}, {5, 6}, {2, 2}}) {
                    // Gives one slot more per query than the full range of 11 blocks writes, so
                    // every range, even 0 to 11, leaves a -1.0 sentinel right after its last
                    // distance. The empty range 2 to 2 writes nothing, and its sentinel is slot 0.
                    const std::size_t stride = blockCount * kLanes + 1;
                    std::vector<double> out(count * stride, -1.0);
                    // Query q's distances start at out[q * stride], one per vector from the
                    // range's first vector on, so vector v lands at v - begin * kLanes.
                    kernel(queryPointers, count, blocks.data(), begin, end, dim, out.data(), stride);
                    for (std::size_t q = 0; q < count; ++q)
                        for (std::size_t v = begin * kLanes; v < end * kLanes; ++v) {
                            const double expected = scalarSquaredDistance(queries[q].data(), stored[v].data(), dim);
                            ASSERT_TRUE(sameBits(out[q * stride + v - begin * kLanes], expected))
                                << "kind " << static_cast<int>(kind) << " dim " << dim << " query " << q << " vector "
                                << v;
                        }
                    // Nothing is written past the requested blocks.
                    for (std::size_t q = 0; q < count; ++q) EXPECT_EQ(out[q * stride + (end - begin) * kLanes], -1.0);
                }
            }
        }
    }
}

TEST(SquaredDistanceKernels, TheSelectedKernelIsOneThisProcessorRuns) {
    // The choice must be non-null and equal the function pointer for one of the three kinds.
    DistanceKernel selected = selectDistanceKernel();
    ASSERT_NE(selected, nullptr);
    EXPECT_TRUE(selected == distanceKernel(KernelKind::avx512) || selected == distanceKernel(KernelKind::avx2) ||
                selected == distanceKernel(KernelKind::portable));
}
