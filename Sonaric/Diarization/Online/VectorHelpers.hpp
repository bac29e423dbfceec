#pragma once
// Small numeric helpers shared by the diarizers: unit-length scaling, log-sum-exp, runs of frames
// that no speaker voted for, and the best cosine match among candidate vectors.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

// The vector scaled by 1 / max(norm, 1e-12), in single precision; empty stays empty, zeros stay
// zeros, a NaN norm gives NaNs.
std::vector<float> l2Normalize(const std::vector<float>& vector);

// max + ln(sum(exp(x - max))) in single precision; -infinity for an empty vector. The maximum is
// found left to right, replaced only by a strictly greater value (a leading NaN stays).
float logSumExp(const std::vector<float>& values);

// A half-open range of frame indices.
struct FrameRun {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const FrameRun&, const FrameRun&) = default;
};

// Maximal runs of frames whose mask is exactly 1 and whose votes are all exactly zero (an empty vote
// vector counts as zero, NaN as non-zero), over the first min(mask, votes) frames, kept when
// minDuration <= frameStep * length (or the comparison is NaN). No runs when frameStep is not positive.
std::vector<FrameRun> zeroVoteRuns(const std::vector<std::int64_t>& mask, const std::vector<std::vector<double>>& votes,
                                   double frameStep, double minDuration);

struct CosineMatch {
    std::int64_t index = 0;            // the first candidate with the highest similarity
    std::vector<double> similarities;  // one per candidate, in candidate order
};

// Cosine similarity of `vector` to every candidate, in double precision. Nothing when the vector or
// the candidate list is empty, the vector holds a non-finite value, a candidate's length differs, or
// any similarity is not finite (a zero vector on either side, for instance).
std::optional<CosineMatch> bestCosineMatch(const std::vector<double>& vector,
                                           const std::vector<std::vector<double>>& candidates);

}  // namespace sonaric
