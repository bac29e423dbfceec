#pragma once
// Joining the token ids of consecutive overlapping windows of long audio: the overlap is decoded by
// both windows, so the longest run of ids that the end of the running list and the start of the next
// window share is kept once. Only ids are compared, no timing. Pure function.
//
//   ids = sonaric::mergeTokenSequences(ids, windowIds, 32, 4);

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric {

// `a` followed by `b`, less b's ids up to the end of the longest common contiguous run between the
// last `maxOverlap` ids of `a` and the first `maxOverlap` ids of `b` when that run has at least
// `minMatch` ids (the first such run found wins ties). `a` is always kept whole. The search costs at
// most maxOverlap² comparisons; a negative `maxOverlap` counts as 0.
std::vector<std::int64_t> mergeTokenSequences(std::span<const std::int64_t> a, std::span<const std::int64_t> b,
                                              std::int64_t maxOverlap, std::int64_t minMatch);

}  // namespace sonaric
