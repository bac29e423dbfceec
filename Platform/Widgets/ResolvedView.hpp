#pragma once
// A view evaluated at one instant, with its environment applied to every element.
//
// Resolving keeps the tree's shape for layout (stacks, paddings, frames) and turns each element into
// what it shows now: a text's string, an image's symbol and colour, a bar's filled share and tint.
// Live elements also keep their source, so a host can tell a live timer from fixed text. Groups
// dissolve into their parent; a Label becomes an icon-and-title row.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Widgets/Color.hpp"
#include "Platform/Widgets/Font.hpp"
#include "Platform/Widgets/LiveElements.hpp"
#include "Platform/Widgets/View.hpp"

namespace platform::widgets {

// What a view tree inherits from its host.
struct Environment {
    Font font = Font::body();
    Color foregroundBase = Color::label();
    HierarchicalShapeStyle foregroundLevel = HierarchicalShapeStyle::primary;
    Color tint = Color::systemBlue();
    std::optional<int> lineLimit;
    TextAlignment multilineTextAlignment = TextAlignment::leading;
    bool labelsHidden = false;
    bool accessibilityHidden = false;
    ProgressViewStyle progressViewStyle = ProgressViewStyle::automatic;

    // The colour of the current foreground style. Lower levels of the default label colour are the
    // platform's secondary, tertiary and quaternary label colours; lower levels of any other colour
    // are that colour at 0.6, 0.3 and 0.16 of its opacity.
    Color foreground() const;
};

enum class StackAxis { horizontal, vertical };

struct ResolvedView {
    enum class Kind { empty, text, image, spacer, stack, progress, padding, frame };
    Kind kind = Kind::empty;

    // The environment in force at this element.
    Font font;
    Color foreground;
    Color tint;
    std::optional<int> lineLimit;
    TextAlignment multilineTextAlignment = TextAlignment::leading;
    bool accessibilityHidden = false;

    // text
    std::string text;
    std::optional<TimerTextSpec> liveTimer;
    // image
    std::string systemName;
    // progress
    double fraction = 0;
    std::optional<TimerProgress> liveProgress;
    std::optional<ValueProgress> valueProgress;
    ProgressViewStyle progressViewStyle = ProgressViewStyle::automatic;
    // spacer
    std::optional<double> minLength;
    // stack
    StackAxis axis = StackAxis::vertical;
    HorizontalAlignment horizontalAlignment = HorizontalAlignment::center;
    VerticalAlignment verticalAlignment = VerticalAlignment::center;
    std::optional<double> spacing;
    // padding
    EdgeInsets insets;
    // frame
    FrameSpec frame;

    std::vector<ResolvedView> children;

    // Every element of `kind` in this subtree, depth first, in drawing order.
    std::vector<const ResolvedView*> findAll(Kind kind) const;
    // Every text in drawing order, joined by "|" (handy to compare whole views).
    std::string textsJoined() const;
};

// Values that a view hands to its host rather than draws.
struct ViewPreferences {
    std::optional<std::string> widgetURL;
    std::optional<Color> activityBackgroundTint;
    std::optional<Color> activitySystemActionForegroundColor;
};

struct ResolvedContent {
    ResolvedView root;
    ViewPreferences preferences;
};

// Evaluates `view` at `now`. Where a preference is set more than once, the outermost wins.
ResolvedContent resolve(const View& view, Date now, const Environment& environment = {});

}  // namespace platform::widgets
