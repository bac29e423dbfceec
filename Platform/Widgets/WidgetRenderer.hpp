#pragma once
// Draws a Live Activity's views as the platform would show them, into an image.
//
// Presentation geometry, in points (an image is these sizes times the scale, rounded up):
//   lock-screen       the content view on a 360-point-wide card with corners of 24, as tall as its
//                     content (at most 160), filled with the view's background tint (default
//                     #1C1C1E at 0.8) over a stand-in wallpaper gradient (#22375F -> #5B2E6E) that
//                     shows 12 points around the card; without the backdrop only the card is drawn.
//   expanded          the expanded island: 371 wide, corners of 32, insets 16 top and bottom and 20 at
//                     the sides; leading and trailing regions share the top row (8 apart), the centre
//                     region and then the bottom region follow below it, 8 apart; at most 160 tall.
//   compact           the compact island: 248 x 37, a capsule: the leading region (52 wide, content box
//                     inset 12 left, 2 right), the camera area (126), the trailing region (70 wide,
//                     content box inset 2 left, 12 right; 56 points of content).
//   compact-leading   the compact island's leading region alone (52 x 37).
//   compact-trailing  the compact island's trailing region alone (70 x 37).
//   minimal           the minimal island: a 37-point disc, content box inset 6.
// The island is black, with a 1-point outline in its keyline tint when it has one. Fonts: the first
// of "Inter", "DejaVu Sans" and the fontconfig "sans-serif" that is installed.

#include <optional>
#include <string_view>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Widgets/ActivityConfiguration.hpp"
#include "Platform/Widgets/RenderedImage.hpp"

namespace platform::widgets {

enum class Presentation { lockScreen, expanded, compactLeading, compactTrailing, minimal, compact };

inline constexpr Presentation allPresentations[] = {Presentation::lockScreen,     Presentation::expanded,
                                                    Presentation::compactLeading, Presentation::compactTrailing,
                                                    Presentation::minimal,        Presentation::compact};

// "lock-screen", "expanded", "compact-leading", "compact-trailing", "minimal", "compact".
std::string_view rawValue(Presentation presentation);
std::optional<Presentation> presentationFromRawValue(std::string_view name);

struct RenderOptions {
    Presentation presentation = Presentation::lockScreen;
    // The instant at which live timers and progress are evaluated.
    Date at;
    // Pixels per point, greater than 0 and at most 8.
    double scale = 2;
    // The lock screen's stand-in wallpaper around the card.
    bool backdrop = true;
};

// Throws platform::Error for a scale outside (0, 8].
RenderedImage render(const ActivityContent& activity, const RenderOptions& options);

}  // namespace platform::widgets
