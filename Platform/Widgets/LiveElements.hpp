#pragma once
// The live elements of the toolkit: timer texts and progress that the platform advances on its own
// between content updates. A host evaluates them at the instant it draws.

#include <optional>
#include <string>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Widgets/ClosedDateRange.hpp"

namespace platform::widgets {

struct TimerTextSpec {
    ClosedDateRange interval;
    std::optional<Date> pauseTime;
    bool countsDown = true;
    bool showsHours = true;
    friend bool operator==(const TimerTextSpec&, const TimerTextSpec&) = default;
};

struct ValueProgress {
    double value = 0;
    double total = 1;
    friend bool operator==(const ValueProgress&, const ValueProgress&) = default;
};

struct TimerProgress {
    ClosedDateRange interval;
    bool countsDown = true;
    friend bool operator==(const TimerProgress&, const TimerProgress&) = default;
};

// The timer's text at `now` (or at its pause time). Counting down it shows the time left, limited to
// the interval and rounded up to whole seconds, so that it reads the full length at the start and
// "0:00" only once the end is reached; counting up it shows the elapsed whole seconds. With
// `showsHours`, an hour or more reads h:mm:ss, otherwise m:ss.
std::string timerText(const TimerTextSpec& spec, Date now);

// The filled share of the bar, 0...1. A NaN share is 0.
double progressFraction(const ValueProgress& progress);
// Counting down: (end - now) / (end - start), full before the start and empty from the end on.
// An interval of zero length is full before its end and empty from it on (counting down).
double progressFraction(const TimerProgress& progress, Date now);

}  // namespace platform::widgets
