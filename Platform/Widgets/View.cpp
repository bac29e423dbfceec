/*
 * Builds immutable view trees. Each element's constructor wraps its node in a shared pointer to a
 * const ViewNode. Each modifier method returns a new View whose ModifiedNode holds the receiver as
 * its content, so the receiver's node is never changed. In a chain, the last call ends up
 * outermost, and the resolver meets it first.
 */
#include "Platform/Widgets/View.hpp"

#include "Platform/Widgets/Elements.hpp"
#include "Platform/Widgets/ViewNode.hpp"

namespace platform::widgets {

namespace {
// Abbreviated template: one instantiation per node type, each node wrapped in a ViewNode and
// allocated once.
std::shared_ptr<const ViewNode> makeNode(auto kind) {
    return std::make_shared<const ViewNode>(ViewNode{std::move(kind)});
}
}  // namespace

// A default View holds an EmptyNode, which resolves to no element.
View::View() : node_(makeNode(EmptyNode{})) {}

View::View(std::shared_ptr<const ViewNode> node) : node_(std::move(node)) {}

// Wraps the receiver as the content and the modifier as the Modifier alternative, and leaves the
// receiver as it was.
template <class M>
View View::modified(M modifier) const {
    return View(makeNode(ModifiedNode{*this, Modifier{std::move(modifier)}}));
}

View View::font(Font font) const {
    return modified(modifier::FontM{font});
}
View View::foregroundStyle(ShapeStyle style) const {
    return modified(modifier::ForegroundStyleM{style});
}
View View::tint(Color color) const {
    return modified(modifier::TintM{color});
}
View View::lineLimit(std::optional<int> lines) const {
    return modified(modifier::LineLimitM{lines});
}
View View::multilineTextAlignment(TextAlignment alignment) const {
    return modified(modifier::MultilineTextAlignmentM{alignment});
}
View View::frame(FrameSpec spec) const {
    return modified(modifier::FrameM{spec});
}
// The FrameSpec fields not set here keep their defaults.
View View::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) const {
    FrameSpec spec;
    spec.width = width;
    spec.height = height;
    spec.alignment = alignment;
    return frame(spec);
}
// EdgeInsets::all gives the same length on every edge.
View View::padding(double length) const {
    return padding(EdgeInsets::all(length));
}
View View::padding(EdgeInsets insets) const {
    return modified(modifier::PaddingM{insets});
}
View View::labelsHidden() const {
    return modified(modifier::LabelsHiddenM{});
}
View View::accessibilityHidden(bool hidden) const {
    return modified(modifier::AccessibilityHiddenM{hidden});
}
View View::progressViewStyle(ProgressViewStyle style) const {
    return modified(modifier::ProgressViewStyleM{style});
}
View View::widgetURL(std::string url) const {
    return modified(modifier::WidgetURLM{std::move(url)});
}
View View::activityBackgroundTint(std::optional<Color> color) const {
    return modified(modifier::ActivityBackgroundTintM{color});
}
View View::activitySystemActionForegroundColor(std::optional<Color> color) const {
    return modified(modifier::ActivitySystemActionForegroundColorM{color});
}

EmptyView::EmptyView() : View(makeNode(EmptyNode{})) {}

Text::Text(std::string verbatim) : View(makeNode(TextNode{std::move(verbatim)})) {}

Text::Text(ClosedDateRange timerInterval, std::optional<Date> pauseTime, bool countsDown, bool showsHours)
    : View(makeNode(TextNode{TimerTextSpec{timerInterval, pauseTime, countsDown, showsHours}})) {}

// The name is stored as given; nothing here checks it against the symbols the renderer can draw.
Image Image::systemName(std::string name) {
    return Image(makeNode(ImageNode{std::move(name)}));
}

Spacer::Spacer(std::optional<double> minLength) : View(makeNode(SpacerNode{minLength})) {}

// Only the horizontal alignment is chosen, so the vertical one is filled with center.
VStack::VStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<View> content)
    : View(makeNode(StackNode{Axis::vertical, alignment, VerticalAlignment::center, spacing, std::move(content)})) {}

// Only the vertical alignment is chosen, so the horizontal one is filled with center.
HStack::HStack(VerticalAlignment alignment, std::optional<double> spacing, std::vector<View> content)
    : View(makeNode(StackNode{Axis::horizontal, HorizontalAlignment::center, alignment, spacing, std::move(content)})) {
}

Group::Group(std::vector<View> content) : View(makeNode(GroupNode{std::move(content)})) {}

// The node stores the title before the icon, while the resolver lays out the icon first.
Label::Label(View title, View icon) : View(makeNode(LabelNode{std::move(title), std::move(icon)})) {}

ProgressView::ProgressView(double value, double total, View label, View currentValueLabel)
    : View(makeNode(ProgressNode{ValueProgress{value, total}, std::move(label), std::move(currentValueLabel)})) {}

// Keeps only the interval and direction; the filled share is computed when the view is resolved,
// not here.
ProgressView::ProgressView(ClosedDateRange timerInterval, bool countsDown, View label, View currentValueLabel)
    : View(makeNode(
          ProgressNode{TimerProgress{timerInterval, countsDown}, std::move(label), std::move(currentValueLabel)})) {}

}  // namespace platform::widgets
