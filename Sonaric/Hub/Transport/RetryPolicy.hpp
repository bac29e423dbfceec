#pragma once
// What happens after a hub operation fails: the retry loop with exponential back-off that honours
// a server's Retry-After delay, and the two tests that classify errors.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"

namespace sonaric::RetryPolicy {

// The longest server-requested delay honoured, in seconds.
inline constexpr double maximumServerDelay = 30.0;

// The hub's own transfers, file downloads and listing pages alike: this many attempts, the first
// wait this many seconds (doubling after each failure, or longer when the server asks).
inline constexpr std::int64_t transferAttempts = 4;
inline constexpr double transferBackoff = 1.0;

// Whether another attempt may succeed: transient URL errors, rate limiting, stalls, invalid
// artifacts and HTTP 5xx failures.
bool isRetryable(const std::exception_ptr& error);
// Whether the error only says that the caller gave up.
bool isCancellation(const std::exception_ptr& error);

// The wait between attempts, in seconds. The default is the current task's cancellable sleep;
// tests install a recording or shortened one. An empty function restores the default.
using SleepFunction = std::function<void(double seconds)>;
void setSleepFunction(SleepFunction sleep);

namespace detail {
// Decides after a failed attempt: rethrows the (unwrapped) error when the loop must stop, else
// logs the warning and returns the delay before the next attempt.
double delayAfterFailure(const std::exception_ptr& error, std::int64_t attempt, std::int64_t maxAttempts,
                         const std::string& description, double minBackoff, const AppLogger& logger);
void sleepBetweenAttempts(double seconds);
}  // namespace detail

// Runs `operation(attempt)` (attempts count from 1) until it returns, at most `maxAttempts` times
// (fewer than 1 counts as 1). After a retryable failure it waits
// max(minBackoff * 2^(attempt-1), min(Retry-After, 30)) seconds. Throws the last error, the
// first one that is not retryable, or the cancellation error of an interrupted wait.
template <typename Operation>
auto withRetry(const std::string& description, std::int64_t maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation) -> std::invoke_result_t<Operation&, std::int64_t> {
    for (std::int64_t attempt = 1;; ++attempt) {
        double delay = 0;
        try {
            return operation(attempt);
        } catch (...) {
            delay = detail::delayAfterFailure(std::current_exception(), attempt, maxAttempts, description, minBackoff,
                                              logger);
        }
        detail::sleepBetweenAttempts(delay);
    }
}

}  // namespace sonaric::RetryPolicy
