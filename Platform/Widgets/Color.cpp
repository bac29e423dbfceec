/*
 * Builds colours from 8-bit channels scaled to the range 0 to 1, and returns fixed dark-appearance
 * values for the named system and label colours; each call makes a new value.
 */
#include "Platform/Widgets/Color.hpp"

namespace platform::widgets {

Color Color::opacityMultiplied(double factor) const {
    Color c = *this;
    // Only the opacity changes: 0.6 times 0.5 gives 0.3, and the channels stay as they are.
    c.opacity *= factor;
    return c;
}

// Each channel is divided by 255.0, so 255 gives 1.0 and 10 gives about 0.039; the opacity passes
// through unchanged, and nothing is clamped.
Color Color::fromRGB8(int r, int g, int b, double opacity) {
    return Color{r / 255.0, g / 255.0, b / 255.0, opacity};
}

Color Color::systemOrange() {
    return fromRGB8(255, 159, 10);
}
Color Color::systemGreen() {
    return fromRGB8(48, 209, 88);
}
Color Color::systemBlue() {
    return fromRGB8(10, 132, 255);
}
Color Color::systemRed() {
    return fromRGB8(255, 69, 58);
}
Color Color::systemYellow() {
    return fromRGB8(255, 214, 10);
}
Color Color::systemGray() {
    return fromRGB8(142, 142, 147);
}
Color Color::white() {
    return Color{1, 1, 1, 1};
}
Color Color::black() {
    return Color{0, 0, 0, 1};
}
Color Color::clear() {
    return Color{0, 0, 0, 0};
}

Color Color::label() {
    return white();
}
Color Color::secondaryLabel() {
    return fromRGB8(235, 235, 245, 0.6);
}
Color Color::tertiaryLabel() {
    return fromRGB8(235, 235, 245, 0.3);
}
Color Color::quaternaryLabel() {
    return fromRGB8(235, 235, 245, 0.16);
}
Color Color::systemFill() {
    return fromRGB8(120, 120, 128, 0.36);
}

}  // namespace platform::widgets
