#pragma once
// The two clocks that sleeps and deadlines are measured on.
//
// - SuspendingClock stops while the machine is suspended (CLOCK_MONOTONIC): "60 seconds of running".
// - ContinuousClock keeps counting through suspend (CLOCK_BOOTTIME): "60 seconds of real time",
//   for watchdogs and time limits that must end on time even when the lid was closed meanwhile.
//
// Both are std::chrono clocks:
//
//   auto deadline = platform::ContinuousClock::now() + std::chrono::seconds(240);

#include <chrono>

namespace platform {

using SuspendingClock = std::chrono::steady_clock;

struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

}  // namespace platform
