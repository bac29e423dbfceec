/*
 * Draws four named system symbols as Cairo paths. drawSymbol saves the context, moves the origin
 * to the square's corner and sets the colour. A drawing function then lays out its shapes in
 * coordinates given as fractions of the side. The filled circles go through cutDisc, which erases
 * their inner marks inside a group before painting it.
 */
#include "Platform/Widgets/SymbolArtwork.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace platform::widgets::symbols {

namespace {

constexpr double pi = 3.14159265358979323846;

void setColor(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.opacity);
}

// The radius is capped at half the shorter side, so an oversized radius gives a capsule. The
// sub-path starts fresh so the outline does not join the current point, and the arcs run
// top-right, bottom-right, bottom-left, top-left.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// A stopwatch: a ring, the crown on top, and one hand.
void timer(cairo_t* cr, double s) {
    const double cx = 0.5 * s, cy = 0.56 * s, r = 0.36 * s;
    cairo_set_line_width(cr, 0.09 * s);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, cx, cy, r, 0, 2 * pi);
    cairo_stroke(cr);
    roundedRect(cr, 0.40 * s, 0.06 * s, 0.20 * s, 0.09 * s, 0.03 * s);
    cairo_fill(cr);
    cairo_move_to(cr, cx, 0.14 * s);
    cairo_line_to(cr, cx, 0.20 * s);
    cairo_stroke(cr);
    // The hand, pointing to a little after ten past.
    const double angle = -pi / 2 + pi / 3.2;
    cairo_move_to(cr, cx, cy);
    cairo_line_to(cr, cx + 0.24 * s * std::cos(angle), cy + 0.24 * s * std::sin(angle));
    cairo_stroke(cr);
    cairo_arc(cr, cx, cy, 0.065 * s, 0, 2 * pi);
    cairo_fill(cr);
}

// A filled cup with its handle, standing on a saucer, with two wisps of steam.
void cupAndSaucer(cairo_t* cr, double s) {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Cup body: flat rim, sides curving into a round bottom.
    cairo_move_to(cr, 0.14 * s, 0.36 * s);
    cairo_line_to(cr, 0.70 * s, 0.36 * s);
    cairo_curve_to(cr, 0.70 * s, 0.58 * s, 0.64 * s, 0.74 * s, 0.48 * s, 0.76 * s);
    cairo_line_to(cr, 0.36 * s, 0.76 * s);
    cairo_curve_to(cr, 0.20 * s, 0.74 * s, 0.14 * s, 0.58 * s, 0.14 * s, 0.36 * s);
    cairo_close_path(cr);
    cairo_fill(cr);
    // Handle.
    cairo_set_line_width(cr, 0.075 * s);
    // The right half of a circle centred just beyond the rim at 0.70, so the handle meets the
    // cup's side.
    cairo_arc(cr, 0.72 * s, 0.49 * s, 0.10 * s, -pi / 2, pi / 2);
    cairo_stroke(cr);
    // Saucer.
    roundedRect(cr, 0.04 * s, 0.80 * s, 0.78 * s, 0.09 * s, 0.045 * s);
    cairo_fill(cr);
    // Steam.
    cairo_set_line_width(cr, 0.06 * s);
    for (double x : {0.34 * s, 0.50 * s}) {
        cairo_move_to(cr, x, 0.27 * s);
        cairo_curve_to(cr, x - 0.05 * s, 0.22 * s, x + 0.05 * s, 0.16 * s, x, 0.10 * s);
        cairo_stroke(cr);
    }
}

// A filled disc with `knockOut` cut out of it.
template <class KnockOut>
void cutDisc(cairo_t* cr, double s, KnockOut knockOut) {
    // The disc is drawn into a temporary group, and DEST_OUT with an opaque source then clears it
    // wherever knockOut paints. Popping the group makes it the source and restores the state saved
    // by the push, so the operator change stays inside the group. The paint then lays only the
    // holed disc over what lies behind.
    cairo_push_group(cr);
    cairo_arc(cr, 0.5 * s, 0.5 * s, 0.45 * s, 0, 2 * pi);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    knockOut();
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

void pauseCircle(cairo_t* cr, double s) {
    cutDisc(cr, s, [&] {
        // Two bars 0.11 wide, from 0.335 to 0.445 and from 0.555 to 0.665, stand symmetric about
        // the centre 0.5 with a gap of 0.11 between them.
        roundedRect(cr, 0.335 * s, 0.30 * s, 0.11 * s, 0.40 * s, 0.03 * s);
        roundedRect(cr, 0.555 * s, 0.30 * s, 0.11 * s, 0.40 * s, 0.03 * s);
        cairo_fill(cr);
    });
}

void checkmarkCircle(cairo_t* cr, double s) {
    cutDisc(cr, s, [&] {
        cairo_set_line_width(cr, 0.10 * s);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_move_to(cr, 0.29 * s, 0.52 * s);
        cairo_line_to(cr, 0.44 * s, 0.67 * s);
        cairo_line_to(cr, 0.71 * s, 0.35 * s);
        cairo_stroke(cr);
    });
}

}  // namespace

bool isKnown(std::string_view name) {
    return name == "timer" || name == "cup.and.saucer.fill" || name == "pause.circle.fill" ||
           name == "checkmark.circle.fill";
}

bool drawSymbol(cairo_t* cr, std::string_view name, double x, double y, double side, const Color& color) {
    // !(side > 0) also rejects NaN, and a refused call leaves the context untouched.
    if (!isKnown(name) || !(side > 0)) return false;
    cairo_save(cr);
    cairo_translate(cr, x, y);
    setColor(cr, color);
    if (name == "timer") {
        timer(cr, side);
    } else if (name == "cup.and.saucer.fill") {
        cupAndSaucer(cr, side);
    } else if (name == "pause.circle.fill") {
        pauseCircle(cr, side);
    } else {
        // isKnown has already passed, so the only name left is the checkmark.
        checkmarkCircle(cr, side);
    }
    cairo_restore(cr);
    return true;
}

}  // namespace platform::widgets::symbols
