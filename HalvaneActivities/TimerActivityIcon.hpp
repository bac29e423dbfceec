#pragma once
// The timer's symbol in the break colour: a cup for a running break, a stopwatch for other running
// timers, a pause sign while paused and a check mark once finished. Decorative: hidden from
// accessibility, since the title and countdown say the same.

#include <string_view>

#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Widgets/View.hpp"

namespace halvane::activities {

struct TimerActivityIcon {
    TimerActivitySnapshot snapshot;

    static std::string_view symbolName(const TimerActivitySnapshot& snapshot);
    platform::widgets::View body() const;
};

}  // namespace halvane::activities
