/*
 * Solves the square assignment problem with the shortest-augmenting-path form of the Hungarian
 * method. Rows are inserted one at a time, each growing a tree of tight edges until it reaches a
 * free column, and the path to that column is then flipped. Arrays are 1-based, and index 0 is a
 * virtual column that holds the row being inserted.
 */
#include "Sonaric/Diarization/Online/AssignmentSolver.hpp"

#include <string>

#include "Sonaric/Diarization/Online/DiarizerError.hpp"

namespace sonaric {

std::vector<std::int64_t> hungarianMinCostAssignment(const std::vector<std::int64_t>& costs, std::int64_t size) {
    if (size < 0)
        throw DiarizerError::processingFailed("hungarianMinCostAssignment: negative size " + std::to_string(size));
    if (size == 0) return {};
    const auto n = static_cast<std::size_t>(size);
    // The check divides rather than forming size * size, so it cannot overflow: size 3 with 8
    // costs gives 3 > 8 / 3 = 2 and throws.
    if (n > costs.size() / n)
        throw DiarizerError::processingFailed("hungarianMinCostAssignment: " + std::to_string(costs.size()) +
                                              " costs cannot fill a " + std::to_string(size) + " x " +
                                              std::to_string(size) + " matrix");

    // Potentials and reduced costs are kept in 128 bits: costs inside the contract never come near
    // the limits, and costs outside it still cannot overflow.
    using Wide = __int128;
    constexpr Wide kInfinity = (Wide{1} << 61) - 1;
    std::vector<Wide> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);

    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kInfinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            Wide delta = kInfinity;
            std::size_t j1 = 0;
            const std::int64_t* row = costs.data() + (i0 - 1) * n;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const Wide cur = Wide{row[j - 1]} - u[i0] - v[j];
                // minv[j] keeps the smallest reduced cost from any tree row to column j, and
                // way[j] records the column whose row gave it, so the path can be traced back.
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting potentials by delta keeps tree edges tight and lowers the slack of every
            // outside column by delta, which makes column j1's edge tight.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // The search stopped at a free column (p[j0] == 0); this loop follows way back to column
        // 0, moving each row one column along the path.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<std::int64_t> assignment(n, -1);
    // p maps each column to its row; this loop inverts it into a column for each row.
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    return assignment;
}

}  // namespace sonaric
