/*
 * Computes the values the platform advances live: a timer's text at an instant, and the fill
 * fraction of value and timer progress bars. Timer text turns whole seconds into a clock string
 * through formatDuration, and every fraction ends in clampUnit, so a bar stays within 0...1.
 */
#include "Platform/Widgets/LiveElements.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Platform/Widgets/DurationFormat.hpp"

namespace platform::widgets {

namespace {

double clampUnit(double f) {
    if (std::isnan(f)) return 0;
    return std::clamp(f, 0.0, 1.0);
}

// Whole seconds that a clock can show: beyond 2^53 s (285 million years) a double no longer holds
// every second, and a timer that long is shown at that limit.
std::int64_t clockSeconds(double seconds) {
    constexpr double limit = 9007199254740992.0;
    if (std::isnan(seconds)) return 0;
    return static_cast<std::int64_t>(std::clamp(seconds, -limit, limit));
}

}  // namespace

std::string timerText(const TimerTextSpec& spec, Date now) {
    const Date at = spec.pauseTime.value_or(now);
    const Date start = spec.interval.lowerBound();
    const Date end = spec.interval.upperBound();
    double length = end.timeIntervalSince(start);
    if (!(length >= 0)) length = 0;  // both bounds at the same infinity
    double shown = 0;
    if (spec.countsDown) {
        // Counting down rounds up and counting up rounds down: 59.2 s left shows "1:00", and 59.8
        // s elapsed shows "0:59".
        shown = std::ceil(std::clamp(end.timeIntervalSince(at), 0.0, length));
    } else {
        shown = std::floor(std::clamp(at.timeIntervalSince(start), 0.0, length));
    }
    const std::int64_t seconds = clockSeconds(shown);
    // Without showsHours, minutes keep counting past an hour, so 3600 s reads "60:00".
    const bool hours = spec.showsHours && seconds >= 3600;
    return formatDuration(seconds, hours ? TimePattern::hourMinuteSecond : TimePattern::minuteSecond);
}

double progressFraction(const ValueProgress& progress) {
    // Zero, negative and NaN totals give 0; 3 of 4 gives 0.75.
    if (!(progress.total > 0)) return 0;
    return clampUnit(progress.value / progress.total);
}

double progressFraction(const TimerProgress& progress, Date now) {
    const Date start = progress.interval.lowerBound();
    const Date end = progress.interval.upperBound();
    const double length = end.timeIntervalSince(start);
    if (length == 0) {
        const bool beforeEnd = now < end;
        return progress.countsDown ? (beforeEnd ? 1 : 0) : (beforeEnd ? 0 : 1);
    }
    // 4 s into a 10 s interval gives 0.4 counting up and 0.6 counting down.
    const double f = progress.countsDown ? end.timeIntervalSince(now) / length : now.timeIntervalSince(start) / length;
    return clampUnit(f);
}

}  // namespace platform::widgets
