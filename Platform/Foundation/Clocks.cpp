#include "Platform/Foundation/Clocks.hpp"

#include <time.h>

#include "Platform/Foundation/Date.hpp"

namespace platform {

namespace {
std::int64_t read(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);  // cannot fail for these clocks on Linux
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

SuspendingClock::time_point SuspendingClock::now() noexcept {
    return time_point(duration(read(CLOCK_MONOTONIC)));
}

ContinuousClock::time_point ContinuousClock::now() noexcept {
    return time_point(duration(read(CLOCK_BOOTTIME)));
}

std::uint64_t uptimeNanoseconds() noexcept {
    return static_cast<std::uint64_t>(read(CLOCK_MONOTONIC));
}

Date Date::now() {
    const std::int64_t nanos = read(CLOCK_REALTIME);
    // Whole seconds and the fraction apart, so the double keeps sub-microsecond resolution.
    const double seconds =
        static_cast<double>(nanos / 1'000'000'000 - 978307200) + static_cast<double>(nanos % 1'000'000'000) * 1e-9;
    return fromTimeIntervalSinceReferenceDate(seconds);
}

}  // namespace platform
