// Joining the token ids of overlapping windows: empty sides, runs below and at the minimum, a run
// that ends before the end of the running list, ties, and the window limits on both sides.

#include <gtest/gtest.h>

#include <numeric>

#include "Sonaric/ASR/Batch/TokenSequenceMerge.hpp"

using sonaric::mergeTokenSequences;
using Ids = std::vector<std::int64_t>;

namespace {

Ids range(std::int64_t first, std::int64_t count) {
    Ids ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

Ids concat(Ids a, const Ids& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TokenSequenceMergeTest, DropsTheRepeatedRunOfTheNextWindow) {
    const struct {
        Ids a, b, merged;
    } cases[] = {
        {{}, {5, 6}, {5, 6}},
        {{5, 6}, {}, {5, 6}},
        {{}, {}, {}},
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3}, {2, 3, 9}, {1, 2, 3, 2, 3, 9}},                      // a run of 2 is below 4
        {{7, 8, 9, 10, 1}, {0, 7, 8, 9, 10, 11}, {7, 8, 9, 10, 1, 11}},  // the 1 after the run stays
        {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {{9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9, 1}, {9, 9, 9, 9, 9, 9, 1}},  // run of 5 ends after B's 5th id
        {{5, 6}, {7, 8}, {5, 6, 7, 8}},
        // Two runs of 4: the first found (earliest in A) wins, ending at B's 4th id.
        {{1, 2, 3, 4, 0, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 0, 5, 6, 7, 8, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(mergeTokenSequences(c.a, c.b, 32, 4), c.merged);
}

TEST(TokenSequenceMergeTest, RunsCountOnlyInsideBothWindows) {
    // A's run 100..105 followed by 29 ids: only 103..105 lie in its last 32, below the minimum.
    Ids a = concat(range(100, 6), range(600, 29));
    const Ids b = concat(range(100, 6), Ids{7});
    EXPECT_EQ(mergeTokenSequences(a, b, 32, 4), concat(a, b));
    // Followed by 28 ids, 102..105 lie inside: B loses everything up to the run's end.
    a = concat(range(100, 6), range(600, 28));
    EXPECT_EQ(mergeTokenSequences(a, b, 32, 4), concat(a, Ids{7}));

    // B's run 50..55 beginning at its 31st id: only 50, 51 lie in its first 32.
    const Ids tail = range(50, 6);
    Ids next = concat(range(500, 30), range(50, 6));
    EXPECT_EQ(mergeTokenSequences(tail, next, 32, 4), concat(tail, next));
    // Beginning at its 29th id, 50..53 lie inside: B loses everything up to 53.
    next = concat(range(500, 28), range(50, 6));
    EXPECT_EQ(mergeTokenSequences(tail, next, 32, 4), concat(tail, Ids{54, 55}));

    // Other windows and minimums.
    EXPECT_EQ(mergeTokenSequences(Ids{1, 2, 3, 4, 5}, Ids{4, 5, 6}, 2, 2), (Ids{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(mergeTokenSequences(Ids{1, 2, 3, 4, 5}, Ids{4, 5, 6}, 0, 0), (Ids{1, 2, 3, 4, 5, 4, 5, 6}));
    EXPECT_EQ(mergeTokenSequences(Ids{1, 2}, Ids{1, 2}, -5, 1), (Ids{1, 2, 1, 2}));
}

}  // namespace
