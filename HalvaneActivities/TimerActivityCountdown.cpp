/*
 * Chooses how the time left is shown. liveInterval decides whether a snapshot runs against a real
 * deadline, and both this view and the progress bar depend on it. pausedText turns a paused
 * remaining time into fixed clock text, and body falls back to the status line whenever neither
 * applies.
 */
#include "HalvaneActivities/TimerActivityCountdown.hpp"

#include <cmath>
#include <cstdint>

#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/DurationFormat.hpp"
#include "Platform/Widgets/Elements.hpp"

namespace halvane::activities {

std::optional<platform::widgets::ClosedDateRange> liveInterval(const TimerActivitySnapshot& snapshot) {
    if (snapshot.state != TimerActivitySnapshot::State::running || !snapshot.deadline) return std::nullopt;
    // The run's start is recovered from the deadline: a deadline T with duration 1500 gives the
    // range [T-1500, T].
    const platform::Date start = snapshot.deadline->addingTimeInterval(-snapshot.duration);
    // Also false when the start is NaN.
    if (!(start <= *snapshot.deadline)) return std::nullopt;
    return platform::widgets::ClosedDateRange(start, *snapshot.deadline);
}

std::optional<std::string> TimerActivityCountdown::pausedText(double remaining) {
    using platform::widgets::TimePattern;
    // Rounds up, so 0.2 s left still reads as one second rather than zero.
    const double seconds = std::ceil(remaining);
    // Within the range of 64-bit seconds (2^63 itself is outside it).
    if (!(seconds >= -0x1.0p63 && seconds < 0x1.0p63)) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(seconds);
    // The form is chosen on the unrounded value: 3599.5 rounds to 3600 but stays in minute:second
    // form, because 3599.5 is below hourFormThreshold.
    const TimePattern pattern = remaining >= TimerActivityMetrics::hourFormThreshold ? TimePattern::hourMinuteSecond
                                                                                     : TimePattern::minuteSecond;
    return platform::widgets::formatDuration(whole, pattern);
}

platform::widgets::View TimerActivityCountdown::body() const {
    using namespace platform::widgets;
    if (snapshot.state == TimerActivitySnapshot::State::paused) {
        if (auto text = pausedText(snapshot.remaining)) return Text(*text);
        // A paused time that cannot be shown reads as the status line.
        return Text(snapshot.status);
    }
    if (const auto interval = liveInterval(snapshot)) {
        // A live timer text over the interval, counting down and allowing hours. It updates
        // without new snapshots.
        return Text(*interval, std::nullopt, /*countsDown=*/true, /*showsHours=*/true)
            .multilineTextAlignment(TextAlignment::trailing);
    }
    // Finished timers, and running timers without a valid interval, show the status.
    return Text(snapshot.status);
}

}  // namespace halvane::activities
