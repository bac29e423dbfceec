#pragma once
// A declarative view: an immutable tree of elements (Elements.hpp) and the modifiers applied to them.
//
// Views are cheap values that share their subtrees. Nothing is measured or drawn here: `resolve`
// (ResolvedView.hpp) evaluates a tree at an instant, and the renderer lays out and draws the result.
// Modifiers that set the environment (font, foreground style, tint, line limit, text alignment,
// hidden labels, accessibility) apply to the whole subtree unless a nearer modifier overrides them;
// the widget URL and the activity colours are read by the host that shows the view.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Widgets/Color.hpp"
#include "Platform/Widgets/Font.hpp"

namespace platform::widgets {

struct ViewNode;

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };
enum class TextAlignment { leading, center, trailing };

struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;

    static Alignment center() { return {}; }
    static Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
    static Alignment trailing() { return {HorizontalAlignment::trailing, VerticalAlignment::center}; }
    friend bool operator==(const Alignment&, const Alignment&) = default;
};

struct EdgeInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;

    static EdgeInsets all(double length) { return {length, length, length, length}; }
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// The levels of the current foreground style, each drawn with less emphasis than the one before.
enum class HierarchicalShapeStyle { primary, secondary, tertiary, quaternary };

using ShapeStyle = std::variant<Color, HierarchicalShapeStyle>;

enum class ProgressViewStyle { automatic, linear };

// A flexible frame: any bound left out follows the content (see the renderer's layout rules).
struct FrameSpec {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> minWidth;
    std::optional<double> maxWidth;
    std::optional<double> minHeight;
    std::optional<double> maxHeight;
    Alignment alignment;
    friend bool operator==(const FrameSpec&, const FrameSpec&) = default;
};

class View {
public:
    // An empty view.
    View();

    View font(Font font) const;
    View foregroundStyle(ShapeStyle style) const;
    View tint(Color color) const;
    View lineLimit(std::optional<int> lines) const;
    View multilineTextAlignment(TextAlignment alignment) const;
    View frame(FrameSpec spec) const;
    View frame(std::optional<double> width, std::optional<double> height, Alignment alignment = {}) const;
    View padding(double length) const;
    View padding(EdgeInsets insets) const;
    View labelsHidden() const;
    View accessibilityHidden(bool hidden = true) const;
    View progressViewStyle(ProgressViewStyle style) const;
    // The URL the host opens when the person taps the view.
    View widgetURL(std::string url) const;
    // How a Live Activity's content view is shown on the lock screen.
    View activityBackgroundTint(std::optional<Color> color) const;
    View activitySystemActionForegroundColor(std::optional<Color> color) const;

    const ViewNode& node() const { return *node_; }

protected:
    explicit View(std::shared_ptr<const ViewNode> node);

private:
    template <class Modifier>
    View modified(Modifier modifier) const;

    std::shared_ptr<const ViewNode> node_;
};

}  // namespace platform::widgets
