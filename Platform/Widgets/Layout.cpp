/*
 * Measures and positions resolved view trees in points. sizeThatFits answers how large a view is
 * for a proposal, and place walks the tree top-down, giving each child a rectangle and collecting
 * the drawn leaves. Stacks go through allocate, which measures each child at zero and at infinite
 * length to learn its flexibility before sharing out the offered length, so a stack measures its
 * children several times, and place measures each child once more at its share. Texts are measured
 * by shaping them with Pango in the engine's context. Placed entries point into the view tree,
 * which must outlive them.
 */
#include "Platform/Widgets/Layout.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace platform::widgets::layout {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Reads a size's length along or across a stack axis, so one stack algorithm serves both
// directions; make builds a proposal the same way.
double along(Size s, StackAxis axis) {
    return axis == StackAxis::horizontal ? s.width : s.height;
}
double across(Size s, StackAxis axis) {
    return axis == StackAxis::horizontal ? s.height : s.width;
}

Proposal make(StackAxis axis, std::optional<double> alongLength, std::optional<double> acrossLength) {
    return axis == StackAxis::horizontal ? Proposal{alongLength, acrossLength} : Proposal{acrossLength, alongLength};
}

// Shrinks an offered length by insets, never below zero; an ideal (nullopt) offer stays ideal.
std::optional<double> inset(std::optional<double> length, double amount) {
    if (!length) return std::nullopt;
    return std::max(0.0, *length - amount);
}

// n children have n − 1 gaps, e.g. three children at the default spacing take 16 points; zero or
// one child takes none.
double gaps(const ResolvedView& stack) {
    const std::size_t n = stack.children.size();
    return n > 1 ? stack.spacing.value_or(defaultStackSpacing) * static_cast<double>(n - 1) : 0;
}

// The length a flexible frame takes on one axis.
double frameLength(std::optional<double> offered, double content, std::optional<double> minimum,
                   std::optional<double> maximum) {
    // A missing bound is the content's own length, and the lower bound is brought down to the
    // upper one so std::clamp never gets them out of order. E.g. offered 300, content 50, maxWidth
    // infinity: lower 50, upper infinity, result 300; with no offer the result is the content's
    // 50.
    double lower = minimum.value_or(content);
    const double upper = maximum.value_or(content);
    if (lower > upper) lower = upper;
    const double wanted = offered.value_or(content);
    return std::clamp(wanted, lower, upper);
}

// What a frame offers its content on one axis.
std::optional<double> frameOffer(std::optional<double> offered, std::optional<double> fixed,
                                 std::optional<double> minimum, std::optional<double> maximum) {
    // A fixed length is offered as it is; otherwise the offer is capped by the maximum and then
    // raised to the minimum, so the minimum wins where they conflict. An ideal offer passes
    // through unchanged.
    if (fixed) return fixed;
    if (!offered) return std::nullopt;
    double value = *offered;
    if (maximum) value = std::min(value, *maximum);
    if (minimum) value = std::max(value, *minimum);
    return value;
}

// Offset of content within space, e.g. centred with space 100 and content 40 gives 30; content
// larger than the space gives a negative offset, so it overhangs on the leading or top side.
double alignOffset(double space, double content, HorizontalAlignment a) {
    switch (a) {
        case HorizontalAlignment::leading:
            return 0;
        case HorizontalAlignment::center:
            return (space - content) / 2;
        case HorizontalAlignment::trailing:
            return space - content;
    }
    return 0;
}

double alignOffset(double space, double content, VerticalAlignment a) {
    switch (a) {
        case VerticalAlignment::top:
            return 0;
        case VerticalAlignment::center:
            return (space - content) / 2;
        case VerticalAlignment::bottom:
            return space - content;
    }
    return 0;
}

}  // namespace

namespace {

// No presentation shows more than a few thousand characters (the largest, about 400 × 200 points,
// holds some 2,700 cells of its smallest text), while the shaper's time grows with the text: a longer
// string is cut, at a character boundary, before it reaches the shaper.
constexpr std::size_t maximumShapedBytes = 8192;

std::size_t shapedLength(const std::string& text) {
    if (text.size() <= maximumShapedBytes) return text.size();
    // Backs up over UTF-8 continuation bytes (10xxxxxx), so the cut lands before a lead byte and
    // no character is split.
    std::size_t length = maximumShapedBytes;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return length;
}

}  // namespace

PangoLayout* Engine::textLayout(const ResolvedView& view, std::optional<double> width) const {
    PangoLayout* layout = pango_layout_new(context_);
    // The length is passed explicitly, so only the first shapedLength bytes are shaped.
    pango_layout_set_text(layout, view.text.c_str(), static_cast<int>(shapedLength(view.text)));

    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, fontFamilies);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(numericWeight(view.font.resolvedWeight())));
    // The size is an absolute size in Pango units (points × PANGO_SCALE); the layout keeps its own
    // copy of the description, which is why it can be freed right after.
    pango_font_description_set_absolute_size(font, view.font.pointSize() * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);

    if (view.font.monospacedDigits) {
        PangoAttrList* attrs = pango_attr_list_new();
        // The OpenType tnum feature selects tabular digits; the layout holds its own reference to
        // the list, so it is unreffed here.
        pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum=1"));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }

    switch (view.multilineTextAlignment) {
        case TextAlignment::leading:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            break;
        case TextAlignment::center:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case TextAlignment::trailing:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
    }
    // With a limit of one, newlines in the text do not start new lines.
    if (view.lineLimit && *view.lineLimit == 1) pango_layout_set_single_paragraph_mode(layout, TRUE);
    // Wrapping and ellipsis need a finite width, so an ideal or infinite offer lays the text out
    // unwrapped. A negative height asks Pango for at most that many lines, with the last one
    // ending in an ellipsis.
    if (width && std::isfinite(*width)) {
        pango_layout_set_width(layout, static_cast<int>(std::max(0.0, *width) * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        if (view.lineLimit && *view.lineLimit > 0) {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            pango_layout_set_height(layout, -*view.lineLimit);
        }
    }
    return layout;
}

Size Engine::textSize(const ResolvedView& view, Proposal proposal) const {
    // An empty string is zero-sized rather than one line high.
    if (view.text.empty()) return {};
    PangoLayout* layout = textLayout(view, proposal.width);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    double width = std::ceil(static_cast<double>(logical.width) / PANGO_SCALE);
    // Extents come in Pango units and are rounded up to whole points, but the rounded width is
    // capped at the offer so rounding never overflows it: an unrounded 29.4 offered 29.4 stays
    // 29.4, not 30.
    if (proposal.width && std::isfinite(*proposal.width)) {
        // Offered less than even an ellipsis needs, the text still takes what it draws.
        width = std::max(std::min(width, *proposal.width),
                         std::min(width, static_cast<double>(logical.width) / PANGO_SCALE));
    }
    return {width, std::ceil(static_cast<double>(logical.height) / PANGO_SCALE)};
}

Size Engine::sizeThatFits(const ResolvedView& view, Proposal p, std::optional<StackAxis> parentAxis) {
    using Kind = ResolvedView::Kind;
    switch (view.kind) {
        case Kind::empty:
            return {};
        case Kind::text:
            return textSize(view, p);
        case Kind::image: {
            // A symbol ignores the proposal; e.g. body text (17 points) gives a 20.4-point square.
            const double side = view.font.pointSize() * symbolScale;
            return {side, side};
        }
        case Kind::spacer: {
            // Inside a stack, a spacer takes the offered length along the stack's axis, never
            // below its minimum, and nothing across it; outside a stack it takes whatever is
            // offered, with an ideal offer counting as zero.
            const double minimum = view.minLength.value_or(defaultSpacerLength);
            const auto grow = [&](std::optional<double> offered) {
                return offered ? std::max(*offered, minimum) : minimum;
            };
            if (parentAxis == StackAxis::horizontal) return {grow(p.width), 0};
            if (parentAxis == StackAxis::vertical) return {0, grow(p.height)};
            return {p.width.value_or(0), p.height.value_or(0)};
        }
        case Kind::progress:
            // A bar fills the offered width (zero for an ideal offer) at a fixed thickness.
            return {std::max(0.0, p.width.value_or(0)), progressBarThickness};
        case Kind::padding: {
            if (view.children.empty()) return {};
            const EdgeInsets& e = view.insets;
            // The child is offered the proposal less the insets, and the insets are added back to
            // its size.
            const Size inner = sizeThatFits(
                view.children.front(), {inset(p.width, e.leading + e.trailing), inset(p.height, e.top + e.bottom)});
            return {inner.width + e.leading + e.trailing, inner.height + e.top + e.bottom};
        }
        case Kind::frame: {
            const FrameSpec& f = view.frame;
            // Fixed lengths replace the proposal on their axis; otherwise the frame's own length
            // comes from frameLength around the content's size.
            const Proposal offer{frameOffer(p.width, f.width, f.minWidth, f.maxWidth),
                                 frameOffer(p.height, f.height, f.minHeight, f.maxHeight)};
            const Size content = view.children.empty() ? Size{} : sizeThatFits(view.children.front(), offer);
            return {f.width ? *f.width : frameLength(p.width, content.width, f.minWidth, f.maxWidth),
                    f.height ? *f.height : frameLength(p.height, content.height, f.minHeight, f.maxHeight)};
        }
        case Kind::stack: {
            if (view.children.empty()) return {};
            const StackAxis axis = view.axis;
            const std::optional<double> offeredAlong = axis == StackAxis::horizontal ? p.width : p.height;
            const std::optional<double> offeredAcross = axis == StackAxis::horizontal ? p.height : p.width;
            double total = gaps(view);
            double cross = 0;
            // An ideal offer along the axis sums the children's ideal lengths; a concrete one is
            // first shared out by allocate, and each child is measured at its share. The gaps
            // start the total, and the cross length is the largest child's.
            if (!offeredAlong) {
                for (const auto& child : view.children) {
                    const Size s = sizeThatFits(child, make(axis, std::nullopt, offeredAcross), axis);
                    total += along(s, axis);
                    cross = std::max(cross, across(s, axis));
                }
            } else {
                const std::vector<double> lengths = allocate(view, *offeredAlong, offeredAcross);
                for (std::size_t i = 0; i < view.children.size(); ++i) {
                    const Size s = sizeThatFits(view.children[i], make(axis, lengths[i], offeredAcross), axis);
                    total += along(s, axis);
                    cross = std::max(cross, across(s, axis));
                }
            }
            return axis == StackAxis::horizontal ? Size{total, cross} : Size{cross, total};
        }
    }
    return {};
}

std::vector<double> Engine::allocate(const ResolvedView& stack, double offered, std::optional<double> cross) {
    const StackAxis axis = stack.axis;
    const std::size_t n = stack.children.size();
    std::vector<double> least(n);
    std::vector<double> flexibility(n);
    double reserved = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& child = stack.children[i];
        // Measuring at zero and at infinity gives each child's least and most length; their
        // difference is how far it can grow, and a NaN difference counts as unbounded.
        least[i] = along(sizeThatFits(child, make(axis, 0.0, cross), axis), axis);
        const double most = along(sizeThatFits(child, make(axis, infinity, cross), axis), axis);
        flexibility[i] = most - least[i];
        if (std::isnan(flexibility[i])) flexibility[i] = infinity;
        reserved += least[i];
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The sort is stable, so equally flexible children keep their order; unbounded children sort
    // last.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return flexibility[a] < flexibility[b]; });

    // Every child is sure of its least length; what is left over is shared out least flexible
    // first, each taking at most an equal part of what remains. Children without bound (spacers,
    // bars) share only what the others leave, so that a spacer never squeezes a text.
    std::size_t bounded = 0;
    for (double f : flexibility) bounded += std::isfinite(f) ? 1 : 0;
    std::vector<double> lengths(n, 0);
    double spare = offered - gaps(stack) - reserved;
    std::size_t remaining = n;
    for (std::size_t i : order) {
        const bool isBounded = std::isfinite(flexibility[i]);
        // Bounded children, which come first, divide the spare among the bounded ones still
        // waiting; unbounded ones divide it among all still waiting, which by then are only
        // unbounded ones.
        const std::size_t sharers = isBounded ? bounded : remaining;
        // E.g. offered 200 with a text (least 20, most 120) and a spacer (least 8): the gaps take
        // 8 and the spare is 164; the text is offered 184 and takes 120, leaving 64; the spacer is
        // offered 72 and takes it, filling 200. A negative spare offers just the least length.
        const double offer = least[i] + std::max(0.0, spare) / static_cast<double>(sharers);
        lengths[i] = along(sizeThatFits(stack.children[i], make(axis, offer, cross), axis), axis);
        // What a child took beyond its least length leaves the spare, so later children share only
        // the rest.
        spare -= lengths[i] - least[i];
        --remaining;
        if (isBounded) --bounded;
    }
    return lengths;
}

void Engine::place(const ResolvedView& view, Rect bounds, std::vector<Placed>& out,
                   std::optional<StackAxis> parentAxis) {
    using Kind = ResolvedView::Kind;
    switch (view.kind) {
        // Empty views and spacers take part in layout but draw nothing.
        case Kind::empty:
        case Kind::spacer:
            return;
        case Kind::text:
        case Kind::progress:
            out.push_back({&view, bounds});
            return;
        case Kind::image: {
            // The symbol is a fixed square centred in its bounds, whether the bounds are larger or
            // smaller.
            const double side = view.font.pointSize() * symbolScale;
            out.push_back(
                {&view, {bounds.x + (bounds.width - side) / 2, bounds.y + (bounds.height - side) / 2, side, side}});
            return;
        }
        case Kind::padding: {
            if (view.children.empty()) return;
            const EdgeInsets& e = view.insets;
            // The child's rectangle is the bounds less the insets, never negative; no parent axis
            // is passed on, so a spacer here behaves as outside a stack.
            place(view.children.front(),
                  {bounds.x + e.leading, bounds.y + e.top, std::max(0.0, bounds.width - e.leading - e.trailing),
                   std::max(0.0, bounds.height - e.top - e.bottom)},
                  out);
            return;
        }
        case Kind::frame: {
            if (view.children.empty()) return;
            const FrameSpec& f = view.frame;
            const Proposal offer{frameOffer(bounds.width, f.width, f.minWidth, f.maxWidth),
                                 frameOffer(bounds.height, f.height, f.minHeight, f.maxHeight)};
            // The content is measured again with the frame's offer and positioned inside the
            // frame's bounds by the frame's alignment. It keeps its own size, which may be smaller
            // or larger than the frame.
            const Size content = sizeThatFits(view.children.front(), offer);
            place(view.children.front(),
                  {bounds.x + alignOffset(bounds.width, content.width, f.alignment.horizontal),
                   bounds.y + alignOffset(bounds.height, content.height, f.alignment.vertical), content.width,
                   content.height},
                  out);
            return;
        }
        case Kind::stack: {
            if (view.children.empty()) return;
            const StackAxis axis = view.axis;
            const bool horizontal = axis == StackAxis::horizontal;
            const double alongLength = horizontal ? bounds.width : bounds.height;
            const double acrossLength = horizontal ? bounds.height : bounds.width;
            // The same allocate that measuring used shares out the bounds' length along the axis.
            const std::vector<double> lengths = allocate(view, alongLength, acrossLength);
            const double spacing = view.spacing.value_or(defaultStackSpacing);
            double position = horizontal ? bounds.x : bounds.y;
            for (std::size_t i = 0; i < view.children.size(); ++i) {
                const auto& child = view.children[i];
                // Each child is placed at its measured size and aligned across the stack by the
                // stack's alignment, and the position then advances by that length plus the
                // spacing. The axis is passed on so that spacers grow along it.
                const Size s = sizeThatFits(child, make(axis, lengths[i], acrossLength), axis);
                if (horizontal) {
                    const double y = bounds.y + alignOffset(acrossLength, s.height, view.verticalAlignment);
                    place(child, {position, y, s.width, s.height}, out, axis);
                    position += s.width + spacing;
                } else {
                    const double x = bounds.x + alignOffset(acrossLength, s.width, view.horizontalAlignment);
                    place(child, {x, position, s.width, s.height}, out, axis);
                    position += s.height + spacing;
                }
            }
            return;
        }
    }
    (void)parentAxis;
}

}  // namespace platform::widgets::layout
