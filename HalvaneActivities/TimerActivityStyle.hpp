#pragma once
// What every timer view shares: the break colour, the tap target and the fixed lengths.

#include <string>

#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Widgets/Color.hpp"

namespace halvane::activities {

// Green for breaks, orange for everything else.
platform::widgets::Color breakColor(const TimerActivitySnapshot& snapshot);

// "halvane://timers", made on first use and kept for the life of the process.
const std::string& timersURL();

namespace TimerActivityMetrics {
inline constexpr double bannerPadding = 14;
inline constexpr double backgroundTintOpacity = 0.6;
inline constexpr double bannerSpacing = 8;
inline constexpr double bannerSpacerMinLength = 8;
inline constexpr double rowSpacing = 10;
inline constexpr double titleStatusSpacing = 2;
inline constexpr double compactTrailingMaxWidth = 56;
// From this many seconds on, a paused countdown reads h:mm:ss.
inline constexpr double hourFormThreshold = 3600;
}  // namespace TimerActivityMetrics

}  // namespace halvane::activities
