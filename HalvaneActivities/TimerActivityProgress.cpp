/*
 * Builds the linear progress bar. A live interval from liveInterval drives a self-updating bar,
 * and otherwise fixedFraction gives a static share of 1.0. Style, tint and the hiding of labels
 * and accessibility are applied on a Group that wraps either form.
 */
#include "HalvaneActivities/TimerActivityProgress.hpp"

#include <cmath>

#include "HalvaneActivities/TimerActivityCountdown.hpp"
#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/Elements.hpp"

namespace halvane::activities {

double TimerActivityProgress::fixedFraction(const TimerActivitySnapshot& snapshot) {
    // Also true for a NaN duration, which avoids dividing by zero or NaN.
    if (!(snapshot.duration > 0)) return 0;
    // For example 300 s left of 1500 gives 0.2. 2000 s left of 1500 gives 1.33, which is limited
    // to 1 below.
    const double f = snapshot.remaining / snapshot.duration;
    // An infinite remaining time over an infinite duration gives NaN and is shown as an empty bar.
    if (std::isnan(f) || f < 0) return 0;
    if (f >= 1) return 1;
    return f;
}

platform::widgets::View TimerActivityProgress::body() const {
    using namespace platform::widgets;
    View bar;
    if (const auto interval = liveInterval(snapshot)) {
        // Empty views fill both label slots, so the bar has no visible text.
        bar = ProgressView(*interval, /*countsDown=*/true, EmptyView(), EmptyView());
    } else {
        bar = ProgressView(fixedFraction(snapshot), 1.0);
    }
    // The Group wrapper lets one set of modifiers apply to whichever bar was chosen above.
    return Group({bar})
        .progressViewStyle(ProgressViewStyle::linear)
        .tint(breakColor(snapshot))
        .labelsHidden()
        .accessibilityHidden(true);
}

}  // namespace halvane::activities
