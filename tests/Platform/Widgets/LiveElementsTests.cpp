/*
 * Exercises timerText and progressFraction, which turn a ClosedDateRange and the current Date into
 * a clock string or a fill fraction. Timer specs come from countdown(), anchored at a fixed start
 * instant. The tests then vary the current time, pause time, counting direction and interval ends,
 * including times outside the range, NaN and infinity, to pin down rounding and clamping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Widgets/LiveElements.hpp"

using namespace platform::widgets;
using platform::Date;

namespace {

// The instant `seconds` after 2001-01-01T00:00:00Z.
Date sinceReference(double seconds) {
    return Date::fromTimeIntervalSinceReferenceDate(seconds);
}

// A fixed reference instant shared by all timer tests, so the expected texts never depend on the
// real clock.
const Date start = sinceReference(1000);
// A countdown of length seconds from start, not paused; showsHours decides whether an hour field
// may appear.
TimerTextSpec countdown(double length, bool showsHours = true) {
    return TimerTextSpec{ClosedDateRange(start, start.addingTimeInterval(length)), std::nullopt, true, showsHours};
}
}  // namespace

// Counting down rounds the remaining time up. At 0.5 s in, 599.5 s remain and show as 10:00; at
// 599.9 s in, 0.1 s remains and shows as 0:01.
TEST(TimerText, CountsDownInWholeSecondsRoundedUp) {
    const TimerTextSpec spec = countdown(600);
    EXPECT_EQ(timerText(spec, start), "10:00");
    EXPECT_EQ(timerText(spec, start.addingTimeInterval(0.5)), "10:00");
    EXPECT_EQ(timerText(spec, start.addingTimeInterval(1)), "9:59");
    EXPECT_EQ(timerText(spec, start.addingTimeInterval(599.9)), "0:01");
    EXPECT_EQ(timerText(spec, start.addingTimeInterval(600)), "0:00");
    // Outside the interval the text stays at its ends.
    EXPECT_EQ(timerText(spec, start.addingTimeInterval(-30)), "10:00");
    EXPECT_EQ(timerText(spec, start.addingTimeInterval(3600)), "0:00");
}

// 3725 s shows as 1:02:05. After 126 s, the remaining 3599 s lose the hour field and show as
// 59:59. Without hours, the full remainder shows as 62:05.
TEST(TimerText, HoursOnlyWhenAskedFor) {
    EXPECT_EQ(timerText(countdown(3725), start), "1:02:05");
    EXPECT_EQ(timerText(countdown(3725), start.addingTimeInterval(126)), "59:59");
    EXPECT_EQ(timerText(countdown(3725, false), start), "62:05");
}

// Paused 60 s in, the countdown shows the 540 s left at the pause (9:00), whatever the current
// time. Counting up floors the elapsed time, so 61.9 s shows as 1:01, and it stops at the length,
// so 9999 s shows as 10:00.
TEST(TimerText, PauseTimeFreezesAndCountingUpFloors) {
    TimerTextSpec paused = countdown(600);
    paused.pauseTime = start.addingTimeInterval(60);
    EXPECT_EQ(timerText(paused, start.addingTimeInterval(500)), "9:00");

    TimerTextSpec up = countdown(600);
    up.countsDown = false;
    EXPECT_EQ(timerText(up, start.addingTimeInterval(61.9)), "1:01");
    EXPECT_EQ(timerText(up, start.addingTimeInterval(9999)), "10:00");
}

// With an infinite start, the countdown still runs to the finite end 60 s ahead. With both ends at
// +infinity, the text clamps to 0:00 instead of failing.
TEST(TimerText, InfiniteIntervalsStayPrintable) {
    const double inf = std::numeric_limits<double>::infinity();
    const TimerTextSpec spec{ClosedDateRange(sinceReference(-inf), sinceReference(0)), std::nullopt, true, true};
    EXPECT_EQ(timerText(spec, sinceReference(-60)), "1:00");
    const TimerTextSpec degenerate{ClosedDateRange(sinceReference(inf), sinceReference(inf)), std::nullopt, true, true};
    EXPECT_EQ(timerText(degenerate, sinceReference(0)), "0:00");
}

// The result is value / total clamped to 0...1: 3/4 gives 0.75 and 2/1 clamps to 1. A NaN value
// gives 0, and so does a zero, negative, NaN or infinite total. An infinite value over a finite
// total gives 1.
TEST(ProgressFraction, ValueIsLimitedToTheUnitRange) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value, total, fraction;
    };
    const Case cases[] = {{0.5, 1, 0.5}, {3, 4, 0.75}, {2, 1, 1},   {-1, 1, 0},  {nan, 1, 0},
                          {1, 0, 0},     {1, -1, 0},   {1, nan, 0}, {1, inf, 0}, {inf, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(progressFraction(ValueProgress{c.value, c.total}), c.fraction) << c.value << "/" << c.total;
    }
}

// Counting down, the fraction is time left over length: 900 s into 1500 s leaves 600/1500 = 0.4.
// Counting up gives the elapsed 900/1500 = 0.6. A zero-length range reads full before its instant
// and empty at it.
TEST(ProgressFraction, TimerIntervalCountsDownFromFullToEmpty) {
    const TimerProgress down{ClosedDateRange(start, start.addingTimeInterval(1500)), true};
    EXPECT_DOUBLE_EQ(progressFraction(down, start), 1);
    EXPECT_DOUBLE_EQ(progressFraction(down, start.addingTimeInterval(900)), 0.4);
    EXPECT_DOUBLE_EQ(progressFraction(down, start.addingTimeInterval(1500)), 0);
    EXPECT_DOUBLE_EQ(progressFraction(down, start.addingTimeInterval(-10)), 1);
    EXPECT_DOUBLE_EQ(progressFraction(down, start.addingTimeInterval(2000)), 0);

    const TimerProgress up{ClosedDateRange(start, start.addingTimeInterval(1500)), false};
    EXPECT_DOUBLE_EQ(progressFraction(up, start.addingTimeInterval(900)), 0.6);

    const TimerProgress empty{ClosedDateRange(start, start), true};
    EXPECT_DOUBLE_EQ(progressFraction(empty, start.addingTimeInterval(-1)), 1);
    EXPECT_DOUBLE_EQ(progressFraction(empty, start), 0);
}
