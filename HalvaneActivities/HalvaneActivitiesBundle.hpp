#pragma once
// The widget bundle of HalvaneActivities: the timer Live Activity widget and nothing else. A widget
// host (here the widget-renderer tool) takes the widget from the bundle's body.

#include "HalvaneActivities/TimerActivityWidget.hpp"

namespace halvane::activities {

struct HalvaneActivitiesBundle {
    TimerActivityWidget body() const { return TimerActivityWidget{}; }
};

}  // namespace halvane::activities
