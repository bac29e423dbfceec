#pragma once
// The time left, as text:
// 1. paused: the remaining time rounded up to whole seconds, m:ss below an hour (judged on the
//    unrounded value) and h:mm:ss from an hour on;
// 2. running towards a deadline from a start (deadline - duration) that is not after it: a live
//    timer counting down to the deadline, aligned to the trailing edge;
// 3. otherwise the status line.
// A paused remaining time no clock can show (NaN, or beyond the range of 64-bit seconds) also falls
// back to the status line.

#include <optional>
#include <string>

#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Widgets/ClosedDateRange.hpp"
#include "Platform/Widgets/View.hpp"

namespace halvane::activities {

struct TimerActivityCountdown {
    TimerActivitySnapshot snapshot;

    platform::widgets::View body() const;

    // The fixed text of a paused timer (rule 1), when its remaining time can be shown.
    static std::optional<std::string> pausedText(double remaining);
};

// The closed interval from the run's start to its deadline, when the snapshot runs live: running,
// with a deadline, and a start not later than the deadline. Shared by the countdown and the
// progress bar.
std::optional<platform::widgets::ClosedDateRange> liveInterval(const TimerActivitySnapshot& snapshot);

}  // namespace halvane::activities
