#pragma once
// Exact minimum-cost one-to-one assignment on a square integer cost matrix (Kuhn-Munkres with row
// and column potentials, O(size^3)). Rectangular problems are padded to a square by the caller.

#include <cstdint>
#include <vector>

namespace sonaric {

// `costs` is row-major, cost of row r and column c at r * size + c. Returns, for each row, its column
// in a minimum-total-cost assignment (a permutation of 0 ... size - 1); among equal reduced costs the
// lowest column wins. size 0 gives an empty result whatever the costs.
//
// Costs should stay far below 2^61, the solver's infinity; larger ones give an unspecified (but
// well-defined) assignment. Throws DiarizerError.processingFailed for a negative size or a cost
// sequence shorter than size * size.
std::vector<std::int64_t> hungarianMinCostAssignment(const std::vector<std::int64_t>& costs, std::int64_t size);

}  // namespace sonaric
