/*
 * Assembles the Live Activity from the banner, icon, countdown and progress views. body hands two
 * static builders to the configuration: content for the lock screen and dynamicIsland for the
 * island. Each builder reads the snapshot from the context it is given and builds fresh views from
 * it, and both set the same tap URL.
 */
#include "HalvaneActivities/TimerActivityWidget.hpp"

#include "HalvaneActivities/TimerActivityBanner.hpp"
#include "HalvaneActivities/TimerActivityCountdown.hpp"
#include "HalvaneActivities/TimerActivityIcon.hpp"
#include "HalvaneActivities/TimerActivityProgress.hpp"
#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/Elements.hpp"

namespace halvane::activities {

using namespace platform::widgets;

TimerActivityWidget::Configuration TimerActivityWidget::body() const {
    // Member-function pointers to static builders. The host calls them with each context, and the
    // widget keeps no state.
    return Configuration(&TimerActivityWidget::content, &TimerActivityWidget::dynamicIsland);
}

View TimerActivityWidget::content(const Context& context) {
    namespace M = TimerActivityMetrics;
    // The banner is padded, given a dark translucent tint (black at 0.6 opacity), and white for
    // the system's action controls.
    return TimerActivityBanner{context.state}
        .body()
        .padding(M::bannerPadding)
        .activityBackgroundTint(Color::black().opacityMultiplied(M::backgroundTintOpacity))
        .activitySystemActionForegroundColor(Color::white())
        .widgetURL(timersURL());
}

DynamicIsland TimerActivityWidget::dynamicIsland(const Context& context) {
    const TimerActivitySnapshot& snapshot = context.state;
    const Color color = breakColor(snapshot);
    using Position = DynamicIslandExpandedRegionPosition;

    // The expanded leading region puts the icon beside a one-line title.
    const View leading =
        Label(Text(snapshot.title).lineLimit(1), TimerActivityIcon{snapshot}.body()).font(Font::headline());
    const View trailing = TimerActivityCountdown{snapshot}
                              .body()
                              .font(Font::title3().monospacedDigit().weight(FontWeight::semibold))
                              .foregroundStyle(color);
    // The expanded bottom region reuses the same bar as the banner, so its live or fixed choice is
    // the same.
    const View bottom = TimerActivityProgress{snapshot}.body();

    // The compact countdown is capped at 56 points wide and centred, so a long status line or
    // h:mm:ss text stays within that width.
    FrameSpec capped;
    capped.maxWidth = TimerActivityMetrics::compactTrailingMaxWidth;
    capped.alignment = Alignment::center();
    // A second countdown in a smaller caption font. It is built separately because each slot needs
    // its own modifiers.
    const View compactTrailing = TimerActivityCountdown{snapshot}
                                     .body()
                                     .font(Font::caption().monospacedDigit())
                                     .foregroundStyle(color)
                                     .frame(capped);

    return DynamicIsland(
               {
                   DynamicIslandExpandedRegion{Position::leading, leading},
                   DynamicIslandExpandedRegion{Position::trailing, trailing},
                   DynamicIslandExpandedRegion{Position::bottom, bottom},
               },
               TimerActivityIcon{snapshot}.body(), compactTrailing, TimerActivityIcon{snapshot}.body())
        .keylineTint(color)
        .widgetURL(timersURL());
}

}  // namespace halvane::activities
