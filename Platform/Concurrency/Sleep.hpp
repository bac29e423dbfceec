#pragma once
// Cancellable sleeps.
//
//   platform::sleep(std::chrono::milliseconds(250));                        // suspending clock
//   platform::sleep(std::chrono::seconds(240), platform::ContinuousClock{}); // counts through suspend
//
// A sleep in a task that is (or becomes) cancelled ends at once with CancellationError; the
// cancellation is checked first even for a zero or negative duration, which otherwise return at
// once. Outside tasks a sleep cannot be cancelled and just waits. Durations too large for the clock
// are clamped (they sleep "forever", until cancelled).
//
// A continuous sleep is woken at most a second late after the machine resumes from suspend.

#include <chrono>
#include <type_traits>

#include "Platform/Foundation/Clocks.hpp"

namespace platform {

void sleepUntil(SuspendingClock::time_point deadline);
void sleepUntil(ContinuousClock::time_point deadline);

namespace detail {
void sleepFor(std::chrono::nanoseconds duration, bool continuous);

// Converts to nanoseconds, clamping instead of overflowing (a double count of years, for example).
template <typename Rep, typename Period>
std::chrono::nanoseconds saturatingNanoseconds(std::chrono::duration<Rep, Period> duration) noexcept {
    using Limits = std::chrono::nanoseconds;
    const auto asDouble = std::chrono::duration<double, std::nano>(duration).count();
    if (!(asDouble == asDouble)) return Limits::zero();  // NaN
    if (asDouble >= static_cast<double>(Limits::max().count())) return Limits::max();
    if (asDouble <= static_cast<double>(Limits::min().count())) return Limits::min();
    if constexpr (std::is_floating_point_v<Rep>)
        return std::chrono::duration_cast<Limits>(std::chrono::duration<double, std::nano>(asDouble));
    else
        return std::chrono::duration_cast<Limits>(duration);
}
}  // namespace detail

template <typename Rep, typename Period>
void sleep(std::chrono::duration<Rep, Period> duration) {
    detail::sleepFor(detail::saturatingNanoseconds(duration), false);
}

template <typename Rep, typename Period>
void sleep(std::chrono::duration<Rep, Period> duration, ContinuousClock) {
    detail::sleepFor(detail::saturatingNanoseconds(duration), true);
}

template <typename Rep, typename Period>
void sleep(std::chrono::duration<Rep, Period> duration, SuspendingClock) {
    detail::sleepFor(detail::saturatingNanoseconds(duration), false);
}

}  // namespace platform
