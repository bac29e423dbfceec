#pragma once
// Our own drawings of the system symbols the widgets use, drawn as vector paths with Cairo.
// Internal to the renderer.

#include <string_view>

#include "Platform/Widgets/Color.hpp"

typedef struct _cairo cairo_t;

namespace platform::widgets::symbols {

// True for the names drawSymbol knows.
bool isKnown(std::string_view name);

// Draws `name` into the square at (x, y) with side `side`, in `color`. Filled symbols have their
// inner marks knocked out, so that what lies behind shows through them. Unknown names draw nothing
// and return false.
bool drawSymbol(cairo_t* cr, std::string_view name, double x, double y, double side, const Color& color);

}  // namespace platform::widgets::symbols
