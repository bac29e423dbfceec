#pragma once
// The timer Live Activity widget: the banner as the lock-screen content view, and the Dynamic Island
// forms. Both open the client at "halvane://timers" when tapped.

#include "HalvaneActivities/HalvaneTimerActivityAttributes.hpp"
#include "Platform/Widgets/ActivityConfiguration.hpp"
#include "Platform/Widgets/DynamicIsland.hpp"
#include "Platform/Widgets/View.hpp"

namespace halvane::activities {

struct TimerActivityWidget {
    using Configuration = platform::widgets::ActivityConfiguration<HalvaneTimerActivityAttributes>;
    using Context = Configuration::Context;

    Configuration body() const;

    // The two closures of the configuration, for callers that want one presentation's views.
    static platform::widgets::View content(const Context& context);
    static platform::widgets::DynamicIsland dynamicIsland(const Context& context);
};

}  // namespace halvane::activities
