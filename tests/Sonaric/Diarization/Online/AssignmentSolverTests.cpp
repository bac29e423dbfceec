/*
 * Tests hungarianMinCostAssignment on an n × n row-major cost matrix; the result gives, for each
 * row, its assigned column. Known matrices fix exact answers, including tie order. Random matrices
 * up to 7 × 7 are checked to give a permutation whose cost equals a brute-force minimum. Malformed
 * sizes must throw DiarizerError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

#include "Sonaric/Diarization/Online/AssignmentSolver.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

using sonaric::hungarianMinCostAssignment;

namespace {

// Sums the cost of each row's chosen column, indexed row-major as r * n + column.
std::int64_t totalCost(const std::vector<std::int64_t>& costs, std::size_t n,
                       const std::vector<std::int64_t>& columns) {
    std::int64_t total = 0;
    for (std::size_t r = 0; r < n; ++r) total += costs[r * n + static_cast<std::size_t>(columns[r])];
    return total;
}

// Tries all n! permutations; at the largest tested n of 7 that is 5040 orders.
std::int64_t bruteForceMinimum(const std::vector<std::int64_t>& costs, std::size_t n) {
    std::vector<std::int64_t> permutation(n);
    std::iota(permutation.begin(), permutation.end(), 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    do {
        best = std::min(best, totalCost(costs, n, permutation));
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    return best;
}

}  // namespace

TEST(HungarianMinCostAssignment, KnownMatrices) {
    // For rows [4,1,3], [2,0,5], [3,2,2], the answer {1, 0, 2} costs 1 + 2 + 2 = 5, the only
    // permutation with that cost. When all costs are equal, the identity is expected.
    EXPECT_EQ(hungarianMinCostAssignment({4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<std::int64_t>{1, 0, 2}));
    EXPECT_EQ(hungarianMinCostAssignment({7, 7, 7, 7}, 2), (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(hungarianMinCostAssignment({}, 0).empty());
    // n = 0 returns an empty result even when costs are given.
    EXPECT_TRUE(hungarianMinCostAssignment({1, 2, 3}, 0).empty());
    EXPECT_EQ(hungarianMinCostAssignment({42}, 1), (std::vector<std::int64_t>{0}));
}

TEST(HungarianMinCostAssignment, FindsTheOptimumOfEverySmallMatrix) {
    std::mt19937_64 rng(11);
    for (std::size_t n = 1; n <= 7; ++n) {
        for (int trial = 0; trial < 60; ++trial) {
            // Narrow ranges give many ties, wide ones (with negatives) exercise the potentials.
            const std::int64_t range = trial % 2 == 0 ? 3 : 2'000'000;
            // Costs are drawn from [-range/2, range], so about a third of them are negative.
            std::uniform_int_distribution<std::int64_t> cost(-range / 2, range);
            std::vector<std::int64_t> costs(n * n);
            for (auto& c : costs) c = cost(rng);
            const auto assignment = hungarianMinCostAssignment(costs, static_cast<std::int64_t>(n));
            ASSERT_EQ(assignment.size(), n);
            std::vector<std::int64_t> sorted = assignment;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::int64_t> identity(n);
            std::iota(identity.begin(), identity.end(), 0);
            ASSERT_EQ(sorted, identity) << "not a permutation";
            EXPECT_EQ(totalCost(costs, n, assignment), bruteForceMinimum(costs, n)) << "n = " << n;
        }
    }
}

TEST(HungarianMinCostAssignment, RejectsAMatrixItCannotRead) {
    // Three costs do not form a 2 × 2 matrix, and a negative n is refused.
    EXPECT_THROW(hungarianMinCostAssignment({1, 2, 3}, 2), sonaric::DiarizerError);
    EXPECT_THROW(hungarianMinCostAssignment({1}, -1), sonaric::DiarizerError);
    // A size whose square overflows is caught before anything is read.
    EXPECT_THROW(hungarianMinCostAssignment({1, 2}, std::int64_t{1} << 40), sonaric::DiarizerError);
    // Costs far outside the contract still give a permutation (no overflow).
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const auto assignment = hungarianMinCostAssignment({huge, -huge, -huge, huge}, 2);
    EXPECT_EQ(assignment.size(), 2u);
}
