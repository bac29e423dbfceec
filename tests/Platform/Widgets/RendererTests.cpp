/*
 * Renders ActivityContent through the widget renderer and checks the geometry and pixels of the
 * result. Covered are sizes per Presentation and scale, the accepted scale range, the layout of
 * stacks, spacers, line limits and flexible frames, and how system symbols are drawn. Further
 * tests check the lock-screen card's transparency, the island keyline and which widgetURL wins.
 * Helpers wrap content into an activity, render it with chosen options, find a drawn element by
 * its text or symbol name, and measure how much of a frame shows a colour. This lets tests assert
 * on pixel regions instead of exact bitmaps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Widgets/Elements.hpp"
#include "Platform/Widgets/WidgetRenderer.hpp"

using namespace platform::widgets;

namespace {

using Position = DynamicIslandExpandedRegionPosition;

// Puts island into the leading expanded region and into the three other DynamicIsland arguments,
// so the same view appears whichever island presentation is drawn.
ActivityContent activity(View content, View island = View()) {
    return ActivityContent{content, DynamicIsland({{Position::leading, island}}, island, island, island)};
}

RenderedImage draw(const ActivityContent& a, Presentation p, double scale = 2, bool backdrop = false) {
    RenderOptions options;
    options.presentation = p;
    options.scale = scale;
    options.backdrop = backdrop;
    return render(a, options);
}

// Returns the first element whose text or symbol name matches. If none does, it records a failure
// and returns a static empty element, so the test can carry on with a valid reference.
const RenderedElement& element(const RenderedImage& image, const std::string& textOrSymbol) {
    for (const auto& e : image.elements) {
        if (e.text == textOrSymbol || e.systemName == textOrSymbol) return e;
    }
    ADD_FAILURE() << "nothing drawn for " << textOrSymbol;
    static const RenderedElement none;
    return none;
}

// Requires alpha above 200 so translucent pixels never match, then compares each channel with the
// colour scaled to 0...255, within tolerance.
bool near(const Pixel& p, const Color& c, int tolerance) {
    return p.alpha > 200 && std::abs(p.red - static_cast<int>(std::lround(c.red * 255))) <= tolerance &&
           std::abs(p.green - static_cast<int>(std::lround(c.green * 255))) <= tolerance &&
           std::abs(p.blue - static_cast<int>(std::lround(c.blue * 255))) <= tolerance;
}

// Share of the pixels of `frame` that show `color`.
double share(const RenderedImage& image, const PixelRect& frame, const Color& color, int tolerance = 40) {
    // The frame is clipped to the image first; an empty overlap returns 0 instead of dividing by
    // zero.
    int hits = 0, total = 0;
    for (int y = std::max(0, frame.y); y < std::min(image.height(), frame.y + frame.height); ++y) {
        for (int x = std::max(0, frame.x); x < std::min(image.width(), frame.x + frame.width); ++x) {
            ++total;
            if (near(image.pixel(x, y), color, tolerance)) ++hits;
        }
    }
    return total ? static_cast<double>(hits) / total : 0;
}

}  // namespace

// At scale 3, these sizes are 248x37, 52x37, 70x37 and 37x37 points. Expanded is 371 points wide,
// and the lock screen 360, or 384 with the backdrop. At scale 1.5, minimal is 37 * 1.5 = 55.5 px.
TEST(Renderer, PresentationSizesFollowTheScale) {
    const ActivityContent a = activity(Text("x").padding(14), Image::systemName("timer"));
    struct Case {
        Presentation presentation;
        int width, height;
    };
    const Case cases[] = {{Presentation::compact, 744, 111},
                          {Presentation::compactLeading, 156, 111},
                          {Presentation::compactTrailing, 210, 111},
                          {Presentation::minimal, 111, 111}};
    for (const Case& c : cases) {
        const RenderedImage image = draw(a, c.presentation, 3);
        EXPECT_EQ(image.width(), c.width) << rawValue(c.presentation);
        EXPECT_EQ(image.height(), c.height) << rawValue(c.presentation);
    }
    EXPECT_EQ(draw(a, Presentation::expanded, 3).width(), 1113);
    EXPECT_EQ(draw(a, Presentation::lockScreen, 3).width(), 1080);
    EXPECT_EQ(draw(a, Presentation::lockScreen, 3, true).width(), 1152);
    EXPECT_EQ(draw(a, Presentation::minimal, 1.5).width(), 56);  // 55.5 rounded up
}

// Zero, negative, above 8, NaN and infinite scales all throw platform::Error; 8 itself is
// accepted.
TEST(Renderer, RejectsScalesOutsideTheRange) {
    const ActivityContent a = activity(Text("x"));
    for (double scale : {0.0, -1.0, 8.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(draw(a, Presentation::minimal, scale), platform::Error) << scale;
    }
    EXPECT_NO_THROW(draw(a, Presentation::minimal, 8));
}

// The lock screen at scale 2 is 720 px wide. With zero spacing, A starts at the left edge and the
// spacer pushes B to end within 2 px of 720.
TEST(Renderer, SpacerPushesTheLastViewToTheTrailingEdge) {
    const ActivityContent a = activity(HStack(VerticalAlignment::center, 0, {Text("A"), Spacer(), Text("B")}));
    const RenderedImage image = draw(a, Presentation::lockScreen, 2);
    EXPECT_LE(element(image, "A").frame.x, 1);
    const PixelRect b = element(image, "B").frame;
    EXPECT_NEAR(b.x + b.width, 720, 2);
}

// A 300-character title with lineLimit(1) must keep a single line's height and stop before the
// clock. The clock must end inside the 14-point trailing padding, which is 28 px at scale 2, with
// one pixel allowed for rounding.
TEST(Renderer, LineLimitTruncatesInsteadOfCrowdingOutTheRest) {
    const std::string longTitle(300, 'W');
    const ActivityContent a = activity(
        HStack(VerticalAlignment::center, 10, {Text(longTitle).lineLimit(1), Spacer(8), Text("9:59")}).padding(14));
    const RenderedImage image = draw(a, Presentation::lockScreen, 2);
    const PixelRect title = element(image, longTitle).frame;
    const PixelRect clock = element(image, "9:59").frame;
    const PixelRect single = element(draw(activity(Text("W").padding(14)), Presentation::lockScreen, 2), "W").frame;
    EXPECT_EQ(title.height, single.height);
    EXPECT_LE(clock.x + clock.width, 720 - 28 + 1);
    EXPECT_LT(title.x + title.width, clock.x);
}

// maxWidth 56 points is 112 px at scale 2, plus one pixel for rounding.
TEST(Renderer, FlexibleFrameCapsTheWidth) {
    FrameSpec spec;
    spec.maxWidth = 56;
    const View capped = Text("A status line far wider than the region").frame(spec);
    const RenderedImage image = draw(activity(Text("x"), capped), Presentation::compactTrailing, 2);
    EXPECT_LE(element(image, "A status line far wider than the region").frame.width, 56 * 2 + 1);
}

// Each known symbol must report itself as an image element and fill more than 15% of its frame
// with its green tint; an unknown name draws no green anywhere.
TEST(Renderer, DrawsEachSymbolInItsColourAndNothingForUnknownOnes) {
    for (const char* name : {"timer", "cup.and.saucer.fill", "pause.circle.fill", "checkmark.circle.fill"}) {
        const View icon = Image::systemName(name).foregroundStyle(Color::systemGreen());
        const RenderedImage image = draw(activity(Text("x"), icon), Presentation::minimal, 4);
        const RenderedElement& e = element(image, name);
        EXPECT_EQ(e.kind, RenderedElement::Kind::image);
        EXPECT_GT(share(image, e.frame, Color::systemGreen()), 0.15) << name;
    }
    const View unknown = Image::systemName("no.such.symbol").foregroundStyle(Color::systemGreen());
    const RenderedImage image = draw(activity(Text("x"), unknown), Presentation::minimal, 4);
    EXPECT_EQ(share(image, PixelRect{0, 0, image.width(), image.height()}, Color::systemGreen()), 0);
}

TEST(Renderer, FilledSymbolsKnockOutTheirMarks) {
    // The centre of a pause sign's bar shows the island behind it, not the symbol's colour.
    const View icon = Image::systemName("pause.circle.fill").foregroundStyle(Color::systemGreen());
    const RenderedImage image = draw(activity(Text("x"), icon), Presentation::minimal, 4);
    const PixelRect f = element(image, "pause.circle.fill").frame;
    const Pixel bar = image.pixel(f.x + static_cast<int>(f.width * 0.39), f.y + f.height / 2);
    EXPECT_TRUE(near(bar, Color::black(), 30));
    const Pixel ring = image.pixel(f.x + static_cast<int>(f.width * 0.2), f.y + f.height / 2);
    EXPECT_TRUE(near(ring, Color::systemGreen(), 30));
}

TEST(Renderer, LockScreenCardSitsOnTheBackdropOrOnNothing) {
    const View content = Text("x").padding(14).activityBackgroundTint(Color::black().opacityMultiplied(0.6));
    const RenderedImage bare = draw(activity(content), Presentation::lockScreen, 2, false);
    EXPECT_EQ(bare.pixel(0, 0).alpha, 0);                                        // outside the rounded corner
    EXPECT_EQ(bare.pixel(bare.width() / 2, bare.height() / 2 + 10).alpha, 153);  // black at 0.6
    const RenderedImage backed = draw(activity(content), Presentation::lockScreen, 2, true);
    EXPECT_EQ(backed.pixel(0, 0).alpha, 255);
}

TEST(Renderer, IslandCarriesKeylineAndURL) {
    const View region = Text("x").widgetURL("inner://");
    ActivityContent a = activity(Text("x"), region);
    const RenderedImage plain = draw(a, Presentation::compact, 2);
    EXPECT_EQ(plain.widgetURL, "inner://");
    EXPECT_TRUE(near(plain.pixel(plain.width() / 2, 0), Color::black(), 10));

    a.dynamicIsland = a.dynamicIsland.keylineTint(Color::systemGreen()).widgetURL("outer://");
    const RenderedImage tinted = draw(a, Presentation::compact, 2);
    EXPECT_EQ(tinted.widgetURL, "outer://");
    const Pixel edge = tinted.pixel(tinted.width() / 2, 0);
    EXPECT_GT(edge.green, 100);
    EXPECT_GT(edge.green, edge.red + 40);
}

// Every presentation maps to its raw name and back; a differently spelled name and the empty
// string yield no value.
TEST(Renderer, PresentationNamesRoundTrip) {
    for (Presentation p : allPresentations) EXPECT_EQ(presentationFromRawValue(rawValue(p)), p);
    EXPECT_FALSE(presentationFromRawValue("Lock-Screen"));
    EXPECT_FALSE(presentationFromRawValue(""));
}
