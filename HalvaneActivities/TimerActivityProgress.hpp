#pragma once
// The share of time left as a linear bar in the break colour: live over the run's interval while
// a running timer has a valid deadline, otherwise remaining / duration limited to 0...1 (0 when the
// duration is not positive or the share is not a number). Decorative and label-free.

#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Widgets/View.hpp"

namespace halvane::activities {

struct TimerActivityProgress {
    TimerActivitySnapshot snapshot;

    platform::widgets::View body() const;

    // The fixed share shown when the bar is not live.
    static double fixedFraction(const TimerActivitySnapshot& snapshot);
};

}  // namespace halvane::activities
