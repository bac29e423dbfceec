/*
 * Implements the decisions behind withRetry. delayAfterFailure unwraps a RetryAfterHint and
 * rethrows the inner error when attempts are used up or isRetryable refuses it. Otherwise it
 * returns the larger of the doubling back-off and the capped server delay. sleepBetweenAttempts
 * then waits with the installed sleep function when one is set, or with the platform sleep.
 */
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"

namespace sonaric::RetryPolicy {

namespace {

// Guards installedSleep between setSleepFunction and waits on other threads.
std::mutex sleepMutex;
SleepFunction& installedSleep() {
    static SleepFunction sleep;
    return sleep;
}

bool isTransientURLError(std::int64_t code) {
    using namespace platform::URLErrorCode;
    switch (code) {
        case timedOut:
        case cannotConnectToHost:
        case cannotFindHost:
        case networkConnectionLost:
        case notConnectedToInternet:
        case dnsLookupFailed:
        case secureConnectionFailed:
        case resourceUnavailable:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The error is matched by rethrowing it; null and any type other than DownloadError or
// PlatformError are not retryable. Example: downloadFailed around HTTP 502 is retried, around 404
// it is not.
bool isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        switch (e.errorCase()) {
            case DownloadError::Case::rateLimited:
            case DownloadError::Case::stalled:
            case DownloadError::Case::invalidArtifact:
                return true;
            case DownloadError::Case::downloadFailed: {
                auto status = platform::asPlatformError(e.underlying());
                return status && status->domain() == platform::ErrorDomain::http && status->code() >= 500 &&
                       status->code() <= 599;
            }
            default:
                return false;
        }
    } catch (const platform::PlatformError& e) {
        // Only URL-domain codes count: timeouts, unreachable or unknown hosts, lost or absent
        // connections, DNS and secure-connection failures, and unavailable resources.
        return e.domain() == platform::ErrorDomain::url && isTransientURLError(e.code());
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    return platform::isCancellation(error);
}

void setSleepFunction(SleepFunction sleep) {
    std::lock_guard lock(sleepMutex);
    installedSleep() = std::move(sleep);
}

namespace detail {

double delayAfterFailure(const std::exception_ptr& error, std::int64_t attempt, std::int64_t maxAttempts,
                         const std::string& description, double minBackoff, const AppLogger& logger) {
    std::exception_ptr underlying = error;
    std::optional<double> hint;
    try {
        std::rethrow_exception(error);
    } catch (const RetryAfterHint& h) {
        underlying = h.underlying();
        hint = h.retryAfter();
    } catch (...) {
    }
    // Attempts count from 1: with maxAttempts 4 the fourth failure rethrows, and 0 or less behaves
    // as 1. Callers get the unwrapped error, never the hint.
    if (attempt >= std::max<std::int64_t>(maxAttempts, 1) || !isRetryable(underlying))
        std::rethrow_exception(underlying);

    // Nonsense inputs (a negative or NaN back-off or hint) must not turn into a negative or NaN
    // wait; huge values are left to the sleep, which clamps them.
    double base = minBackoff > 0 ? minBackoff : 0.0;
    // Example: minBackoff 1 gives waits of 1, 2 and 4 seconds after attempts 1 to 3. A Retry-After
    // of 10 after attempt 2 makes that wait 10, and one of 100 is cut to 30.
    double backoff = base * std::pow(2.0, static_cast<double>(attempt - 1));
    double server = 0;
    if (hint && *hint > 0) server = std::min(*hint, maximumServerDelay);
    double delay = std::max(backoff, server);
    logger.warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s{}.", attempt, description,
                               platform::localizedDescription(underlying), delay,
                               backoff < server ? " (server Retry-After)" : ""));
    return delay;
}

void sleepBetweenAttempts(double seconds) {
    // Copied out under the lock and called outside it, so a long wait never blocks
    // setSleepFunction.
    SleepFunction sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = installedSleep();
    }
    if (sleep) {
        sleep(seconds);
        return;
    }
    platform::sleep(std::chrono::duration<double>(seconds));
}

}  // namespace detail

}  // namespace sonaric::RetryPolicy
