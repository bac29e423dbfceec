/*
 * Builds the lock-screen banner view from one snapshot. It composes the icon, countdown and
 * progress views, each built from the same snapshot, and puts a title/status column between them.
 * The countdown and progress pick live or fixed display on their own, so the banner only sets
 * fonts, colours and spacing.
 */
#include "HalvaneActivities/TimerActivityBanner.hpp"

#include "HalvaneActivities/TimerActivityCountdown.hpp"
#include "HalvaneActivities/TimerActivityIcon.hpp"
#include "HalvaneActivities/TimerActivityProgress.hpp"
#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/Elements.hpp"

namespace halvane::activities {

platform::widgets::View TimerActivityBanner::body() const {
    using namespace platform::widgets;
    namespace M = TimerActivityMetrics;

    std::vector<View> titleLines{Text(snapshot.title).font(Font::headline()).lineLimit(1)};
    // An empty status adds no line, so the column then holds only the one-line title.
    if (!snapshot.status.empty()) {
        titleLines.push_back(
            Text(snapshot.status).font(Font::caption()).foregroundStyle(HierarchicalShapeStyle::secondary));
    }
    // The spacer keeps at least bannerSpacerMinLength (8) between the title column and the
    // countdown, and pushes the countdown to the trailing edge.
    const View row = HStack(VerticalAlignment::center, M::rowSpacing,
                            {
                                TimerActivityIcon{snapshot}.body().font(Font::title3()),
                                VStack(HorizontalAlignment::leading, M::titleStatusSpacing, std::move(titleLines)),
                                Spacer(M::bannerSpacerMinLength),
                                TimerActivityCountdown{snapshot}
                                    .body()
                                    .font(Font::title2().monospacedDigit().weight(FontWeight::semibold))
                                    .foregroundStyle(breakColor(snapshot)),
                            });
    // The progress bar sits under the whole row, left-aligned with it.
    return VStack(HorizontalAlignment::leading, M::bannerSpacing, {row, TimerActivityProgress{snapshot}.body()});
}

}  // namespace halvane::activities
