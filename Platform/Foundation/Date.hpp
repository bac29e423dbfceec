#pragma once
// A point in time, as the platform's Date: seconds (a double) since the reference date,
// 1 January 2001 00:00:00 UTC. Read from the wall clock, so it jumps when the clock is set: measure
// durations with the clocks of Clocks.hpp instead.

#include <compare>

namespace platform {

class Date {
public:
    // Seconds from 1 January 1970 to the reference date.
    static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

    constexpr Date() = default;
    static Date now();
    static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
    static constexpr Date fromTimeIntervalSince1970(double seconds) {
        return Date(seconds - timeIntervalBetween1970AndReferenceDate);
    }

    constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
    constexpr double timeIntervalSince1970() const { return seconds_ + timeIntervalBetween1970AndReferenceDate; }
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    // Seconds from now to this date: negative for a date in the past.
    double timeIntervalSinceNow() const { return timeIntervalSince(now()); }
    constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    friend constexpr bool operator==(Date, Date) = default;
    friend constexpr auto operator<=>(Date, Date) = default;

private:
    explicit constexpr Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

}  // namespace platform
