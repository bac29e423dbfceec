#pragma once
// Tuning of a repository download: request timeout, stall watchdog and file concurrency.

#include <cstdint>

namespace sonaric {

struct DownloadConfig {
    // Idle timeout of every per-file request, in seconds (the longest wait for the next bytes).
    double timeout = 1800.0;
    // Least bytes a file download must receive per stall window; below 1 turns the watchdog off.
    std::int64_t minStallBytes = 1048576;
    // Length of one stall window in seconds; 0 or less (or not a number) turns the watchdog off.
    double stallWindow = 120.0;
    // Files a sub-directory download transfers at the same time.
    std::int64_t maxConcurrentFiles = 4;

    // The defaults above (the platform spelling `default` is a C++ keyword).
    static DownloadConfig defaultConfig() { return DownloadConfig{}; }

    bool operator==(const DownloadConfig&) const = default;
};

}  // namespace sonaric
