// The keyword alignment: detections on hand-made matrices, the wildcard and repeated tokens, the peak
// and fallback rules, the merge pass, and the table checked against a brute-force enumeration of
// every alignment path on small random matrices.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "Sonaric/Vocabulary/CtcDPAlgorithm.hpp"

using namespace sonaric;
using namespace sonaric::CtcDPAlgorithm;
using Matrix = std::vector<std::vector<float>>;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr float unlikely = -20.0f;

// T frames of V columns, every value `fill`.
Matrix matrix(std::size_t frames, std::size_t columns, float fill) {
    return Matrix(frames, std::vector<float>(columns, fill));
}

// The blank (column 0) is the likely symbol everywhere except at the given (frame, token) peaks.
Matrix blankWithPeaks(std::size_t frames, std::size_t columns,
                      const std::vector<std::pair<std::size_t, std::size_t>>& peaks) {
    Matrix m = matrix(frames, columns, unlikely);
    for (auto& row : m) row[0] = -0.01f;
    for (const auto& [frame, token] : peaks) {
        m[frame][0] = unlikely;
        m[frame][token] = -0.01f;
    }
    return m;
}

TEST(CtcDPAlgorithmTest, OneTokenPeakIsFoundAtItsFrame) {
    const Matrix m = blankWithPeaks(20, 4, {{10, 2}});
    const Ids keyword{2};
    const auto found = findKeywordAlignments(m, keyword, true, 0, -5.0f);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].startFrame, 10);
    EXPECT_EQ(found[0].endFrame, 11);
    EXPECT_NEAR(found[0].score, -0.01f, 1e-6);
}

TEST(CtcDPAlgorithmTest, KeywordShapesTable) {
    const struct {
        const char* name;
        Matrix logProbs;
        Ids keyword;
        float minScore;
        std::vector<KeywordAlignment> expected;
    } cases[] = {
        // A repeated token cannot collapse into one run: two frames of 5 are not enough.
        {"repeat without room", blankWithPeaks(2, 6, {{0, 5}, {1, 5}}), {5, 5}, -1000.0f, {}},
        {"repeat with a blank between", blankWithPeaks(3, 6, {{0, 5}, {2, 5}}), {5, 5}, -5.0f, {{-0.015f, 0, 3}}},
        // The wildcard takes the frames between 7 and 9 at no cost; the score is divided by 2.
        {"wildcard", blankWithPeaks(8, 10, {{1, 7}, {6, 9}}), {7, -1, 9}, -5.0f, {{-0.01f, 1, 7}}},
        // Only wildcards: divisor 1, and two wildcards still need a blank frame between them.
        {"only wildcards", matrix(3, 2, -1.0f), {-1, -1}, -5.0f, {{-1.0f, 0, 3}}},
        {"fewer frames than tokens", matrix(2, 3, 0.0f), {1, 2, 1}, -1000.0f, {}},
        {"token outside every row", matrix(4, 3, -1.0f), {7}, -1000.0f, {}},
        {"empty keyword", matrix(4, 3, -1.0f), {}, -1000.0f, {}},
        {"no frames", Matrix{}, {1}, -1000.0f, {}},
    };
    for (const auto& c : cases) {
        const auto found = findKeywordAlignments(c.logProbs, c.keyword, true, 0, c.minScore);
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].score, c.expected[i].score, 1e-5) << c.name;
            EXPECT_EQ(found[i].startFrame, c.expected[i].startFrame) << c.name;
            EXPECT_EQ(found[i].endFrame, c.expected[i].endFrame) << c.name;
        }
    }
    EXPECT_EQ(nonWildcardTokenCount(Ids{7, -1, 9}), 2);
    EXPECT_EQ(nonWildcardTokenCount(Ids{-1}), 0);
}

TEST(CtcDPAlgorithmTest, PeaksFallbackAndThreshold) {
    // Two occurrences of token 1, the second weaker, with costly blanks between: both are local
    // peaks (with cheap blanks the first path would carry on through the blank and outscore it).
    Matrix m = matrix(12, 3, unlikely);
    for (auto& row : m) row[0] = -1.0f;
    m[2] = {unlikely, -0.01f, unlikely};
    m[8] = {unlikely, -3.0f, unlikely};
    const Ids keyword{1};
    const auto both = findKeywordAlignments(m, keyword, false, 0, -10.0f);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].startFrame, 2);
    EXPECT_EQ(both[1].startFrame, 8);
    // Above the weaker one only the stronger remains.
    const auto strong = findKeywordAlignments(m, keyword, true, 0, -1.0f);
    ASSERT_EQ(strong.size(), 1u);
    EXPECT_EQ(strong[0].startFrame, 2);
    // Nothing reaches the threshold: no detection, not even the fallback.
    EXPECT_TRUE(findKeywordAlignments(m, keyword, true, 0, 0.0f).empty());

    // A NaN score never qualifies as a peak; the fallback scans past it to the best real score.
    Matrix withNaN = blankWithPeaks(4, 3, {{1, 1}});
    withNaN[3][1] = std::nanf("");
    const auto found = findKeywordAlignments(withNaN, keyword, true, 0, -100.0f);
    ASSERT_FALSE(found.empty());
    for (const auto& a : found) EXPECT_FALSE(std::isnan(a.score));
}

TEST(CtcDPAlgorithmTest, MergePassTable) {
    using A = KeywordAlignment;
    const struct {
        std::vector<A> input;
        std::vector<A> merged;
    } cases[] = {
        {{{-3, 4, 9}, {-2, 7, 12}}, {{-2, 7, 12}}},
        {{{-2, 7, 12}, {-3, 4, 9}}, {{-2, 7, 12}}},              // sorted by start first
        {{{-2, 4, 9}, {-2, 9, 12}}, {{-2, 4, 12}}},              // touching; the earlier wins the tie
        {{{-1, 0, 3}, {-5, 4, 6}}, {{-1, 0, 3}, {-5, 4, 6}}},    // apart
        {{{-4, 0, 10}, {-3, 2, 4}, {-1, 5, 6}}, {{-1, 5, 10}}},  // folds into the last kept one
        {{{-1, 3, 5}, {-2, 3, 4}}, {{-1, 3, 5}}},                // equal starts keep their order
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mergeOverlappingAlignments(c.input), c.merged);
}

TEST(CtcDPAlgorithmTest, TableEdges) {
    const Matrix m = blankWithPeaks(5, 3, {{1, 1}, {3, 2}});
    const Ids keyword{1, 2};
    const DPTable table = fillDPTable(m, keyword, 0);
    ASSERT_EQ(table.scores.size(), 6u);
    for (const auto& row : table.scores) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_EQ(row[0], 0.0f);
    }
    EXPECT_EQ(table.scores[0][1], unreachableScore);
    EXPECT_EQ(table.scores[1][2], unreachableScore);  // two tokens need two frames
    EXPECT_EQ(table.startFrames[5][2], 1);
    EXPECT_EQ(table.endFrames[5][2], 4);  // the trailing blank frame is not counted
    // A blank id outside the row costs nothing.
    const DPTable free = fillDPTable(matrix(3, 2, -1.0f), Ids{1}, 99);
    EXPECT_EQ(free.scores[3][1], -1.0f);
    const DPTable none = fillDPTable(m, Ids{}, 0);
    EXPECT_EQ(none.scores.size(), 6u);
    EXPECT_EQ(none.scores[5].size(), 1u);
}

TEST(CtcDPAlgorithmTest, TieOrders) {
    // All zeros: staying on the token ties with entering it afresh (stay wins: start 0), and the
    // token ties with the blank after it at the read-out (the token wins: end 2, not 1).
    const DPTable flat = fillDPTable(matrix(2, 2, 0.0f), Ids{1}, 0);
    EXPECT_EQ(flat.scores[2][1], 0.0f);
    EXPECT_EQ(flat.startFrames[2][1], 0);
    EXPECT_EQ(flat.endFrames[2][1], 2);
    // Advancing from the blank after token 1 (started at frame 0) ties with skipping from token 1
    // (started afresh at frame 1): the advance wins.
    const Matrix m{{0.0f, -1.0f, -10.0f}, {-1.0f, -2.0f, -10.0f}, {-10.0f, -10.0f, 0.0f}};
    const DPTable table = fillDPTable(m, Ids{1, 2}, 0);
    EXPECT_EQ(table.scores[3][2], -2.0f);
    EXPECT_EQ(table.startFrames[3][2], 0);
    EXPECT_EQ(table.endFrames[3][2], 3);
}

// Every path that ends after frame i-1 on keyword symbol N or the blank after it: free start, then
// stay / advance / allowed skip each frame.
float bruteForceBest(const Matrix& m, const Ids& keyword, std::int64_t blankId, std::size_t endRow) {
    const std::size_t n = keyword.size();
    const std::size_t states = 2 * n + 1;
    const auto isBlank = [](std::size_t s) { return s % 2 == 0; };
    const auto tokenOf = [&](std::size_t s) { return keyword[(s - 1) / 2]; };
    const auto emission = [&](std::size_t s, std::size_t f) -> float {
        if (isBlank(s)) return blankId >= 0 && blankId < static_cast<std::int64_t>(m[f].size()) ? m[f][blankId] : 0.0f;
        const auto id = tokenOf(s);
        return id == -1 ? 0.0f : m[f][static_cast<std::size_t>(id)];
    };
    const auto skipAllowed = [&](std::size_t s) {
        if (s < 2 || isBlank(s)) return false;
        const auto here = tokenOf(s), before = tokenOf(s - 2);
        if (here == -1) return before != -1;
        return before == -1 || before != here;
    };
    float best = -std::numeric_limits<float>::infinity();
    bool any = false;
    std::function<void(std::size_t, std::size_t, float)> walk = [&](std::size_t state, std::size_t frame, float acc) {
        if (frame == endRow) {
            if (state == states - 2 || state == states - 1) {
                any = true;
                best = std::max(best, acc);
            }
            return;
        }
        for (std::size_t next : {state, state + 1, state + 2}) {
            if (next >= states || (next == state + 2 && !skipAllowed(next))) continue;
            walk(next, frame + 1, emission(next, frame) + acc);
        }
    };
    for (std::size_t start = 0; start < endRow; ++start) walk(1, start + 1, emission(1, start) + 0.0f);
    return any ? best : unreachableScore;
}

TEST(CtcDPAlgorithmTest, TableMatchesBruteForceOnRandomMatrices) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> value(-6.0f, 0.0f);
    std::uniform_int_distribution<int> frames(1, 7), tokens(1, 3), columns(2, 4);
    for (int trial = 0; trial < 300; ++trial) {
        const auto t = static_cast<std::size_t>(frames(rng));
        const auto v = static_cast<std::size_t>(columns(rng));
        Matrix m(t, std::vector<float>(v));
        for (auto& row : m)
            for (auto& x : row) x = value(rng);
        Ids keyword(static_cast<std::size_t>(tokens(rng)));
        std::uniform_int_distribution<std::int64_t> id(-1, static_cast<std::int64_t>(v) - 1);
        for (auto& k : keyword) k = id(rng);  // wildcards and repeats included
        const std::int64_t blankId = std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(v))(rng);
        const DPTable table = fillDPTable(m, keyword, blankId);
        const std::size_t n = keyword.size();
        for (std::size_t i = 0; i <= t; ++i) {
            const float expected = i == 0 ? unreachableScore : bruteForceBest(m, keyword, blankId, i);
            EXPECT_FLOAT_EQ(table.scores[i][n], expected) << "trial " << trial << " row " << i;
        }
        // The search, which keeps two rows only, finds the peaks the whole table shows.
        if (t < n) continue;
        const float divisor = std::max<float>(1.0f, static_cast<float>(nonWildcardTokenCount(keyword)));
        const auto e = [&](std::size_t i) { return i < n || i > t ? unreachableScore : table.scores[i][n] / divisor; };
        std::vector<KeywordAlignment> expected;
        for (std::size_t i = n; i <= t; ++i)
            if (e(i - 1) <= e(i) && e(i + 1) < e(i) && e(i) >= -8.0f)
                expected.push_back({e(i), table.startFrames[i][n], table.endFrames[i][n]});
        if (expected.empty()) {
            std::size_t best = n;
            float bestScore = unreachableScore;
            for (std::size_t i = n; i <= t; ++i)
                if (e(i) > bestScore) bestScore = e(best = i);
            if (bestScore >= -8.0f)
                expected.push_back({bestScore, table.startFrames[best][n], table.endFrames[best][n]});
        }
        EXPECT_EQ(findKeywordAlignments(m, keyword, false, blankId, -8.0f), expected) << "trial " << trial;
    }
}

}  // namespace
