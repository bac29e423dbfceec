/*
 * Holds the pieces every timer view shares: the colour chosen by break kind, and the tap URL.
 */
#include "HalvaneActivities/TimerActivityStyle.hpp"

namespace halvane::activities {

platform::widgets::Color breakColor(const TimerActivitySnapshot& snapshot) {
    return snapshot.isBreak() ? platform::widgets::Color::systemGreen() : platform::widgets::Color::systemOrange();
}

const std::string& timersURL() {
    // A function-local static, built on first call and then shared by every caller through the
    // returned reference.
    static const std::string url = "halvane://timers";
    return url;
}

}  // namespace halvane::activities
