#pragma once
// Layout of resolved views in points, measuring text with Pango. Internal to the renderer.
//
// The rules follow the platform's toolkit closely enough for small widget views:
// - a text is as wide as its longest line; offered less, it wraps, and with a line limit it ends in
//   an ellipsis; a symbol image is a square of 1.2 times its font's point size;
// - a stack gives each child its least length, then shares out the rest in order of flexibility
//   (least flexible first), each child getting at most an equal part of what is left; spacers (at
//   least their minimum length, 8 points unless given) and progress bars share only what the other
//   children leave; the cross axis is the largest child;
// - padding adds its insets; a flexible frame takes the offered length limited to its bounds, where a
//   missing bound is the content's own length; a linear progress bar is 4 points thick.

#include <optional>
#include <vector>

#include "Platform/Widgets/ResolvedView.hpp"

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace platform::widgets::layout {

struct Size {
    double width = 0;
    double height = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// nullopt asks for the ideal length; infinity for the largest the view can take.
struct Proposal {
    std::optional<double> width;
    std::optional<double> height;
};

struct Placed {
    const ResolvedView* view = nullptr;
    Rect frame;
};

inline constexpr double progressBarThickness = 4;
inline constexpr double defaultStackSpacing = 8;
inline constexpr double defaultSpacerLength = 8;
inline constexpr double symbolScale = 1.2;

// The font families tried, in order, for every text style.
inline constexpr const char* fontFamilies = "Inter,DejaVu Sans,sans-serif";

class Engine {
public:
    // `context` must already carry the drawing transform (pango_cairo_update_context).
    explicit Engine(PangoContext* context) : context_(context) {}

    Size sizeThatFits(const ResolvedView& view, Proposal proposal, std::optional<StackAxis> parentAxis = std::nullopt);
    // Places `view` in `bounds` and appends its drawn leaves (texts, images, progress bars).
    void place(const ResolvedView& view, Rect bounds, std::vector<Placed>& out,
               std::optional<StackAxis> parentAxis = std::nullopt);

    // A text layout for `view` at the given width (nullopt: no wrapping). The caller unrefs it.
    PangoLayout* textLayout(const ResolvedView& view, std::optional<double> width) const;

private:
    Size textSize(const ResolvedView& view, Proposal proposal) const;
    // Lengths given to each child of a stack along its axis, for an offered length.
    std::vector<double> allocate(const ResolvedView& stack, double offered, std::optional<double> cross);

    PangoContext* context_;
};

}  // namespace platform::widgets::layout
