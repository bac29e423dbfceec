#pragma once
// The clocks the system measures time with.
//
// - WallClock: calendar time; it jumps when the clock is set (Date::now() reads it).
// - SuspendingClock: monotonic uptime that stands still while the machine sleeps (CLOCK_MONOTONIC);
//   the clock for "how long did this computation take".
// - ContinuousClock: monotonic time that keeps counting through suspend (CLOCK_BOOTTIME); the clock
//   for timeouts and watchdogs that must expire after a sleep too.
// Both monotonic clocks are std::chrono clocks with nanosecond ticks.

#include <chrono>
#include <cstdint>

namespace platform {

using WallClock = std::chrono::system_clock;

struct SuspendingClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SuspendingClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Monotonic uptime in nanoseconds, not counting suspend (the platform's uptime clock).
std::uint64_t uptimeNanoseconds() noexcept;

// Seconds between two time points of one clock, as a double.
template <class Clock>
double secondsBetween(typename Clock::time_point start, typename Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// Seconds from `start` to now on the same clock, as a double.
template <class Clock, class Duration>
double secondsSince(std::chrono::time_point<Clock, Duration> start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace platform
