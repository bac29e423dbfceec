/*
 * Checks the centroid-linkage clustering routine, both through the internal entry that takes a
 * distance kernel and a chunk size in bytes and through the exported C function. The result is n −
 * 1 rows of four doubles each: the lower id, the higher id, the distance and the size of the new
 * cluster. These rows are compared with small worked cases and, bit for bit, with a cubic
 * reference method, for every distance kernel the machine provides. Other tests check the
 * precedence of the status codes, that a failure or unused capacity leaves the sentinel-filled
 * output untouched, that concurrent calls are independent, and that the symbol can be found by its
 * plain name in the shared library.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "Sonaric/Clustering/CentroidLinkage.hpp"
#include "Sonaric/Clustering/CentroidLinkageEngine.hpp"

using namespace sonaric::clustering_detail;

namespace {

// The fill value for output buffers; any slot that still holds it afterwards was never written.
constexpr double kSentinel = -12345.0;

// Runs the internal routine into a sentinel-filled buffer of exactly 4·(n − 1) doubles and expects
// status 0, so callers pass n of at least 2.
std::vector<double> linkageOf(const std::vector<double>& points, std::size_t n, std::size_t dim,
                              DistanceKernel kernel = selectDistanceKernel(),
                              std::size_t chunkBytes = kDefaultChunkBytes) {
    std::vector<double> out(4 * (n - 1), kSentinel);
    const std::uint32_t status =
        computeCentroidLinkage(points.data(), n, dim, out.data(), out.size(), kernel, chunkBytes);
    EXPECT_EQ(status, 0u);
    return out;
}

// Tries the portable, AVX2 and AVX-512 kernels in that order and keeps only those for which
// distanceKernel gives a non-null kernel.
std::vector<DistanceKernel> availableKernels() {
    std::vector<DistanceKernel> kernels;
    for (KernelKind kind : {KernelKind::portable, KernelKind::avx2, KernelKind::avx512})
        if (DistanceKernel kernel = distanceKernel(kind)) kernels.push_back(kernel);
    return kernels;
}

// The squared Euclidean distance, summed with a fused multiply-add at each coordinate. Its bits
// are compared with the fast routine's output.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double acc = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double diff = a[k] - b[k];
        acc = std::fma(diff, diff, acc);
    }
    return acc;
}

// The textbook method: keep every pairwise distance, merge the closest active pair, recompute the
// new cluster's distances. O(n^3), no heap, no lazy bounds. The merged cluster's centroid weights the
// higher-numbered member first, as the fast routine does, so the numbers match to the bit.
std::vector<double> referenceLinkage(const std::vector<double>& points, std::size_t n, std::size_t dim) {
    // Ids 0 to n − 1 are the points and n to 2n − 2 are the merged clusters, so there are 2n − 1
    // ids in all.
    const std::size_t ids = 2 * n - 1;
    std::vector<std::vector<double>> vectors(ids);
    std::vector<double> sizes(ids, 0.0);
    std::vector<char> active(ids, 0);
    // A full ids × ids matrix of which only entries with row greater than column are written or
    // read.
    std::vector<double> distance(ids * ids, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        vectors[i].assign(points.begin() + static_cast<std::ptrdiff_t>(i * dim),
                          points.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
        sizes[i] = 1.0;
        active[i] = 1;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) distance[i * ids + j] = squaredDistance(vectors[i], vectors[j]);
    std::vector<double> out;
    // Each pass creates cluster k from the closest pair of active ids.
    for (std::size_t k = n; k < ids; ++k) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t bestHigh = 0, bestLow = 0;
        // The scan runs over the higher id, then the lower id, both ascending. The strict < keeps
        // the first minimum found, which decides ties: the smallest higher id wins, then the
        // smallest lower id.
        for (std::size_t i = 0; i < k; ++i) {
            if (!active[i]) continue;
            for (std::size_t j = 0; j < i; ++j) {
                if (!active[j]) continue;
                if (distance[i * ids + j] < best) {
                    best = distance[i * ids + j];
                    bestHigh = i;
                    bestLow = j;
                }
            }
        }
        // A row holds the lower id, the higher id, the unsquared distance and the size of the new
        // cluster.
        out.insert(out.end(), {static_cast<double>(bestLow), static_cast<double>(bestHigh), std::sqrt(best),
                               sizes[bestLow] + sizes[bestHigh]});
        active[bestLow] = active[bestHigh] = 0;
        std::vector<double> centroid(dim);
        for (std::size_t l = 0; l < dim; ++l)
            centroid[l] = std::fma(vectors[bestHigh][l], sizes[bestHigh], vectors[bestLow][l] * sizes[bestLow]) /
                          (sizes[bestHigh] + sizes[bestLow]);
        vectors[k] = centroid;
        sizes[k] = sizes[bestHigh] + sizes[bestLow];
        active[k] = 1;
        // Only distances to ids that are still active are computed; merged ids are never read
        // again.
        for (std::size_t j = 0; j < k; ++j)
            if (active[j]) distance[k * ids + j] = squaredDistance(vectors[k], vectors[j]);
    }
    return out;
}

// Standard normal coordinates stored in row-major order, n points of dim values each.
std::vector<double> randomPoints(std::mt19937_64& rng, std::size_t n, std::size_t dim) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> points(n * dim);
    for (auto& x : points) x = normal(rng);
    return points;
}

// memcmp compares bit patterns, so 0.0 against −0.0 fails here, unlike ==. The assertion stops at
// the first mismatch and reports its row.
void expectSameBits(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(double)), 0)
            << what << ": value " << i << " (row " << i / 4 << ") is " << actual[i] << ", expected " << expected[i];
}

}  // namespace

TEST(CentroidLinkage, SmallDendrograms) {
    struct Case {
        const char* name;
        std::vector<double> points;
        std::size_t dim;
        std::vector<double> expected;
    };
    // Worked values: (0,0) and (3,4) are 5 apart. In the collinear case, 0 and 1 merge at distance
    // 1 into cluster 3 with centroid 0.5, and point 3.0 then lies 2.5 from it.
    const Case cases[] = {
        {"two points", {0.0, 0.0, 3.0, 4.0}, 2, {0, 1, 5.0, 2}},
        {"identical points", {1.5, -2.0, 1.5, -2.0, 1.5, -2.0}, 2, {0, 1, 0.0, 2, 2, 3, 0.0, 3}},
        // The second merge joins point 2 with the centroid 0.5 of cluster 3.
        {"collinear 0, 1, 3", {0.0, 1.0, 3.0}, 1, {0, 1, 1.0, 2, 2, 3, 2.5, 3}},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.points.size() / c.dim;
        for (DistanceKernel kernel : availableKernels())
            EXPECT_EQ(linkageOf(c.points, n, c.dim, kernel), c.expected) << c.name;
    }
}

TEST(CentroidLinkage, CentroidLinkageCanInvert) {
    // Two corners of a triangle merge at distance 1; their midpoint lies only 0.9 from the third
    // corner, so the last row is lower than the first.
    const std::vector<double> points = {0.0, 0.0, 1.0, 0.0, 0.5, 0.9};
    // (0,0) and (1,0) merge at distance 1; their midpoint (0.5,0) is 0.9 from (0.5,0.9).
    const std::vector<double> rows = linkageOf(points, 3, 2);
    EXPECT_EQ(rows[0], 0.0);
    EXPECT_EQ(rows[1], 1.0);
    EXPECT_DOUBLE_EQ(rows[2], 1.0);
    EXPECT_EQ(rows[4], 2.0);
    EXPECT_EQ(rows[5], 3.0);
    EXPECT_DOUBLE_EQ(rows[6], 0.9);
    EXPECT_LT(rows[6], rows[2]);
}

// The order of the cases shows which check wins. Null pointers are refused even when n = 0, n = 0
// succeeds before dim is checked, dim = 0 is refused for n = 2, sizes of 2^31 are out of range,
// and the capacity must hold 4·(n − 1) values.
TEST(CentroidLinkage, StatusCodesInTheirOrder) {
    double points[4] = {0.0, 1.0, 2.0, 3.0};
    double out[8];
    constexpr std::uint64_t big = std::uint64_t{1} << 31;
    struct Case {
        const char* name;
        const double* points;
        std::uint64_t n, dim;
        double* out;
        std::uint64_t capacity;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"null points", nullptr, 2, 1, out, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"null output", points, 2, 1, nullptr, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"null points with n = 0", nullptr, 0, 1, out, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"null output with n = 0", points, 0, 1, nullptr, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"n = 0", points, 0, 3, out, 0, FASTCLUSTER_STATUS_SUCCESS},
        {"n = 0 and dim = 0", points, 0, 0, out, 0, FASTCLUSTER_STATUS_SUCCESS},
        {"dim = 0", points, 2, 0, out, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"n = 2^31", points, big, 1, out, 8, FASTCLUSTER_STATUS_SIZE_OUT_OF_RANGE},
        {"dim = 2^31", points, 2, big, out, 8, FASTCLUSTER_STATUS_SIZE_OUT_OF_RANGE},
        {"capacity one short", points, 3, 1, out, 7, FASTCLUSTER_STATUS_OUTPUT_TOO_SMALL},
        {"n = 1 with no capacity", points, 1, 4, out, 0, FASTCLUSTER_STATUS_SUCCESS},
        {"exact capacity", points, 3, 1, out, 8, FASTCLUSTER_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        std::fill(std::begin(out), std::end(out), kSentinel);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.points, c.n, c.dim, c.out, c.capacity), c.status) << c.name;
        // On any failure, or for n below 2 where there are no rows, every slot must still hold the
        // sentinel.
        if (c.status != 0 || c.n < 2) {
            for (double v : out) EXPECT_EQ(v, kSentinel) << c.name << ": output written";
        }
    }
}

TEST(CentroidLinkage, NonFiniteDistancesFailWithStatusFiveAndLeaveTheOutputAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN coordinate or inf − inf makes a distance NaN. The last input fails only on distances
    // to its third point, so work has already begun when the failure is found.
    const std::vector<std::vector<double>> inputs = {
        {0.0, 0.0, 1.0, nan, 2.0, 2.0},  // a NaN coordinate
        {nan, 0.0, 1.0, 1.0},            // NaN in the first point, n = 2
        {inf, 0.0, inf, 1.0, 5.0, 5.0},  // inf - inf in one coordinate
        {0.0, 0.0, 0.0, 1.0, 9.0, nan},  // found only once the third point is reached
    };
    for (const auto& points : inputs) {
        const std::size_t n = points.size() / 2;
        for (DistanceKernel kernel : availableKernels()) {
            // Two spare slots beyond the rows show that nothing at all was written.
            std::vector<double> out(4 * (n - 1) + 2, kSentinel);
            EXPECT_EQ(computeCentroidLinkage(points.data(), n, 2, out.data(), out.size(), kernel),
                      FASTCLUSTER_STATUS_NUMERIC_ERROR);
            for (double v : out) EXPECT_EQ(v, kSentinel);
        }
    }
}

TEST(CentroidLinkage, WorkingMemoryThatCannotExistIsAnAllocationFailure) {
    // (n - 1) * dim centroid values do not fit the address space; nothing is read from the points.
    double point = 0.0;
    double out = kSentinel;
    // n = dim = 2^31 − 1 is not rejected as out of range, so the status comes from trying to
    // allocate about 2^62 centroid values.
    const std::uint64_t n = (std::uint64_t{1} << 31) - 1;
    // The capacity is set to the largest value so that the capacity check cannot fail first.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(&point, n, n, &out, std::numeric_limits<std::uint64_t>::max()),
              FASTCLUSTER_STATUS_ALLOCATION_FAILED);
    EXPECT_EQ(out, kSentinel);
}

// Four points give three rows, 12 values; the five slots after them must keep the sentinel.
TEST(CentroidLinkage, CapacityBeyondTheRowsIsUntouched) {
    const std::vector<double> points = {0.0, 4.0, 5.0, 20.0};
    std::vector<double> out(12 + 5, kSentinel);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), 4, 1, out.data(), out.size()), 0u);
    for (std::size_t i = 12; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel);
    // Slot 11 is the size column of the last row.
    EXPECT_EQ(out[11], 4.0);  // the root holds every point
}

// 40 trials of 2 to 90 points in 1 to 12 dimensions, from a fixed seed so that any failure can be
// repeated.
TEST(CentroidLinkage, MatchesTheTextbookMethodOnRandomPoints) {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<std::size_t> count(2, 90);
    std::uniform_int_distribution<std::size_t> width(1, 12);
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = count(rng);
        const std::size_t dim = width(rng);
        const std::vector<double> points = randomPoints(rng, n, dim);
        const std::vector<double> expected = referenceLinkage(points, n, dim);
        for (DistanceKernel kernel : availableKernels())
            expectSameBits(linkageOf(points, n, dim, kernel), expected, "random trial");
    }
}

TEST(CentroidLinkage, MatchesTheTextbookMethodOnLargerSets) {
    std::mt19937_64 rng(99);
    // Enough merges to repack the working set several times.
    {
        const std::vector<double> points = randomPoints(rng, 400, 4);
        expectSameBits(linkageOf(points, 400, 4), referenceLinkage(points, 400, 4), "n = 400");
    }
    // Chunks of 8 or 16 stored points: the first pass takes the points in many pieces.
    {
        const std::vector<double> points = randomPoints(rng, 150, 6);
        const std::vector<double> expected = referenceLinkage(points, 150, 6);
        for (DistanceKernel kernel : availableKernels()) {
            // 8·6·8 bytes is eight points of six 8-byte doubles. The second size is 16 such points
            // plus 5 bytes, which is not a whole number of points.
            expectSameBits(linkageOf(points, 150, 6, kernel, 8 * 6 * 8), expected, "chunks of 8");
            expectSameBits(linkageOf(points, 150, 6, kernel, 16 * 6 * 8 + 5), expected, "chunks of 16");
        }
    }
}

TEST(CentroidLinkage, TiesResolveTheSameWayWithEveryKernel) {
    // Points on a small integer grid: many equal distances, so the heap's tie rules decide.
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> coordinate(0, 3);
    const std::size_t n = 120, dim = 3;
    std::vector<double> points(n * dim);
    for (auto& x : points) x = coordinate(rng);
    // The portable kernel's result is the baseline that every kernel must reproduce bit for bit.
    const std::vector<double> first = linkageOf(points, n, dim, distanceKernel(KernelKind::portable));
    for (DistanceKernel kernel : availableKernels()) expectSameBits(linkageOf(points, n, dim, kernel), first, "grid");

    // Every id is merged exactly once, every row creates a cluster of the right size.
    std::vector<int> used(2 * n - 1, 0);
    std::vector<double> size(2 * n - 1, 1.0);
    // Checks the rows' invariants: the lower id comes first, the higher id is a point or an
    // earlier cluster (below n + r), sizes add up, and distances are not negative.
    for (std::size_t r = 0; r + 1 < n; ++r) {
        const auto a = static_cast<std::size_t>(first[4 * r]);
        const auto b = static_cast<std::size_t>(first[4 * r + 1]);
        ASSERT_LT(a, b);
        ASSERT_LT(b, n + r);
        ++used[a];
        ++used[b];
        size[n + r] = size[a] + size[b];
        EXPECT_EQ(first[4 * r + 3], size[n + r]);
        EXPECT_GE(first[4 * r + 2], 0.0);
    }
    // Every id except the root, 2n − 2, is merged exactly once.
    for (std::size_t id = 0; id + 1 < 2 * n - 1; ++id) EXPECT_EQ(used[id], 1) << id;
    EXPECT_EQ(first[4 * (n - 2) + 3], static_cast<double>(n));
}

// Four threads share the same points and each writes to its own buffer; each result must equal the
// single-threaded one. Their statuses are not checked, but a call that wrote nothing would leave
// its zero-filled buffer unequal to the expected rows.
TEST(CentroidLinkage, ConcurrentCallsAreIndependent) {
    std::mt19937_64 rng(3);
    const std::vector<double> points = randomPoints(rng, 200, 16);
    const std::vector<double> expected = linkageOf(points, 200, 16);
    std::vector<std::vector<double>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&points, &result] {
            result.assign(4 * 199, 0.0);
            fastcluster_compute_centroid_linkage(points.data(), 200, 16, result.data(), result.size());
        });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(CentroidLinkage, IsExportedUnmangledFromTheSharedLibrary) {
    // SONARIC_SHARED_LIBRARY names the library path; RTLD_NOW resolves all of its symbols at load
    // time.
    void* library = ::dlopen(SONARIC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using Function = std::uint32_t (*)(const double*, std::uint64_t, std::uint64_t, double*, std::uint64_t);
    // A lookup by the plain C name succeeds only if the symbol is exported without C++ name
    // mangling.
    auto function = reinterpret_cast<Function>(::dlsym(library, "fastcluster_compute_centroid_linkage"));
    ASSERT_NE(function, nullptr) << ::dlerror();

    const double points[] = {0.0, 1.0, 3.0};
    double out[8];
    EXPECT_EQ(function(points, 3, 1, out, 8), 0u);
    // The same rows as the collinear case run through the internal routine.
    EXPECT_EQ(std::vector<double>(out, out + 8), (std::vector<double>{0, 1, 1.0, 2, 2, 3, 2.5, 3}));
    EXPECT_EQ(function(nullptr, 3, 1, out, 8), FASTCLUSTER_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(function(points, 3, 1, out, 7), FASTCLUSTER_STATUS_OUTPUT_TOO_SMALL);
    ::dlclose(library);
}
