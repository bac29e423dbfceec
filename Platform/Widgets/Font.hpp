#pragma once
// Fonts of the view toolkit: the platform's named text styles, a weight and monospaced digits.
//
// Point sizes are those of the platform's standard text styles at its default ("Large") text size:
//
//   style        size  weight        style         size  weight
//   largeTitle    34   regular       body           17   regular
//   title         28   regular       callout        16   regular
//   title2        22   regular       subheadline    15   regular
//   title3        20   regular       footnote       13   regular
//   headline      17   semibold      caption        12   regular
//                                    caption2       11   regular
//
// The renderer draws them with the system sans family it finds (see WidgetRenderer.hpp).

#include <optional>
#include <string_view>

namespace platform::widgets {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

// CSS-like numeric weights (100 ... 900) in the renderer.
enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

double pointSize(TextStyle style);
FontWeight defaultWeight(TextStyle style);
std::string_view name(TextStyle style);
int numericWeight(FontWeight weight);

struct Font {
    TextStyle style = TextStyle::body;
    std::optional<FontWeight> weightOverride;
    bool monospacedDigits = false;

    static Font largeTitle() { return of(TextStyle::largeTitle); }
    static Font title() { return of(TextStyle::title); }
    static Font title2() { return of(TextStyle::title2); }
    static Font title3() { return of(TextStyle::title3); }
    static Font headline() { return of(TextStyle::headline); }
    static Font body() { return of(TextStyle::body); }
    static Font callout() { return of(TextStyle::callout); }
    static Font subheadline() { return of(TextStyle::subheadline); }
    static Font footnote() { return of(TextStyle::footnote); }
    static Font caption() { return of(TextStyle::caption); }
    static Font caption2() { return of(TextStyle::caption2); }

    Font weight(FontWeight w) const {
        Font f = *this;
        f.weightOverride = w;
        return f;
    }
    // Digits of equal width, so that a ticking countdown does not change its width.
    Font monospacedDigit() const {
        Font f = *this;
        f.monospacedDigits = true;
        return f;
    }

    double pointSize() const { return widgets::pointSize(style); }
    FontWeight resolvedWeight() const { return weightOverride.value_or(defaultWeight(style)); }

    friend bool operator==(const Font&, const Font&) = default;

private:
    static Font of(TextStyle s) {
        Font f;
        f.style = s;
        return f;
    }
};

}  // namespace platform::widgets
