/*
 * Runs a thread that waits on a condition variable until a deadline and calls the expiry callback,
 * unless the destructor disarms it first. It also reads the two limits from the environment and
 * derives how long a debugger may run between them.
 */
#include "tests/Support/TestMain/Watchdog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/Support/TestMain/ThreadStacks.hpp"

namespace sonaric::testing {

Watchdog::Watchdog(std::chrono::steady_clock::time_point deadline, std::function<void()> expired)
    : thread_([this, deadline, expired = std::move(expired)] {
          {
              std::unique_lock lock(mutex_);
              // The predicate re-checks `disarmed_` after every wakeup, so `expired` runs only
              // when the deadline passes undisarmed. The lock is released before `expired` runs,
              // so the destructor can still take it.
              if (wake_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
          }
          expired();
      }) {}

Watchdog::~Watchdog() {
    {
        const std::lock_guard lock(mutex_);
        // Setting the flag under the mutex before notifying means the waiting thread cannot miss
        // it. The join then waits out an `expired` that has already begun.
        disarmed_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::chrono::seconds WatchdogLimits::debuggerTime() const {
    constexpr double spare = 5;
    constexpr double fallback = 20;
    // For example, limit 60 and deadline 50 give 60 - 50 - 5 = 5 s. Limit 100 and deadline 30 give
    // 65 s. With no limit the time is 20 s. The result is clamped to 5..600 s.
    const double left = limit ? *limit - deadline - spare : fallback;
    return std::chrono::seconds(static_cast<long>(std::clamp(left, 5.0, 600.0)));
}

namespace {

std::optional<double> seconds(const char* name, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Rejects empty text, trailing text such as "10s", infinity, NaN, zero and negatives.
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) {
        writeError(std::string("warning: ") + name + "=\"" + text +
                   "\" is not a positive number of seconds; the program runs without a watchdog\n");
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<WatchdogLimits> watchdogLimitsFromEnvironment() {
    const char* deadline = std::getenv("SONARIC_TEST_DEADLINE");
    if (deadline == nullptr || *deadline == '\0') return std::nullopt;
    WatchdogLimits limits;
    const auto parsed = seconds("SONARIC_TEST_DEADLINE", deadline);
    if (!parsed) return std::nullopt;
    limits.deadline = *parsed;
    if (const char* limit = std::getenv("SONARIC_TEST_LIMIT"); limit != nullptr && *limit != '\0') {
        limits.limit = seconds("SONARIC_TEST_LIMIT", limit);
        // A bad limit drops the whole watchdog, not only the limit.
        if (!limits.limit) return std::nullopt;
    }
    return limits;
}

}  // namespace sonaric::testing
