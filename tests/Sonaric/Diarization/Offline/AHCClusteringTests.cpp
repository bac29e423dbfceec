/*
 * Tests offline agglomerative clustering of speaker embeddings and the assignment helpers that
 * come with it. cluster takes embeddings and a distance threshold and returns one label per row,
 * numbered by first appearance. Its cases cover empty and degenerate input, scaling, out-of-range
 * thresholds, dendrogram inversions and logged failures. hungarianMaxScoreAssignment is checked
 * against a brute-force search on random matrices, and assignWithinChunks against hand-worked
 * chunked scores.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "LogCapture.hpp"
#include "Sonaric/Diarization/Offline/AHCClustering.hpp"

using namespace sonaric;
using platform::logging::LogType;
using Labels = std::vector<std::int64_t>;

namespace {
// Used both as a threshold and inside an embedding, to reach the NaN handling.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(AHCClustering, CutsTheDendrogramAtTheThreshold) {
    const AHCClustering ahc;
    struct Case {
        const char* name;
        std::vector<std::vector<double>> embeddings;
        double threshold;
        Labels labels;
    };
    // Distances are Euclidean between unit-length rows: orthogonal rows lie √2 ≈ 1.41 apart, so
    // threshold 1.0 keeps them apart and 1.5 joins them. A pair at exactly the threshold merges,
    // as the zero vector at distance 1.0 shows.
    const Case cases[] = {
        {"no embeddings", {}, 0.6, {}},
        {"one embedding", {{1.0, 2.0}}, 0.6, {0}},
        {"empty vectors", {{}, {}, {}}, 0.6, {0, 0, 0}},
        {"identical, threshold 0", {{1.0, 1.0}, {1.0, 1.0}}, 0.0, {0, 0}},
        {"orthogonal, threshold 1.0", {{1.0, 0.0}, {0.0, 1.0}}, 1.0, {0, 1}},
        {"orthogonal, threshold 1.5", {{1.0, 0.0}, {0.0, 1.0}}, 1.5, {0, 0}},
        // Scale does not matter: every row is brought to unit length first.
        {"scaled copies", {{3.0, 0.0}, {0.0, 0.5}, {10.0, 0.0}}, 0.5, {0, 1, 0}},
        // A zero vector stays zero: distance 1 to any unit row.
        {"zero vector, threshold 0.99", {{0.0, 0.0}, {1.0, 0.0}}, 0.99, {0, 1}},
        {"zero vector, threshold 1.0", {{0.0, 0.0}, {1.0, 0.0}}, 1.0, {0, 0}},
        // First-appearance numbering: clusters {1, 3} and {0, 2}.
        {"interleaved", {{0.0, 1.0}, {1.0, 0.0}, {0.0, 2.0}, {2.0, 0.1}}, 0.5, {0, 1, 0, 1}},
        // Out-of-range thresholds are clamped: 2 merges everything, 0 only identical rows.
        {"threshold 2.5", {{1.0, 0.0}, {-1.0, 0.0}, {0.0, 1.0}}, 2.5, {0, 0, 0}},
        {"threshold -0.1", {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, -0.1, {0, 0, 1}},
        {"threshold NaN", {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, kNaN, {0, 0, 1}},
    };
    // With a NaN threshold only the two identical rows share a label, the same result as -0.1
    // clamped to 0.
    for (const Case& c : cases) EXPECT_EQ(ahc.cluster(c.embeddings, c.threshold), c.labels) << c.name;
}

TEST(AHCClustering, AnInversionBelowTheCutStaysInsideTheCluster) {
    // Unit rows 0 and 1 (30 degrees either side of the x axis) merge at distance 1.0; their
    // centroid lies only about 0.94 from row 2, so the root is lower than its child. A cut at 0.95
    // keeps the whole root as one cluster although its child is above the cut.
    const double c = std::sqrt(3.0) / 2.0;
    const std::vector<std::vector<double>> embeddings = {{c, 0.5, 0.0}, {c, -0.5, 0.0}, {0.5, 0.0, c}};
    const AHCClustering ahc;
    EXPECT_EQ(ahc.cluster(embeddings, 0.95), (Labels{0, 0, 0}));
    // At 0.93 the root, about 0.94 high, is also above the cut, so every row stays separate; at
    // 1.0 both merges fall within the cut.
    EXPECT_EQ(ahc.cluster(embeddings, 0.93), (Labels{0, 1, 2}));
    EXPECT_EQ(ahc.cluster(embeddings, 1.0), (Labels{0, 0, 0}));
}

TEST(AHCClustering, LogsRepairsAndFailures) {
    const AHCClustering ahc;
    testsupport::LogCapture logs;
    ahc.cluster({{1.0, 0.0}, {0.0, 1.0}}, 2.5);
    ahc.cluster({{1.0, 0.0}, {0.0, 1.0}}, -0.1);
    ahc.cluster({{1.0, 0.0}, {0.0, 1.0}}, kNaN);
    EXPECT_EQ(logs.messages("OfflineAHC", LogType::error),
              (std::vector<std::string>{"Clustering threshold 2.5 outside [0, 2]; clamping",
                                        "Clustering threshold -0.1 outside [0, 2]; clamping",
                                        "Clustering threshold is NaN; disabling AHC merging"}));

    logs.clear();
    // A NaN inside an embedding makes fastcluster fail with status 5, and each row then gets its
    // own label in order.
    EXPECT_EQ(ahc.cluster({{1.0, 0.0}, {kNaN, 1.0}, {1.0, 0.0}}, 0.6), (Labels{0, 1, 2}));
    EXPECT_EQ(logs.messages("OfflineAHC"), (std::vector<std::string>{"fastcluster failed with status 5"}));

    logs.clear();
    // Rows of unequal length also fail, with one logged message and one label per row.
    EXPECT_EQ(ahc.cluster({{1.0, 0.0}, {1.0}, {1.0, 0.0}}, 0.6), (Labels{0, 1, 2}));
    EXPECT_EQ(logs.messages("OfflineAHC").size(), 1u);
}

// Sixty points around three orthogonal unit centres, with Gaussian noise of standard deviation
// 0.02; i * 7 % 3 cycles through groups 0, 1, 2, and the fixed seed makes the data repeatable.
TEST(AHCClustering, SeparatesWellSeparatedGroups) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<std::vector<double>> centres = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::vector<std::vector<double>> embeddings;
    std::vector<std::size_t> truth;
    for (int i = 0; i < 60; ++i) {
        const std::size_t g = static_cast<std::size_t>(i * 7 % 3);
        std::vector<double> e = centres[g];
        for (double& x : e) x += noise(rng);
        embeddings.push_back(e);
        truth.push_back(g);
    }
    const Labels labels = AHCClustering{}.cluster(embeddings, 0.6);
    // Any numbering would do, so the check is pairwise: two rows must share a label exactly when
    // they share a true group.
    for (std::size_t i = 0; i < labels.size(); ++i)
        for (std::size_t j = 0; j < labels.size(); ++j) EXPECT_EQ(labels[i] == labels[j], truth[i] == truth[j]);
    // First-appearance numbering gives row 0 the label 0.
    EXPECT_EQ(labels[0], 0);
}

namespace {

// Padding to max(rows, columns) lets one permutation stand for each injective assignment; a row
// mapped to an index of at least columns is unassigned and adds nothing. Starting from the
// identity, next_permutation visits all size! orders, at most 120 here.
double bruteForceBest(const std::vector<std::vector<double>>& scores, std::size_t columns) {
    // Every injective map of rows to columns (or to nothing when rows outnumber columns).
    const std::size_t rows = scores.size();
    const std::size_t size = std::max(rows, columns);
    std::vector<std::size_t> permutation(size);
    std::iota(permutation.begin(), permutation.end(), 0);
    double best = -std::numeric_limits<double>::infinity();
    do {
        double total = 0.0;
        for (std::size_t r = 0; r < rows; ++r)
            if (permutation[r] < columns) total += scores[r][permutation[r]];
        best = std::max(best, total);
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    return best;
}

}  // namespace

TEST(HungarianMaxScoreAssignment, MaximisesTheTotalScore) {
    // No rows give no labels, and rows with no columns all get -1.
    EXPECT_TRUE(hungarianMaxScoreAssignment({}).empty());
    EXPECT_EQ(hungarianMaxScoreAssignment({{}, {}}), (Labels{-1, -1}));

    const Labels twoByThree = hungarianMaxScoreAssignment({{0.9, 0.8, 0.1}, {0.85, 0.2, 0.1}});
    EXPECT_EQ(twoByThree, (Labels{1, 0}));  // 0.8 + 0.85 beats 0.9 + 0.2
    const Labels threeByTwo = hungarianMaxScoreAssignment({{0.9, 0.1}, {0.2, 0.3}, {0.1, 0.8}});
    // With three rows and two columns the best total is 0.9 + 0.8, and row 1 is left at -1.
    EXPECT_EQ(threeByTwo, (Labels{0, -1, 1}));

    // A non-finite score counts as the smallest finite one minus 1.
    EXPECT_EQ(hungarianMaxScoreAssignment({{kNaN, 0.5}, {0.4, 0.3}}), (Labels{1, 0}));
    // Infinity is replaced like NaN by -0.6 - 1 = -1.6. Row 0 then takes column 1 and row 1 column
    // 0, for -0.5 + -0.4 = -0.9, which beats -1.6 + -0.6. In the NaN case above, NaN becomes 0.3 -
    // 1 = -0.7, so 0.5 + 0.4 wins.
    EXPECT_EQ(hungarianMaxScoreAssignment({{std::numeric_limits<double>::infinity(), -0.5}, {-0.4, -0.6}}),
              (Labels{1, 0}));
    // With every score non-finite there is no finite minimum, yet one label per row is still
    // returned.
    EXPECT_EQ(hungarianMaxScoreAssignment({{kNaN, kNaN}, {kNaN, kNaN}}).size(), 2u);
    // Scores too far apart to scale exactly are refused rather than mis-assigned.
    EXPECT_EQ(hungarianMaxScoreAssignment({{1e300, -1e300}, {0.0, 1.0}}), (Labels{-1, -1}));

    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> score(-1.0, 1.0);
    for (std::size_t rows = 1; rows <= 5; ++rows)
        for (std::size_t columns = 1; columns <= 5; ++columns)
            for (int trial = 0; trial < 10; ++trial) {
                std::vector<std::vector<double>> scores(rows, std::vector<double>(columns));
                for (auto& row : scores)
                    for (auto& s : row) s = std::round(score(rng) * 1000.0) / 1000.0;
                const Labels assignment = hungarianMaxScoreAssignment(scores);
                ASSERT_EQ(assignment.size(), rows);
                double total = 0.0;
                // Marks columns already used, so a column given to two rows fails the test.
                std::vector<bool> taken(columns, false);
                std::size_t unassigned = 0;
                for (std::size_t r = 0; r < rows; ++r) {
                    if (assignment[r] < 0) {
                        ++unassigned;
                        continue;
                    }
                    const auto c = static_cast<std::size_t>(assignment[r]);
                    ASSERT_LT(c, columns);
                    ASSERT_FALSE(taken[c]);
                    taken[c] = true;
                    total += scores[r][c];
                }
                // Exactly max(0, rows - columns) rows may stay unassigned: every row is placed
                // when columns suffice, and otherwise every column is used.
                EXPECT_EQ(unassigned, rows > columns ? rows - columns : 0u);
                EXPECT_NEAR(total, bruteForceBest(scores, columns), 1e-9);
            }
}

TEST(AssignWithinChunks, AssignsEachChunkOnItsOwn) {
    const std::vector<std::vector<double>> scores = {
        {0.9, 0.1}, {0.8, 0.7},              // chunk 3: both prefer cluster 0; the total favours 0 then 1
        {0.2, 0.9},                          // chunk 1
        {0.5, 0.4}, {0.6, 0.1}, {0.3, 0.2},  // chunk 7: three rows, two clusters
    };
    // Rows are grouped by the chunk index at the same position, and each group is assigned on its
    // own, so a cluster can be reused in another chunk. In chunk 3, 0.9 + 0.7 = 1.6 beats 0.1 +
    // 0.8.
    const Labels result = assignWithinChunks(scores, {3, 3, 1, 7, 7, 7});
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], 1);
    EXPECT_EQ(result[2], 1);
    // 0.4 + 0.6 is the best pair; the third row gets nothing.
    EXPECT_EQ(result[3], 1);
    EXPECT_EQ(result[4], 0);
    // A row left out within a chunk is marked -2, unlike the -1 that hungarianMaxScoreAssignment
    // uses.
    EXPECT_EQ(result[5], -2);

    // Rows without a chunk index are left unassigned.
    EXPECT_EQ(assignWithinChunks({{0.5}, {0.7}}, {0}), (Labels{0, -2}));
    EXPECT_TRUE(assignWithinChunks({}, {}).empty());
}
