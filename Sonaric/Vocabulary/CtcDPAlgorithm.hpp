#pragma once
// Where a keyword, given as CTC token ids, occurs in a matrix of per-frame CTC log-probabilities, and
// how well it matches there: the CTC forward recursion keeping only the best path (Viterbi), with a
// free start and a free end, and a wildcard id (-1) that matches any audio at no cost. Pure functions.
//
// Frames are rows of log-probabilities indexed by token id; rows may differ in length, and an id
// outside a row makes that token unreachable in that frame (a blank id outside it costs nothing).

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric::CtcDPAlgorithm {

using LogProbs = std::span<const std::vector<float>>;

// The most negative finite float: no path reaches the state.
inline constexpr float unreachableScore = -3.4028235e+38f;
// Half of it: a predecessor at or below this is treated as unreachable.
inline constexpr float unreachableThreshold = -1.7014117e+38f;

// (T + 1) rows (the state after the first t frames) by (N + 1) columns (the first j keyword symbols
// matched). Column 0 scores 0 in every row; start and end frames are 0 wherever no path exists.
struct DPTable {
    std::vector<std::vector<float>> scores;
    // The frame at which the best path entered its first keyword symbol.
    std::vector<std::vector<std::int64_t>> startFrames;
    // One past the last frame the best path spent on a keyword symbol (exclusive end).
    std::vector<std::vector<std::int64_t>> endFrames;
};

struct KeywordAlignment {
    float score = 0;
    std::int64_t startFrame = 0;  // inclusive
    std::int64_t endFrame = 0;    // exclusive
    bool operator==(const KeywordAlignment&) const = default;
};

DPTable fillDPTable(LogProbs logProbs, std::span<const std::int64_t> keywordTokens, std::int64_t blankId);

// Local peaks of the per-token score over the end frames that reach `minScore` (or else the best end
// frame when it does), optionally sorted by start frame and merged where they overlap. Needs only
// two rows of the recursion at a time, so memory does not grow with the number of frames.
std::vector<KeywordAlignment> findKeywordAlignments(LogProbs logProbs, std::span<const std::int64_t> keywordTokens,
                                                    bool mergeOverlapping, std::int64_t blankId, float minScore);

// Sorted by start frame (stable), then one pass that folds each alignment into the last kept one
// when they touch: the higher score (the earlier on ties) gives score and start, the ends combine.
std::vector<KeywordAlignment> mergeOverlappingAlignments(std::vector<KeywordAlignment> alignments);

// The ids that are not the wildcard.
std::int64_t nonWildcardTokenCount(std::span<const std::int64_t> keywordTokens) noexcept;

}  // namespace sonaric::CtcDPAlgorithm
