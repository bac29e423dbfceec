#pragma once
// The lock-screen banner: icon, title with its status line, and countdown in one row, with the
// progress bar below.

#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Widgets/View.hpp"

namespace halvane::activities {

struct TimerActivityBanner {
    TimerActivitySnapshot snapshot;

    platform::widgets::View body() const;
};

}  // namespace halvane::activities
