#pragma once
// What the benchmarks that time a few steps over repeated rounds share: their "--rounds N" option,
// one step's wall time, and the best and median of the rounds, printed one row a step.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace benchsupport {

// "--rounds N" (at least 1), else `fallback`.
inline int parseRounds(int argc, char** argv, int fallback) {
    int rounds = fallback;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    return rounds;
}

// The wall time of `body`, in milliseconds, on a monotonic clock.
inline double milliseconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct RoundStats {
    double best, median;
};
inline RoundStats roundStats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

// "<label>  best <ms> ms  median <ms> ms" with `decimals` fraction digits.
inline void printRounds(const char* label, const std::vector<double>& values, int decimals = 2) {
    const auto s = roundStats(values);
    std::printf("%-46s best %8.*f ms  median %8.*f ms\n", label, decimals, s.best, decimals, s.median);
}

}  // namespace benchsupport
