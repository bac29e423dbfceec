/*
 * Checks KMeansClustering, its seeded random generator and SpeakerCountConstraints::resolve. The
 * generator tests pin exact outputs for given seeds, including rejection in bounded draws, so
 * clustering runs are reproducible. The clustering tests show that points are normalised to unit
 * length first, that centroids are means of those unit points, and that degenerate inputs and
 * iteration limits give defined results. The speaker-count cases show how exact counts, bounds and
 * the number of embeddings combine, and which warnings and debug lines are logged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "LogCapture.hpp"
#include "Sonaric/Diarization/Offline/KMeansClustering.hpp"
#include "Sonaric/Diarization/Offline/SpeakerCountConstraints.hpp"

using namespace sonaric;
using platform::logging::LogType;
using Labels = std::vector<std::int64_t>;

TEST(KMeansRandomGenerator, FollowsTheMmixSequenceWithUnbiasedDraws) {
    // Seed 0 must give exactly these raw outputs, in this order.
    KMeansRandomGenerator generator(0);
    EXPECT_EQ(generator.next(), 1442695040888963407ULL);
    EXPECT_EQ(generator.next(), 1876011003808476466ULL);
    EXPECT_EQ(generator.next(), 11166244414315200793ULL);

    KMeansRandomGenerator small(42);
    Labels draws;
    // Seed 42 with bound 7 yields only values in [0, 7), and these six in this order.
    for (int i = 0; i < 6; ++i) draws.push_back(static_cast<std::int64_t>(small.uniform(7)));
    EXPECT_EQ(draws, (Labels{3, 1, 2, 4, 4, 0}));

    // A bound just above 2^63 rejects almost half of all draws.
    KMeansRandomGenerator large(5);
    const std::uint64_t bound = (std::uint64_t{1} << 63) + 1;
    const std::uint64_t expected[] = {7408316043206688408ULL, 1293505738970523999ULL, 7567810691941672689ULL,
                                      2854192194161420292ULL};
    for (std::uint64_t value : expected) EXPECT_EQ(large.uniform(bound), value);
    // Checking the state after four accepted draws pins how many raw outputs the rejected draws
    // used up.
    EXPECT_EQ(large.state(), 5708384388322840585ULL);
}

TEST(KMeansClustering, Fallbacks) {
    // No points gives no labels at all.
    EXPECT_TRUE(KMeansClustering::cluster({}, 3, 100).labels.empty());
    // Zero-length vectors put every point in cluster 0, with no centroids.
    const auto emptyVectors = KMeansClustering::cluster({{}, {}}, 1, 100);
    EXPECT_EQ(emptyVectors.labels, (Labels{0, 0}));
    EXPECT_TRUE(emptyVectors.centroids.empty());
    const auto noClusters = KMeansClustering::cluster({{1.0}, {2.0}}, 0, 100);
    EXPECT_EQ(noClusters.labels, (Labels{0, 0}));
    EXPECT_TRUE(noClusters.centroids.empty());
    // A negative k is treated like k = 0.
    EXPECT_EQ(KMeansClustering::cluster({{1.0}, {2.0}}, -3, 100).labels, (Labels{0, 0}));

    // k = n: identity labels and the raw, unnormalised points.
    const std::vector<std::vector<double>> points = {{3.0, 4.0}, {0.0, 2.0}, {5.0, 0.0}};
    const auto each = KMeansClustering::cluster(points, 3, 100);
    EXPECT_EQ(each.labels, (Labels{0, 1, 2}));
    EXPECT_EQ(each.centroids, points);
    // A k above the point count is limited to the number of points.
    EXPECT_EQ(KMeansClustering::cluster(points, 7, 100).labels, (Labels{0, 1, 2}));
}

TEST(KMeansClustering, OneClusterKeepsTheRandomStartingPoint) {
    // The first assignment is all zeros, equal to the starting labels, so the run ends at once with
    // the randomly chosen normalised point as the centroid, not the mean.
    const std::vector<std::vector<double>> points = {{3.0, 4.0}, {0.0, 2.0}, {5.0, 0.0}, {0.0, 0.0}};
    // Seed 9 fixes which normalised point becomes the only centroid.
    const auto result = KMeansClustering::cluster(points, 1, 100, 9);
    EXPECT_EQ(result.labels, (Labels{0, 0, 0, 0}));
    ASSERT_EQ(result.centroids.size(), 1u);
    const auto unit = KMeansClustering::normalizedPoints(points);
    // The centroid equals one of the normalised points, not their mean.
    EXPECT_NE(std::find(unit.begin(), unit.end(), result.centroids[0]), unit.end());
    EXPECT_EQ(unit[0], (std::vector<double>{0.6, 0.8}));
    EXPECT_EQ(unit[3], (std::vector<double>{0.0, 0.0}));  // too short to scale
}

TEST(KMeansClustering, SeparatesGroupsDeterministically) {
    // Thirty points, each near 2.0 on axis i % 3 with noise of standard deviation 0.05, form three
    // well-separated groups.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<std::vector<double>> points;
    for (int i = 0; i < 30; ++i) {
        std::vector<double> p = {0.0, 0.0, 0.0};
        p[static_cast<std::size_t>(i % 3)] = 2.0;
        for (double& x : p) x += noise(rng);
        points.push_back(p);
    }
    const auto first = KMeansClustering::cluster(points, 3, 100, 11);
    const auto again = KMeansClustering::cluster(points, 3, 100, 11);
    // The same seed gives identical labels and centroids.
    EXPECT_EQ(first.labels, again.labels);
    EXPECT_EQ(first.centroids, again.centroids);
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = 0; j < points.size(); ++j) EXPECT_EQ(first.labels[i] == first.labels[j], i % 3 == j % 3);
    // Centroids are means of unit vectors, close to but not renormalised to unit length.
    for (const auto& centroid : first.centroids) {
        double norm = 0;
        for (double x : centroid) norm += x * x;
        EXPECT_LT(std::sqrt(norm), 1.0);
        // The noise spreads the unit directions a little, so each mean's length ends up between
        // 0.99 and 1.
        EXPECT_GT(std::sqrt(norm), 0.99);
    }
}

TEST(KMeansClustering, AnIterationLimitReturnsThatIterationsState) {
    const std::vector<std::vector<double>> points = {{1.0, 0.0}, {0.9, 0.1}, {0.0, 1.0}, {0.1, 0.9}, {0.7, 0.7}};
    // Zero iterations return all-zero starting labels and the two randomly chosen starting
    // centroids.
    const auto start = KMeansClustering::cluster(points, 2, 0, 4);
    EXPECT_EQ(start.labels, (Labels{0, 0, 0, 0, 0}));
    ASSERT_EQ(start.centroids.size(), 2u);

    // One iteration should equal one nearest-centroid assignment against those starting centroids.
    const auto one = KMeansClustering::cluster(points, 2, 1, 4);
    // The labels of the first assignment against the starting centroids, and the means they give.
    const auto unit = KMeansClustering::normalizedPoints(points);
    Labels expected;
    for (const auto& p : unit) {
        double best = INFINITY;
        std::int64_t label = 0;
        for (std::size_t c = 0; c < 2; ++c) {
            double d = 0;
            for (std::size_t k = 0; k < 2; ++k) d += (p[k] - start.centroids[c][k]) * (p[k] - start.centroids[c][k]);
            // Strict < sends a tie to the lower cluster index.
            if (d < best) {
                best = d;
                label = static_cast<std::int64_t>(c);
            }
        }
        expected.push_back(label);
    }
    EXPECT_EQ(one.labels, expected);
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<double> mean(2, 0.0);
        int count = 0;
        for (std::size_t i = 0; i < unit.size(); ++i)
            if (expected[i] == static_cast<std::int64_t>(c)) {
                mean[0] += unit[i][0];
                mean[1] += unit[i][1];
                ++count;
            }
        // A cluster that receives no points has no mean to compare against.
        if (count == 0) continue;
        EXPECT_NEAR(one.centroids[c][0], mean[0] / count, 1e-15);
        EXPECT_NEAR(one.centroids[c][1], mean[1] / count, 1e-15);
    }
}

// Each case resolves an exact count, min and max against n embeddings. An exact count overrides
// the bounds, a min above the max is clamped to the max with an error-level warning, and a max
// above n is cut to n. An exact 0, or no embeddings, gives 1. Each case also logs one debug line.
TEST(SpeakerCountConstraints, ResolvesAndLogs) {
    struct Case {
        const char* name;
        std::int64_t n;
        std::optional<std::int64_t> num, min, max;
        SpeakerCountConstraints expected;
        std::vector<std::string> warnings;
        const char* debug;
    };
    const Case cases[] = {
        {"exact 3 of 10",
         10,
         3,
         std::nullopt,
         std::nullopt,
         {3, 3, 3},
         {},
         "Resolved constraints: numSpeakers=3, min=3, max=3"},
        {"min 5 above max 2",
         10,
         std::nullopt,
         5,
         2,
         {2, 2, 2},
         {"minSpeakers (5) > maxSpeakers (2); clamping minSpeakers to 2"},
         "Resolved constraints: numSpeakers=2, min=2, max=2"},
        {"max 8 of 3",
         3,
         std::nullopt,
         std::nullopt,
         8,
         {std::nullopt, 1, 3},
         {},
         "Resolved constraints: numSpeakers=nil, min=1, max=3"},
        {"exact 0",
         10,
         0,
         std::nullopt,
         std::nullopt,
         {1, 1, 1},
         {},
         "Resolved constraints: numSpeakers=1, min=1, max=1"},
        {"exact wins over bounds", 10, 4, 1, 9, {4, 4, 4}, {}, "Resolved constraints: numSpeakers=4, min=4, max=4"},
        {"no embeddings",
         0,
         std::nullopt,
         2,
         std::nullopt,
         {1, 1, 1},
         {},
         "Resolved constraints: numSpeakers=1, min=1, max=1"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps earlier cases' messages out.
        testsupport::LogCapture logs;
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.num, c.min, c.max), c.expected) << c.name;
        EXPECT_EQ(logs.messages("SpeakerCountConstraints", LogType::error), c.warnings) << c.name;
        EXPECT_EQ(logs.messages("SpeakerCountConstraints", LogType::debug), std::vector<std::string>{c.debug})
            << c.name;
    }
}
