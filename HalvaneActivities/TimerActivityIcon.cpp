/*
 * Maps the timer's state and kind to a system symbol name and shows it as an image in the break
 * colour. symbolName is static, so other code can ask for the name without building the view.
 */
#include "HalvaneActivities/TimerActivityIcon.hpp"

#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/Elements.hpp"

namespace halvane::activities {

std::string_view TimerActivityIcon::symbolName(const TimerActivitySnapshot& snapshot) {
    switch (snapshot.state) {
        case TimerActivitySnapshot::State::running:
            // Only a running timer tells breaks apart. Paused and finished symbols are the same
            // for every kind.
            return snapshot.isBreak() ? "cup.and.saucer.fill" : "timer";
        case TimerActivitySnapshot::State::paused:
            return "pause.circle.fill";
        case TimerActivitySnapshot::State::finished:
            return "checkmark.circle.fill";
    }
    // Reached only for a state outside the three enumerators.
    return "timer";
}

platform::widgets::View TimerActivityIcon::body() const {
    using namespace platform::widgets;
    return Image::systemName(std::string(symbolName(snapshot)))
        .foregroundStyle(breakColor(snapshot))
        .accessibilityHidden(true);
}

}  // namespace halvane::activities
