#pragma once
// Folds the progress of files transferring at the same time into one fraction that never goes
// backwards, whatever order the transfers report in (a retried file restarting from byte 0 included).

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

// The caller's handler and the weight of the download phase, applied to every fraction.
struct ProgressReporter {
    DownloadProgressHandler handler;
    double downloadPhaseWeight = 1.0;
};

class ConcurrentProgress {
public:
    // `totalBytes`: the sum of the listed sizes (negatives as 0); `totalFiles`: the number of files.
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles);

    // The file with index `key` has written `bytes` so far. Ignored when `totalBytes` is 0 or less.
    void updateInFlight(std::int64_t key, std::int64_t bytes);
    // The file with index `key` is finished with its listed size `bytes`; returns the finished count.
    std::int64_t completeFile(std::int64_t key, std::int64_t bytes);

    std::int64_t totalBytes() const noexcept { return totalBytes_; }
    std::int64_t totalFiles() const noexcept { return totalFiles_; }

private:
    struct Counters {
        std::unordered_map<std::int64_t, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        std::int64_t completedFiles = 0;
        double maxFraction = 0.0;
    };

    // Called with the lock held; the handler runs under it too, so reports reach it one at a time and
    // in the order of the maximum's updates. The handler must not call back into this object.
    void report(std::int64_t completedFiles);

    std::mutex lock_;
    Counters state_;
    const ProgressReporter reporter_;
    const std::int64_t totalBytes_;
    const std::int64_t totalFiles_;
};

}  // namespace sonaric
