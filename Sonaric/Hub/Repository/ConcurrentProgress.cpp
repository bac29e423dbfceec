/*
 * Tracks per-key in-flight bytes, completed bytes and completed files under one mutex. Every
 * update or completion recomputes a fraction, raises it to the highest one reported so far, scales
 * it by the phase weight and passes it to the caller's handler.
 */
#include "Sonaric/Hub/Repository/ConcurrentProgress.hpp"

#include <algorithm>

namespace sonaric {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

void ConcurrentProgress::updateInFlight(std::int64_t key, std::int64_t bytes) {
    // Without a byte total the fraction counts files, so in-flight bytes cannot move it; returning
    // here also skips the lock.
    if (totalBytes_ <= 0) return;
    std::lock_guard guard(lock_);
    // The value is overwritten rather than added to, so a retry that restarts at 0 replaces its
    // earlier count instead of adding to it.
    state_.inFlightBytes[key] = bytes;
    report(state_.completedFiles);
}

std::int64_t ConcurrentProgress::completeFile(std::int64_t key, std::int64_t bytes) {
    std::lock_guard guard(lock_);
    state_.inFlightBytes.erase(key);
    // Erasing the in-flight entry and adding the listed size moves the file's bytes from one sum
    // to the other within one locked step.
    state_.completedBytes += std::max<std::int64_t>(bytes, 0);
    state_.completedFiles += 1;
    report(state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::report(std::int64_t completedFiles) {
    std::int64_t inFlight = 0;
    for (const auto& [key, bytes] : state_.inFlightBytes) inFlight += bytes;
    double raw;
    // With no files there is nothing to wait for, so the phase counts as done.
    if (totalFiles_ < 1) {
        raw = 1.0;
    } else if (totalBytes_ > 0) {
        // For example, a total of 200 bytes with 100 completed and 50 in flight gives 0.75; with a
        // weight of 0.8 that reports 0.6.
        raw = static_cast<double>(state_.completedBytes + inFlight) / static_cast<double>(totalBytes_);
    } else {
        raw = static_cast<double>(completedFiles) / static_cast<double>(totalFiles_);
    }
    double fraction = std::min(raw, 1.0) * reporter_.downloadPhaseWeight;
    // This keeps the output from going backwards when a retry shrinks its in-flight count.
    if (fraction < state_.maxFraction) fraction = state_.maxFraction;
    state_.maxFraction = fraction;
    if (reporter_.handler)
        reporter_.handler(DownloadProgress{fraction, DownloadPhase::downloading(completedFiles, totalFiles_)});
}

}  // namespace sonaric
