#pragma once
// Searches that find where two token sequences decoded from overlapping audio say the same thing,
// so that the overlap is emitted once. They know nothing of tokens: every comparison goes through
// `matches(leftElement, rightElement)`, always called with the left element first.
//
//   auto run = sonaric::findSuffixPrefixOverlap(previousTail, windowHead, 12, sameToken);
//   if (run) dropFirst(windowHead, run->length);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonaric {

// A run of matching elements: left [leftStartIndex, +length) against right [rightStartIndex, +length).
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

namespace detail {
template <typename L, typename R, typename Matches>
bool runMatches(std::span<const L> left, std::span<const R> right, std::int64_t l, std::int64_t r, std::int64_t length,
                Matches& matches) {
    for (std::int64_t k = 0; k < length; ++k) {
        if (!matches(left[static_cast<std::size_t>(l + k)], right[static_cast<std::size_t>(r + k)])) return false;
    }
    return true;
}
}  // namespace detail

// The longest run (at least two elements, at most `maxOverlap`) in which the end of `left` equals
// the start of `right`.
template <typename L, typename R, typename Matches>
std::optional<SequenceMatch> findSuffixPrefixOverlap(std::span<const L> left, std::span<const R> right,
                                                     std::int64_t maxOverlap, Matches matches) {
    const auto n = static_cast<std::int64_t>(left.size());
    const auto m = static_cast<std::int64_t>(right.size());
    if (std::min(n, maxOverlap) < 2 || m < 2) return std::nullopt;
    for (std::int64_t length = std::min({n, m, maxOverlap}); length >= 2; --length) {
        if (detail::runMatches(left, right, n - length, 0, length, matches))
            return SequenceMatch{n - length, 0, length};
    }
    return std::nullopt;
}

// The longest run of at least two elements that starts within the last `maxLength` elements of
// `left` and within the first `maxRightStart` positions of `right`; ties go to the smaller left
// start, then the smaller right start. A `maxLength` below 2 or a `maxRightStart` below 1 finds
// nothing.
template <typename L, typename R, typename Matches>
std::optional<SequenceMatch> findBoundedTokenMatch(std::span<const L> left, std::span<const R> right,
                                                   std::int64_t maxLength, std::int64_t maxRightStart,
                                                   Matches matches) {
    const auto n = static_cast<std::int64_t>(left.size());
    const auto m = static_cast<std::int64_t>(right.size());
    if (n < 2 || m < 2 || maxLength < 2 || maxRightStart < 1) return std::nullopt;
    const std::int64_t leftLow = std::max<std::int64_t>(0, n - maxLength);
    for (std::int64_t length = std::min(m, maxLength); length >= 2; --length) {
        if (length > n) continue;
        const std::int64_t rightEnd = std::min(m - length + 1, maxRightStart);
        for (std::int64_t s = leftLow; s <= n - length; ++s) {
            for (std::int64_t r = 0; r < rightEnd; ++r) {
                if (detail::runMatches(left, right, s, r, length, matches)) return SequenceMatch{s, r, length};
            }
        }
    }
    return std::nullopt;
}

// The aligned pairs of a longest common subsequence, ascending in both indices, each a match of
// length 1; ties skip a right element first, so matches fall as late as possible in `left`.
// Empty when nothing matches or either sequence is empty. Time and memory grow with n x m.
template <typename L, typename R, typename Matches>
std::vector<SequenceMatch> longestCommonSubsequencePairs(std::span<const L> left, std::span<const R> right,
                                                         Matches matches) {
    const std::size_t n = left.size();
    const std::size_t m = right.size();
    std::vector<SequenceMatch> pairs;
    if (n == 0 || m == 0) return pairs;
    const std::size_t width = m + 1;
    std::vector<std::int64_t> table((n + 1) * width, 0);
    const auto cell = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * width + j]; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            cell(i, j) =
                matches(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1 : std::max(cell(i, j - 1), cell(i - 1, j));
        }
    }
    std::size_t i = n;
    std::size_t j = m;
    while (i >= 1 && j >= 1) {
        if (matches(left[i - 1], right[j - 1])) {
            pairs.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
            --i;
            --j;
        } else if (cell(i - 1, j) > cell(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace sonaric
