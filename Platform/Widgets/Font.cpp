/*
 * Maps the toolkit's text styles and weights to the numbers and names the renderer uses: point
 * sizes at the default text size, each style's default weight, a style's name, and a weight on the
 * 100–900 scale. Each mapping is a switch over every enumerator, followed by one fallback return.
 */
#include "Platform/Widgets/Font.hpp"

namespace platform::widgets {

double pointSize(TextStyle style) {
    switch (style) {
        case TextStyle::largeTitle:
            return 34;
        case TextStyle::title:
            return 28;
        case TextStyle::title2:
            return 22;
        case TextStyle::title3:
            return 20;
        case TextStyle::headline:
            return 17;
        case TextStyle::body:
            return 17;
        case TextStyle::callout:
            return 16;
        case TextStyle::subheadline:
            return 15;
        case TextStyle::footnote:
            return 13;
        case TextStyle::caption:
            return 12;
        case TextStyle::caption2:
            return 11;
    }
    // Reached only for a value outside the enumerators; it falls back to body's size, as name
    // falls back to "body" and numericWeight to regular.
    return 17;
}

FontWeight defaultWeight(TextStyle style) {
    // Headline is the one style drawn semibold; every other style is regular unless a Font
    // overrides its weight.
    return style == TextStyle::headline ? FontWeight::semibold : FontWeight::regular;
}

std::string_view name(TextStyle style) {
    switch (style) {
        case TextStyle::largeTitle:
            return "largeTitle";
        case TextStyle::title:
            return "title";
        case TextStyle::title2:
            return "title2";
        case TextStyle::title3:
            return "title3";
        case TextStyle::headline:
            return "headline";
        case TextStyle::body:
            return "body";
        case TextStyle::callout:
            return "callout";
        case TextStyle::subheadline:
            return "subheadline";
        case TextStyle::footnote:
            return "footnote";
        case TextStyle::caption:
            return "caption";
        case TextStyle::caption2:
            return "caption2";
    }
    return "body";
}

int numericWeight(FontWeight weight) {
    // Steps of 100 in enumerator order, e.g. semibold gives 600; Layout casts the result straight
    // to a PangoWeight, which uses the same scale.
    switch (weight) {
        case FontWeight::ultraLight:
            return 100;
        case FontWeight::thin:
            return 200;
        case FontWeight::light:
            return 300;
        case FontWeight::regular:
            return 400;
        case FontWeight::medium:
            return 500;
        case FontWeight::semibold:
            return 600;
        case FontWeight::bold:
            return 700;
        case FontWeight::heavy:
            return 800;
        case FontWeight::black:
            return 900;
    }
    return 400;
}

}  // namespace platform::widgets
