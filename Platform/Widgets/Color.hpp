#pragma once
// Colours of the view toolkit, in sRGB with straight (not premultiplied) opacity.
//
// The named system colours take their dark-appearance values: everything this layer draws sits on a
// dark surface (the Dynamic Island is black, and the lock-screen banner is tinted black), and the
// platform picks the dark variants of its system colours there. docs/widgets.md lists the values.

namespace platform::widgets {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    // The same colour with its opacity multiplied by `factor` (the toolkit's `.opacity(_:)`).
    Color opacityMultiplied(double factor) const;

    static Color fromRGB8(int red, int green, int blue, double opacity = 1);

    // System colours (dark appearance).
    static Color systemOrange();  // #FF9F0A
    static Color systemGreen();   // #30D158
    static Color systemBlue();    // #0A84FF, also the default tint (accent colour)
    static Color systemRed();     // #FF453A
    static Color systemYellow();  // #FFD60A
    static Color systemGray();    // #8E8E93
    static Color white();
    static Color black();
    static Color clear();

    // Text colours of the hierarchical styles on a dark surface.
    static Color label();            // white
    static Color secondaryLabel();   // #EBEBF5 at 0.6
    static Color tertiaryLabel();    // #EBEBF5 at 0.3
    static Color quaternaryLabel();  // #EBEBF5 at 0.16
    // The unfilled track of a linear progress bar.
    static Color systemFill();  // #787880 at 0.36

    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform::widgets
