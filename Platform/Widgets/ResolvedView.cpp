/*
 * Turns a View tree into a ResolvedView tree at one instant. A Resolver walks the tree depth first
 * and passes an Environment down by value. Each modifier changes a copy of it for its own content
 * only, and each element built receives a snapshot with the foreground colour already worked out.
 * Timer texts and timer progress are evaluated at the Resolver's instant and keep their specs.
 * Preferences are gathered on the Resolver as the walk meets them, and resolve then makes a single
 * root from whatever the top level produced.
 */
#include "Platform/Widgets/ResolvedView.hpp"

#include <type_traits>

#include "Platform/Widgets/ViewNode.hpp"

namespace platform::widgets {

namespace {

// Spacing between a label's icon and its title.
constexpr double labelSpacing = 6;
// Spacing between a progress bar and its visible labels.
constexpr double progressLabelSpacing = 4;

// Merges several lambdas into one callable, so std::visit can take one lambda per alternative; the
// deduction guide lets Overloaded{...} take the lambdas' own types.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// One Resolver serves one resolve call. It holds the instant and the preferences gathered so far,
// and later modifiers fill those preferences only where they are still unset.
class Resolver {
public:
    explicit Resolver(Date now) : now_(now) {}

    ViewPreferences preferences;

    // Appends what `view` shows to `out` (a group appends each of its children).
    void resolveInto(const View& view, const Environment& env, std::vector<ResolvedView>& out) {
        // An EmptyNode appends nothing, so an empty view leaves no element behind, not even an
        // empty one.
        std::visit(Overloaded{
                       [&](const EmptyNode&) {},
                       [&](const TextNode& n) { out.push_back(text(n, env)); },
                       [&](const ImageNode& n) {
                           ResolvedView r = leaf(ResolvedView::Kind::image, env);
                           r.systemName = n.systemName;
                           out.push_back(std::move(r));
                       },
                       [&](const SpacerNode& n) {
                           ResolvedView r = leaf(ResolvedView::Kind::spacer, env);
                           r.minLength = n.minLength;
                           out.push_back(std::move(r));
                       },
                       [&](const StackNode& n) {
                           ResolvedView r = leaf(ResolvedView::Kind::stack, env);
                           r.axis = n.axis == Axis::horizontal ? StackAxis::horizontal : StackAxis::vertical;
                           r.horizontalAlignment = n.horizontalAlignment;
                           r.verticalAlignment = n.verticalAlignment;
                           r.spacing = n.spacing;
                           // Children resolve into the stack's own list, so a group inside a stack
                           // dissolves into that stack.
                           for (const View& child : n.children) resolveInto(child, env, r.children);
                           out.push_back(std::move(r));
                       },
                       [&](const GroupNode& n) {
                           for (const View& child : n.children) resolveInto(child, env, out);
                       },
                       [&](const LabelNode& n) {
                           // The icon comes first, then the title, in a centred row. An empty icon
                           // adds no child, which leaves a row holding only the title.
                           ResolvedView r = leaf(ResolvedView::Kind::stack, env);
                           r.axis = StackAxis::horizontal;
                           r.verticalAlignment = VerticalAlignment::center;
                           r.spacing = labelSpacing;
                           resolveInto(n.icon, env, r.children);
                           resolveInto(n.title, env, r.children);
                           out.push_back(std::move(r));
                       },
                       [&](const ProgressNode& n) { out.push_back(progress(n, env)); },
                       [&](const ModifiedNode& n) { modified(n, env, out); },
                   },
                   view.node().kind);
    }

private:
    // Every element, layout ones included, gets a snapshot of the environment. The foreground
    // colour is computed here, once, from its base and level.
    static ResolvedView leaf(ResolvedView::Kind kind, const Environment& env) {
        ResolvedView r;
        r.kind = kind;
        r.font = env.font;
        r.foreground = env.foreground();
        r.tint = env.tint;
        r.lineLimit = env.lineLimit;
        r.multilineTextAlignment = env.multilineTextAlignment;
        r.accessibilityHidden = env.accessibilityHidden;
        r.progressViewStyle = env.progressViewStyle;
        return r;
    }

    ResolvedView text(const TextNode& n, const Environment& env) const {
        ResolvedView r = leaf(ResolvedView::Kind::text, env);
        // A string is shown verbatim. Otherwise the content is a timer: its text is computed at
        // now_ and its spec is kept, so the element stays recognisable as a live timer.
        if (const auto* verbatim = std::get_if<std::string>(&n.content)) {
            r.text = *verbatim;
        } else {
            const auto& spec = std::get<TimerTextSpec>(n.content);
            r.text = timerText(spec, now_);
            r.liveTimer = spec;
        }
        return r;
    }

    ResolvedView progress(const ProgressNode& n, const Environment& env) {
        ResolvedView bar = leaf(ResolvedView::Kind::progress, env);
        if (const auto* value = std::get_if<ValueProgress>(&n.source)) {
            bar.fraction = progressFraction(*value);
            bar.valueProgress = *value;
        } else {
            const auto& timer = std::get<TimerProgress>(n.source);
            bar.fraction = progressFraction(timer, now_);
            bar.liveProgress = timer;
        }
        // With labels hidden, the label views are not resolved at all, so modifiers inside them, a
        // widget URL included, are not collected.
        if (env.labelsHidden) return bar;
        std::vector<ResolvedView> label;
        std::vector<ResolvedView> current;
        resolveInto(n.label, env, label);
        resolveInto(n.currentValueLabel, env, current);
        if (label.empty() && current.empty()) return bar;
        // The label goes above the bar and the current value below it, leading-aligned with 4
        // points between. Example: label "Brewing" and value "2:00" give a column of text, bar,
        // text; a value alone gives bar, then text.
        ResolvedView column = leaf(ResolvedView::Kind::stack, env);
        column.axis = StackAxis::vertical;
        column.horizontalAlignment = HorizontalAlignment::leading;
        column.spacing = progressLabelSpacing;
        for (auto& v : label) column.children.push_back(std::move(v));
        column.children.push_back(std::move(bar));
        for (auto& v : current) column.children.push_back(std::move(v));
        return column;
    }

    void modified(const ModifiedNode& n, const Environment& env, std::vector<ResolvedView>& out) {
        // The copy limits the modifier to this node's content, while siblings and ancestors keep
        // `env`.
        Environment inner = env;
        std::optional<ResolvedView> wrapper;
        std::visit(Overloaded{
                       [&](const modifier::FontM& m) { inner.font = m.font; },
                       [&](const modifier::ForegroundStyleM& m) {
                           if (const auto* color = std::get_if<Color>(&m.style)) {
                               // A colour replaces the base and resets the level to primary,
                               // whereas a hierarchical style changes only the level. Example:
                               // text.foregroundStyle(HierarchicalShapeStyle::secondary).foregroundStyle(red)
                               // meets red first, then secondary, and resolves to red at 0.6 of
                               // its opacity.
                               inner.foregroundBase = *color;
                               inner.foregroundLevel = HierarchicalShapeStyle::primary;
                           } else {
                               inner.foregroundLevel = std::get<HierarchicalShapeStyle>(m.style);
                           }
                       },
                       [&](const modifier::TintM& m) { inner.tint = m.color; },
                       [&](const modifier::LineLimitM& m) { inner.lineLimit = m.lines; },
                       [&](const modifier::MultilineTextAlignmentM& m) { inner.multilineTextAlignment = m.alignment; },
                       [&](const modifier::LabelsHiddenM&) { inner.labelsHidden = true; },
                       [&](const modifier::AccessibilityHiddenM& m) { inner.accessibilityHidden = m.hidden; },
                       [&](const modifier::ProgressViewStyleM& m) { inner.progressViewStyle = m.style; },
                       [&](const modifier::FrameM& m) {
                           // The frame or padding element takes the environment from outside the
                           // modifier, not `inner`.
                           wrapper = leaf(ResolvedView::Kind::frame, env);
                           wrapper->frame = m.spec;
                       },
                       [&](const modifier::PaddingM& m) {
                           wrapper = leaf(ResolvedView::Kind::padding, env);
                           wrapper->insets = m.insets;
                       },
                       // The outermost setting wins: the modifier is met before the content.
                       [&](const modifier::WidgetURLM& m) {
                           if (!preferences.widgetURL) preferences.widgetURL = m.url;
                       },
                       [&](const modifier::ActivityBackgroundTintM& m) {
                           if (!preferences.activityBackgroundTint) preferences.activityBackgroundTint = m.color;
                       },
                       [&](const modifier::ActivitySystemActionForegroundColorM& m) {
                           if (!preferences.activitySystemActionForegroundColor) {
                               preferences.activitySystemActionForegroundColor = m.color;
                           }
                       },
                   },
                   n.modifier);
        // Modifiers that only change the environment or the preferences add no element of their
        // own.
        if (!wrapper) {
            resolveInto(n.content, inner, out);
            return;
        }
        // A layout modifier on a group applies to each of its views.
        std::vector<ResolvedView> content;
        resolveInto(n.content, inner, content);
        // Each resulting view gets its own copy of the wrapper, so Group{a, b}.padding(8) yields
        // two padding elements, and empty content yields none.
        for (auto& v : content) {
            ResolvedView w = *wrapper;
            w.children.push_back(std::move(v));
            out.push_back(std::move(w));
        }
    }

    Date now_;
};

// Pre-order: a parent is listed before its children, and the children in their order.
void collect(const ResolvedView& view, ResolvedView::Kind kind, std::vector<const ResolvedView*>& out) {
    if (view.kind == kind) out.push_back(&view);
    for (const auto& child : view.children) collect(child, kind, out);
}

}  // namespace

// The default label colour maps onto the platform's named label colours; any other base keeps its
// colour and has its opacity scaled. For example, a red base at tertiary gives red at 0.3 of its
// opacity, and the default branch serves quaternary.
Color Environment::foreground() const {
    if (foregroundLevel == HierarchicalShapeStyle::primary) return foregroundBase;
    if (foregroundBase == Color::label()) {
        switch (foregroundLevel) {
            case HierarchicalShapeStyle::secondary:
                return Color::secondaryLabel();
            case HierarchicalShapeStyle::tertiary:
                return Color::tertiaryLabel();
            default:
                return Color::quaternaryLabel();
        }
    }
    switch (foregroundLevel) {
        case HierarchicalShapeStyle::secondary:
            return foregroundBase.opacityMultiplied(0.6);
        case HierarchicalShapeStyle::tertiary:
            return foregroundBase.opacityMultiplied(0.3);
        default:
            return foregroundBase.opacityMultiplied(0.16);
    }
}

// The pointers refer into this tree and stay valid only while it lives unchanged.
std::vector<const ResolvedView*> ResolvedView::findAll(Kind k) const {
    std::vector<const ResolvedView*> out;
    collect(*this, k, out);
    return out;
}

// No separator goes before the first text, and the result is empty when there is no text; texts
// "a" and "b" give "a|b".
std::string ResolvedView::textsJoined() const {
    std::string joined;
    bool first = true;
    for (const ResolvedView* t : findAll(Kind::text)) {
        if (!first) joined += '|';
        joined += t->text;
        first = false;
    }
    return joined;
}

ResolvedContent resolve(const View& view, Date now, const Environment& environment) {
    Resolver resolver(now);
    std::vector<ResolvedView> views;
    resolver.resolveInto(view, environment, views);
    ResolvedContent content;
    // One top-level view becomes the root as it is. Several are wrapped in a vertical stack whose
    // environment fields keep their defaults rather than `environment`'s, and none leaves the root
    // as Kind::empty.
    if (views.size() == 1) {
        content.root = std::move(views.front());
    } else if (!views.empty()) {
        ResolvedView column;
        column.kind = ResolvedView::Kind::stack;
        column.axis = StackAxis::vertical;
        column.children = std::move(views);
        content.root = std::move(column);
    }
    // The preferences come from every view the walk resolved, at any depth below the root.
    content.preferences = std::move(resolver.preferences);
    return content;
}

}  // namespace platform::widgets
