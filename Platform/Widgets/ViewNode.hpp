/*
 * Defines the data behind a View as a variant of nine node kinds. Leaf kinds carry their content,
 * container kinds hold child Views, and ModifiedNode wraps one View with exactly one Modifier, so
 * a chain of modifiers becomes a chain of nested ModifiedNodes around the content.
 */
#pragma once
// The node types behind View: for the resolver and the renderer of this layer, not for callers.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Widgets/LiveElements.hpp"
#include "Platform/Widgets/View.hpp"

namespace platform::widgets {

struct TextNode {
    // Either fixed text or a timer spec; only the spec depends on the instant a view is resolved
    // at.
    std::variant<std::string, TimerTextSpec> content;
};

struct ImageNode {
    std::string systemName;
};

struct SpacerNode {
    std::optional<double> minLength;
};

enum class Axis { horizontal, vertical };

struct StackNode {
    Axis axis = Axis::vertical;
    HorizontalAlignment horizontalAlignment = HorizontalAlignment::center;
    VerticalAlignment verticalAlignment = VerticalAlignment::center;
    std::optional<double> spacing;
    // Children are Views, so the same subtree can appear under several parents without being
    // copied.
    std::vector<View> children;
};

struct GroupNode {
    std::vector<View> children;
};

struct LabelNode {
    View title;
    View icon;
};

struct ProgressNode {
    // The progress either has a given value or follows a timer.
    std::variant<ValueProgress, TimerProgress> source;
    View label;
    View currentValueLabel;
};

struct EmptyNode {};

namespace modifier {
struct FontM {
    Font font;
};
struct ForegroundStyleM {
    ShapeStyle style;
};
struct TintM {
    Color color;
};
struct LineLimitM {
    std::optional<int> lines;
};
struct MultilineTextAlignmentM {
    TextAlignment alignment;
};
struct FrameM {
    FrameSpec spec;
};
struct PaddingM {
    EdgeInsets insets;
};
// Carries no data: the modifier's presence is the whole setting.
struct LabelsHiddenM {};
struct AccessibilityHiddenM {
    bool hidden;
};
struct ProgressViewStyleM {
    ProgressViewStyle style;
};
struct WidgetURLM {
    std::string url;
};
struct ActivityBackgroundTintM {
    std::optional<Color> color;
};
struct ActivitySystemActionForegroundColorM {
    std::optional<Color> color;
};
}  // namespace modifier

using Modifier =
    std::variant<modifier::FontM, modifier::ForegroundStyleM, modifier::TintM, modifier::LineLimitM,
                 modifier::MultilineTextAlignmentM, modifier::FrameM, modifier::PaddingM, modifier::LabelsHiddenM,
                 modifier::AccessibilityHiddenM, modifier::ProgressViewStyleM, modifier::WidgetURLM,
                 modifier::ActivityBackgroundTintM, modifier::ActivitySystemActionForegroundColorM>;

// Applies only `modifier` to `content`; a further modifier wraps this node in another
// ModifiedNode.
struct ModifiedNode {
    View content;
    Modifier modifier;
};

struct ViewNode {
    std::variant<EmptyNode, TextNode, ImageNode, SpacerNode, StackNode, GroupNode, LabelNode, ProgressNode,
                 ModifiedNode>
        kind;
};

}  // namespace platform::widgets
