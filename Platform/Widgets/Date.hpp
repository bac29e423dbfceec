#pragma once
// An instant, as the platform keeps it: seconds since 2001-01-01 00:00:00 UTC in a 64-bit float.
//
// Keeping the platform's own representation (rather than a clock's integer ticks) lets a date
// decoded from a content state encode back to the same number, and lets date arithmetic with
// durations in seconds behave as it does on the platform, NaN and infinities included.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace platform::widgets {

struct Date {
    // 2001-01-01T00:00:00Z in seconds since 1970-01-01T00:00:00Z.
    static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

    double timeIntervalSinceReferenceDate = 0;

    static Date now();
    static Date fromTimeIntervalSince1970(double seconds) {
        return Date{seconds - timeIntervalBetween1970AndReferenceDate};
    }
    double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + timeIntervalBetween1970AndReferenceDate; }
    Date addingTimeInterval(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }
    double timeIntervalSince(Date other) const { return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate; }

    friend auto operator<=>(const Date&, const Date&) = default;
    friend bool operator==(const Date&, const Date&) = default;
};

// "2025-06-01T09:30:00Z", with optional fractional seconds and a "Z", "+hh:mm" or "+hhmm" offset.
// Anything else, or a field out of range, gives nothing.
std::optional<Date> parseISO8601(std::string_view text);
// UTC with a "Z"; milliseconds are written only when the instant has a fractional second.
std::string formatISO8601(Date date);

// A closed range of instants; the lower bound is never later than the upper bound.
class ClosedDateRange {
public:
    // Throws platform::Error when `lower` is later than `upper` or either is NaN.
    ClosedDateRange(Date lower, Date upper);
    Date lowerBound() const { return lower_; }
    Date upperBound() const { return upper_; }
    friend bool operator==(const ClosedDateRange&, const ClosedDateRange&) = default;

private:
    Date lower_;
    Date upper_;
};

}  // namespace platform::widgets
