/*
 * Renders the timer activity widget through the platform renderer and checks the resulting images,
 * for four sample snapshots across the presentations. `make` builds each snapshot and `examples`
 * lists them. `draw` turns a snapshot into the bundle's views and renders them at `renderNow` with
 * scale 2. `near`, `share` and `brightShare` then measure pixel colours in the image or in an
 * element's frame. The tests check pixel sizes, the widget URL, visible content, the icon and
 * progress-bar colour, the bar's fill, and that the countdown text follows the render instant
 * alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "HalvaneActivities/HalvaneActivitiesBundle.hpp"
#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/WidgetRenderer.hpp"

using namespace halvane::activities;
using namespace platform::widgets;
using platform::Date;
using Kind = TimerActivitySnapshot::Kind;
using State = TimerActivitySnapshot::State;

namespace {

// Every deadline in `examples` and every render in `draw` is relative to this instant, so the
// countdowns and bar fractions in the images are fixed values.
const Date renderNow = Date::fromTimeIntervalSinceReferenceDate(770461200);  // 2025-06-01T09:00:00Z

// `name` only labels failures through SCOPED_TRACE.
struct Example {
    const char* name;
    TimerActivitySnapshot snapshot;
};

// Each call gives the snapshot a fresh `platform::UUID`, which `draw` passes on as the activity
// attributes.
TimerActivitySnapshot make(Kind kind, State state, double remaining, double duration, std::optional<Date> deadline,
                           const char* title, const char* status) {
    TimerActivitySnapshot s;
    s.timerID = platform::UUID();
    s.kind = kind;
    s.state = state;
    s.title = title;
    s.status = status;
    s.remaining = remaining;
    s.duration = duration;
    s.deadline = deadline;
    return s;
}

// The order matters: `expectedShares` in the progress test is indexed by position. The two running
// examples have a deadline exactly `remaining` seconds after `renderNow`; the paused and finished
// ones have none.
const Example examples[] = {
    {"focus-running",
     make(Kind::focus, State::running, 600, 1500, renderNow.addingTimeInterval(600), "Deep work", "Focus")},
    {"break-running",
     make(Kind::shortBreak, State::running, 200, 300, renderNow.addingTimeInterval(200), "Short break", "Stretch")},
    {"custom-paused", make(Kind::custom, State::paused, 3725, 5400, std::nullopt, "Reading", "Paused")},
    {"break-finished", make(Kind::longBreak, State::finished, 0, 900, std::nullopt, "Long break", "Done")},
};

// Maps a 0–1 colour component to 0–255 with rounding, e.g. 0.5 gives lround(127.5) = 128.
int channel(double v) {
    return static_cast<int>(std::lround(v * 255));
}

// A pixel matches only if it is mostly opaque (alpha above 200) and each of red, green and blue is
// within `tolerance` of the colour's 8-bit value.
bool near(const Pixel& p, const Color& c, int tolerance) {
    return p.alpha > 200 && std::abs(p.red - channel(c.red)) <= tolerance &&
           std::abs(p.green - channel(c.green)) <= tolerance && std::abs(p.blue - channel(c.blue)) <= tolerance;
}

// Counts only the part of the frame that lies inside the image, so a frame partly off the edge is
// clipped; if nothing is left, the share is 0 rather than a division by zero.
double share(const RenderedImage& image, const PixelRect& f, const Color& color) {
    int hits = 0, total = 0;
    for (int y = std::max(0, f.y); y < std::min(image.height(), f.y + f.height); ++y) {
        for (int x = std::max(0, f.x); x < std::min(image.width(), f.x + f.width); ++x) {
            ++total;
            hits += near(image.pixel(x, y), color, 40) ? 1 : 0;
        }
    }
    return total ? static_cast<double>(hits) / total : 0;
}

// Share of the whole image that is opaque and has some channel above 150, used as a sign that
// something visible was drawn.
double brightShare(const RenderedImage& image) {
    int bright = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const Pixel p = image.pixel(x, y);
            if (p.alpha > 200 && std::max({p.red, p.green, p.blue}) > 150) ++bright;
        }
    }
    return static_cast<double>(bright) / (image.width() * image.height());
}

// A new bundle is built for each call, and the views are resolved for the snapshot's own
// `timerID`, then rendered at `renderNow` with scale 2.
RenderedImage draw(const TimerActivitySnapshot& s, Presentation p) {
    const auto widget = HalvaneActivitiesBundle{}.body();
    const ActivityContent views = widget.body().views({HalvaneTimerActivityAttributes{s.timerID}, s});
    RenderOptions options;
    options.presentation = p;
    options.at = renderNow;
    options.scale = 2;
    return render(views, options);
}

}  // namespace

TEST(TimerRendering, EveryPresentationHasItsSizeTheURLAndVisibleContent) {
    for (const Example& example : examples) {
        for (Presentation p : allPresentations) {
            SCOPED_TRACE(std::string(example.name) + " " + std::string(rawValue(p)));
            const RenderedImage image = draw(example.snapshot, p);
            // The bounds appear to be point lengths doubled for scale 2. Lock screen and expanded
            // allow a range of heights, while the compact forms and minimal must have exact sizes.
            switch (p) {
                case Presentation::lockScreen:
                    EXPECT_EQ(image.width(), 768);
                    EXPECT_GE(image.height(), 2 * (24 + 50));
                    EXPECT_LE(image.height(), 2 * (24 + 160));
                    break;
                case Presentation::expanded:
                    EXPECT_EQ(image.width(), 742);
                    EXPECT_GE(image.height(), 2 * 60);
                    EXPECT_LE(image.height(), 2 * 160);
                    break;
                case Presentation::compact:
                    EXPECT_EQ(image.width(), 496);
                    EXPECT_EQ(image.height(), 74);
                    break;
                case Presentation::compactLeading:
                    EXPECT_EQ(image.width(), 104);
                    EXPECT_EQ(image.height(), 74);
                    break;
                case Presentation::compactTrailing:
                    EXPECT_EQ(image.width(), 140);
                    EXPECT_EQ(image.height(), 74);
                    break;
                case Presentation::minimal:
                    EXPECT_EQ(image.width(), 74);
                    EXPECT_EQ(image.height(), 74);
                    break;
            }
            EXPECT_EQ(image.widgetURL, "halvane://timers");
            // At least 1% of the pixels must be bright, so an all-dark or transparent render fails
            // for every example and presentation.
            EXPECT_GT(brightShare(image), 0.01);
        }
    }
}

TEST(TimerRendering, IconIsDrawnInTheBreakColour) {
    for (const Example& example : examples) {
        const Color color = breakColor(example.snapshot);
        // `compactTrailing` is left out of this list; only these presentations are expected to
        // draw the icon.
        for (Presentation p : {Presentation::lockScreen, Presentation::expanded, Presentation::compactLeading,
                               Presentation::minimal, Presentation::compact}) {
            SCOPED_TRACE(std::string(example.name) + " " + std::string(rawValue(p)));
            const RenderedImage image = draw(example.snapshot, p);
            int icons = 0;
            for (const RenderedElement& e : image.elements) {
                if (e.kind != RenderedElement::Kind::image) continue;
                ++icons;
                EXPECT_EQ(e.color, color);
                // Besides the element's declared colour, at least 10% of its frame must actually
                // be painted in that colour (tolerance 40), which catches an icon tinted in
                // metadata but drawn otherwise.
                EXPECT_GT(share(image, e.frame, color), 0.10) << e.systemName;
            }
            // Exactly one image element per presentation, so a second or missing icon fails.
            EXPECT_EQ(icons, 1);
        }
    }
}

TEST(TimerRendering, ProgressBarFillsItsShareInTheBreakColour) {
    // The fraction is remaining over duration for each example in order: 600/1500 = 0.4, 200/300,
    // 3725/5400, and 0 for the finished break.
    const double expectedShares[] = {0.4, 200.0 / 300.0, 3725.0 / 5400.0, 0.0};
    for (std::size_t i = 0; i < std::size(examples); ++i) {
        const Example& example = examples[i];
        const Color color = breakColor(example.snapshot);
        for (Presentation p : {Presentation::lockScreen, Presentation::expanded}) {
            SCOPED_TRACE(std::string(example.name) + " " + std::string(rawValue(p)));
            const RenderedImage image = draw(example.snapshot, p);
            int bars = 0;
            for (const RenderedElement& e : image.elements) {
                if (e.kind != RenderedElement::Kind::progress) continue;
                ++bars;
                EXPECT_NEAR(e.fraction, expectedShares[i], 1e-9);
                EXPECT_EQ(e.color, color);
                // Samples the bar's middle row.
                const int y = e.frame.y + e.frame.height / 2;
                // Below 5% the filled part is too thin to hit reliably. For fraction 0.4 and a
                // 600-pixel-wide frame, `filledX` is x + 120, the middle of the filled part.
                if (e.fraction > 0.05) {
                    const int filledX = e.frame.x + static_cast<int>(e.frame.width * e.fraction / 2);
                    EXPECT_TRUE(near(image.pixel(filledX, y), color, 12));
                }
                // Above 95% there is no empty part to sample. With the same numbers, `emptyX` is x
                // + 600 × 1.4 / 2 = x + 420, the middle of the unfilled part. The looser tolerance
                // of 60 makes it a stronger claim that this pixel is not the tint.
                if (e.fraction < 0.95) {
                    const int emptyX = e.frame.x + static_cast<int>(e.frame.width * (1 + e.fraction) / 2);
                    EXPECT_FALSE(near(image.pixel(emptyX, y), color, 60));
                }
            }
            EXPECT_EQ(bars, 1);
        }
    }
}

// The views are built once from the first example, and only the render instant changes. This shows
// the countdown comes from the deadline at render time, not from `remaining` in the snapshot.
TEST(TimerRendering, CountdownAdvancesWithTheInstantWithoutANewSnapshot) {
    const TimerActivitySnapshot& running = examples[0].snapshot;
    const auto widget = HalvaneActivitiesBundle{}.body();
    const ActivityContent views = widget.body().views({HalvaneTimerActivityAttributes{running.timerID}, running});
    RenderOptions options;
    options.presentation = Presentation::compactTrailing;
    const auto countdownAt = [&](double offset) {
        options.at = renderNow.addingTimeInterval(offset);
        const RenderedImage image = render(views, options);
        for (const auto& e : image.elements) {
            if (e.kind == RenderedElement::Kind::text) return e.text;
        }
        return std::string("<none>");
    };
    // The deadline is 600 s after `renderNow`: 600 s left shows 10:00, 125 s later 475 s shows
    // 7:55, and 300 s past the deadline clamps to 0:00.
    EXPECT_EQ(countdownAt(0), "10:00");
    EXPECT_EQ(countdownAt(125), "7:55");
    EXPECT_EQ(countdownAt(900), "0:00");
}
