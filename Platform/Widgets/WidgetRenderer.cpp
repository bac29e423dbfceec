/*
 * Renders a Live Activity into pixels for one presentation at one instant. `render` validates the
 * options, then runs a Renderer under a process-wide lock. `run` measures on a scratch surface,
 * and `buildScene` resolves each view the presentation shows, keeping the resolved trees alive in
 * `resolved_`. It then lays out boxes, a shape and a fill in points. `drawScene` paints that scene
 * onto a surface sized in pixels, placing and drawing each region's leaves. Finally the pixels,
 * the first widget URL found and a pixel-space list of drawn elements are copied into a
 * RenderedImage.
 */
#include "Platform/Widgets/WidgetRenderer.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Widgets/Layout.hpp"
#include "Platform/Widgets/ResolvedView.hpp"
#include "Platform/Widgets/SymbolArtwork.hpp"

namespace platform::widgets {

namespace {

using layout::Placed;
using layout::Proposal;
using layout::Rect;
using layout::Size;

constexpr double pi = 3.14159265358979323846;
// Upper bound on pixels per point, enforced in the Renderer constructor.
constexpr double maximumScale = 8;

// Geometry in points (see WidgetRenderer.hpp).
constexpr double lockCardWidth = 360;
constexpr double lockCardRadius = 24;
constexpr double lockMaxHeight = 160;
constexpr double lockBackdropMargin = 12;

constexpr double expandedWidth = 371;
constexpr double expandedRadius = 32;
constexpr double expandedInsetVertical = 16;
constexpr double expandedInsetHorizontal = 20;
constexpr double expandedGap = 8;
constexpr double expandedMaxHeight = 160;

constexpr double islandHeight = 37;
// Compact widths add up to the compact island's width: 52 + 126 + 70 = 248.
constexpr double compactLeadingWidth = 52;
constexpr double compactCameraWidth = 126;
constexpr double compactTrailingWidth = 70;
// A leading content box is 52 - 12 - 2 = 38 wide, a trailing one 70 - 12 - 2 = 56, and both are 37
// - 2 * 4 = 29 tall.
constexpr double compactOuterInset = 12;
constexpr double compactInnerInset = 2;
constexpr double compactVerticalInset = 4;
// The minimal content box is 37 - 2 * 6 = 25 points square.
constexpr double minimalInset = 6;

// Lock-screen card fill used when the content sets no activityBackgroundTint.
Color defaultLockBackground() {
    return Color::fromRGB8(28, 28, 30, 0.8);
}

// One deleter serves both pointer types; overload resolution picks the destroy call matching the
// pointer.
struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;

// Releases the reference that pango_font_map_create_context hands to the ContextPtr.
struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
using ContextPtr = std::unique_ptr<PangoContext, GObjectDeleter>;

void setColor(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.opacity);
}

// Traces clockwise from the top-right corner, each arc turning a quarter circle; a zero radius
// collapses its arc to a point, leaving a square corner. cairo_new_sub_path keeps the path from
// joining any earlier current point.
void roundedRectPath(cairo_t* cr, Rect r, double topLeft, double topRight, double bottomRight, double bottomLeft) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + r.width - topRight, r.y + topRight, topRight, -pi / 2, 0);
    cairo_arc(cr, r.x + r.width - bottomRight, r.y + r.height - bottomRight, bottomRight, 0, pi / 2);
    cairo_arc(cr, r.x + bottomLeft, r.y + r.height - bottomLeft, bottomLeft, pi / 2, pi);
    cairo_arc(cr, r.x + topLeft, r.y + topLeft, topLeft, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// A shape of the presentation: its outline, drawn as a path into `cr`.
using ShapePath = std::function<void(cairo_t*)>;

// Capping the radius at half the shorter side keeps opposite arcs from overlapping: a 248 x 37
// rect with radius 18.5 becomes a capsule, and a 371 x 40 rect asked for 32 gets 20.
ShapePath roundedRect(Rect r, double radius) {
    radius = std::min({radius, r.width / 2, r.height / 2});
    return [=](cairo_t* cr) { roundedRectPath(cr, r, radius, radius, radius, radius); };
}

// Rounds one end into a half-disc and leaves the other square: for 52 x 37 the radius is 18.5 on
// the left when `left` is true, on the right otherwise.
ShapePath sideRounded(Rect r, bool left) {
    const double radius = std::min(r.width, r.height) / 2;
    return [=](cairo_t* cr) {
        if (left) {
            roundedRectPath(cr, r, radius, 0, 0, radius);
        } else {
            roundedRectPath(cr, r, 0, radius, radius, 0);
        }
    };
}

// One view to lay out in a box of the presentation.
struct Region {
    // Points into a tree owned by the Renderer's `resolved_`, so a Region must not outlive its
    // Renderer.
    const ResolvedView* view;
    Rect box;
    // Only the horizontal position follows this; drawScene always centres vertically.
    enum class Align { leading, center, trailing } align = Align::center;
};

// Everything a presentation draws, in points.
struct Scene {
    double width = 0;
    double height = 0;
    bool backdrop = false;
    // Called once for each path operation that needs it (fill, clip, stroke), since each cairo
    // operation consumes the current path.
    ShapePath shape;
    Color fill;
    std::optional<Color> keyline;
    std::vector<Region> regions;
};

// One font map for the process, kept for its life: building one reads the font configuration, and
// the font caches it fills serve every later render. Pango font maps are not safe to share between
// threads, so renders take turns on it.
PangoFontMap* sharedFontMap() {
    // A function-local static is initialised once, even across threads, and is never released.
    static PangoFontMap* const fontMap = pango_cairo_font_map_new();
    return fontMap;
}

std::mutex& renderMutex() {
    static std::mutex mutex;
    return mutex;
}

class Renderer {
public:
    // Keeps references to both arguments, so they must outlive the Renderer. The check rejects
    // NaN, infinity, zero, negatives and anything above 8.
    Renderer(const ActivityContent& activity, const RenderOptions& options) : activity_(activity), options_(options) {
        if (!std::isfinite(options.scale) || !(options.scale > 0) || options.scale > maximumScale) {
            throw Error("The scale must be greater than 0 and at most 8 pixels per point.");
        }
    }

    RenderedImage run() {
        // Measure on a scratch surface with the final transform: with hinting off, text metrics
        // are the same on any surface at that scale.
        SurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        // The scratch context gets the final scale so that layouts measured through it match those
        // drawn later.
        CairoPtr scratchCr(cairo_create(scratch.get()));
        cairo_scale(scratchCr.get(), options_.scale, options_.scale);
        ContextPtr context = makeContext(scratchCr.get());
        layout::Engine engine(context.get());

        const Scene scene = buildScene(engine);
        // The small epsilon keeps rounding error from adding a pixel: 360 * 2 may come out as
        // 720.0000000001, and a plain ceil would give 721.
        const int widthPx = static_cast<int>(std::ceil(scene.width * options_.scale - 1e-9));
        const int heightPx = static_cast<int>(std::ceil(scene.height * options_.scale - 1e-9));
        SurfacePtr surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, widthPx), std::max(1, heightPx)));
        // Cairo reports allocation failure through the surface status rather than a null pointer.
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
            throw Error("Could not allocate an image of " + std::to_string(widthPx) + "x" + std::to_string(heightPx) +
                        " pixels.");
        }
        CairoPtr cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), options_.scale, options_.scale);
        // Rebinds the context to the drawing surface so layouts created while drawing use its
        // transform and font options.
        pango_cairo_update_context(cr.get(), context.get());

        std::vector<Placed> placed;
        drawScene(cr.get(), engine, scene, placed);
        // Flush before reading the surface memory directly so all drawing has landed.
        cairo_surface_flush(surface.get());

        const int w = cairo_image_surface_get_width(surface.get());
        const int h = cairo_image_surface_get_height(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        // Copied row by row because the stride may exceed width * 4; each pixel is cairo's
        // native-endian premultiplied ARGB32.
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) {
            std::memcpy(&pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w)],
                        data + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(w) * 4);
        }
        RenderedImage image(w, h, options_.scale, std::move(pixels));
        image.widgetURL = widgetURL_;
        // Elements keep drawing order: regions in scene order, then each region's leaves in
        // placement order.
        for (const Placed& p : placed) image.elements.push_back(element(p));
        return image;
    }

private:
    static ContextPtr makeContext(cairo_t* cr) {
        ContextPtr context(pango_font_map_create_context(sharedFontMap()));
        // A resolution of 72 makes font points equal user units, so sizes stay in points before
        // the scale.
        pango_cairo_context_set_resolution(context.get(), 72);
        cairo_font_options_t* fontOptions = cairo_font_options_create();
        cairo_font_options_set_antialias(fontOptions, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(fontOptions, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(fontOptions, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(context.get(), fontOptions);
        cairo_font_options_destroy(fontOptions);
        pango_cairo_update_context(cr, context.get());
        return context;
    }

    // Each ResolvedContent sits behind its own unique_ptr, so the returned root pointer stays
    // valid as `resolved_` grows. The first widget URL seen wins, so later regions cannot replace
    // an earlier one.
    const ResolvedView* keep(const View& view, Date at) {
        resolved_.push_back(std::make_unique<ResolvedContent>(resolve(view, at)));
        const ResolvedContent& content = *resolved_.back();
        if (!widgetURL_ && content.preferences.widgetURL) widgetURL_ = content.preferences.widgetURL;
        return &content.root;
    }

    Scene buildScene(layout::Engine& engine) {
        const DynamicIsland& island = activity_.dynamicIsland;
        Scene scene;
        if (options_.presentation == Presentation::lockScreen) {
            const ResolvedView* root = keep(activity_.content, options_.at);
            const ViewPreferences& prefs = resolved_.back()->preferences;
            // Proposes the card width with no height limit, then caps the height. Content 200 tall
            // with the backdrop gives a 160-point card and a 384 x 184 scene.
            const Size size = engine.sizeThatFits(*root, Proposal{lockCardWidth, std::nullopt});
            const double cardHeight = std::min(size.height, lockMaxHeight);
            const double margin = options_.backdrop ? lockBackdropMargin : 0;
            scene.width = lockCardWidth + 2 * margin;
            scene.height = std::max(cardHeight, 1.0) + 2 * margin;
            scene.backdrop = options_.backdrop;
            // The floor of 1 keeps the card, and so the image, from collapsing to zero height.
            const Rect card{margin, margin, lockCardWidth, std::max(cardHeight, 1.0)};
            scene.shape = roundedRect(card, lockCardRadius);
            scene.fill = prefs.activityBackgroundTint.value_or(defaultLockBackground());
            scene.regions.push_back({root, card, Region::Align::center});
            return scene;
        }

        // The island's own URL comes first; a URL set inside a region is the fallback.
        widgetURL_ = island.widgetURL();
        scene.fill = Color::black();
        scene.keyline = island.keylineTint();
        const Date at = options_.at;
        switch (options_.presentation) {
            case Presentation::expanded: {
                using Position = DynamicIslandExpandedRegionPosition;
                const ResolvedView* leading = keep(island.expandedRegion(Position::leading), at);
                const ResolvedView* trailing = keep(island.expandedRegion(Position::trailing), at);
                const ResolvedView* center = keep(island.expandedRegion(Position::center), at);
                const ResolvedView* bottom = keep(island.expandedRegion(Position::bottom), at);
                const double inner = expandedWidth - 2 * expandedInsetHorizontal;
                // inner = 371 - 40 = 331 points, and each top-row half is (331 - 8) / 2 = 161.5.
                const double half = (inner - expandedGap) / 2;
                const Size l = engine.sizeThatFits(*leading, Proposal{half, std::nullopt});
                const Size t = engine.sizeThatFits(*trailing, Proposal{half, std::nullopt});
                const Size c = engine.sizeThatFits(*center, Proposal{inner, std::nullopt});
                const Size b = engine.sizeThatFits(*bottom, Proposal{inner, std::nullopt});
                const double left = expandedInsetHorizontal;
                double y = expandedInsetVertical;
                const double row = std::max(l.height, t.height);
                // A row or region measuring zero height gets no box, so it adds neither height nor
                // a gap.
                if (row > 0) {
                    scene.regions.push_back({leading, {left, y, half, row}, Region::Align::leading});
                    scene.regions.push_back(
                        {trailing, {left + half + expandedGap, y, half, row}, Region::Align::trailing});
                    y += row + expandedGap;
                }
                if (c.height > 0) {
                    scene.regions.push_back({center, {left, y, inner, c.height}, Region::Align::center});
                    y += c.height + expandedGap;
                }
                if (b.height > 0) {
                    scene.regions.push_back({bottom, {left, y, inner, b.height}, Region::Align::center});
                    y += b.height + expandedGap;
                }
                // Drops the gap after the last row. Rows of 40 and 30 give y = 16 + 48 + 38 - 8 =
                // 94, so the height is 110; with nothing shown y is 8, and 24 is clamped up to 32.
                y -= expandedGap;
                scene.width = expandedWidth;
                scene.height = std::clamp(y + expandedInsetVertical, 2 * expandedInsetVertical, expandedMaxHeight);
                scene.shape = roundedRect({0, 0, scene.width, scene.height}, expandedRadius);
                return scene;
            }
            case Presentation::compact:
            case Presentation::compactLeading:
            case Presentation::compactTrailing: {
                // `compact` shows both sides; each single-sided presentation leaves out the other
                // side and the camera gap.
                const bool showLeading = options_.presentation != Presentation::compactTrailing;
                const bool showTrailing = options_.presentation != Presentation::compactLeading;
                double x = 0;
                if (showLeading) {
                    const Rect box{x + compactOuterInset, compactVerticalInset,
                                   compactLeadingWidth - compactOuterInset - compactInnerInset,
                                   islandHeight - 2 * compactVerticalInset};
                    scene.regions.push_back({keep(island.compactLeading(), at), box, Region::Align::center});
                    x += compactLeadingWidth;
                }
                if (showLeading && showTrailing) x += compactCameraWidth;
                if (showTrailing) {
                    // For `compact` x is 52 + 126 = 178 here, so the trailing box starts at 180
                    // and is 56 wide.
                    const Rect box{x + compactInnerInset, compactVerticalInset,
                                   compactTrailingWidth - compactOuterInset - compactInnerInset,
                                   islandHeight - 2 * compactVerticalInset};
                    scene.regions.push_back({keep(island.compactTrailing(), at), box, Region::Align::center});
                    x += compactTrailingWidth;
                }
                scene.width = x;
                scene.height = islandHeight;
                const Rect whole{0, 0, scene.width, scene.height};
                // Both sides give a capsule of radius 18.5; a single side is rounded only on its
                // outer end, the left for leading.
                if (showLeading && showTrailing) {
                    scene.shape = roundedRect(whole, islandHeight / 2);
                } else {
                    scene.shape = sideRounded(whole, showLeading);
                }
                return scene;
            }
            // Unreachable, since the lock screen returns above; it shares the minimal branch only
            // so the switch names every enumerator.
            case Presentation::lockScreen:  // drawn above; listed so that every presentation is handled
            case Presentation::minimal: {
                scene.width = islandHeight;
                scene.height = islandHeight;
                scene.shape = roundedRect({0, 0, islandHeight, islandHeight}, islandHeight / 2);
                const double side = islandHeight - 2 * minimalInset;
                scene.regions.push_back(
                    {keep(island.minimal(), at), {minimalInset, minimalInset, side, side}, Region::Align::center});
                return scene;
            }
        }
        // Reached only for a Presentation value outside the listed enumerators, which returns a
        // default Scene.
        return scene;
    }

    // Paints the backdrop over the whole surface first, then fills the shape, then draws the
    // regions clipped to the shape, then the keyline on top of everything.
    void drawScene(cairo_t* cr, layout::Engine& engine, const Scene& scene, std::vector<Placed>& placed) {
        if (scene.backdrop) {
            cairo_pattern_t* wallpaper = cairo_pattern_create_linear(0, 0, scene.width, scene.height);
            cairo_pattern_add_color_stop_rgb(wallpaper, 0, 0x22 / 255.0, 0x37 / 255.0, 0x5F / 255.0);
            cairo_pattern_add_color_stop_rgb(wallpaper, 1, 0x5B / 255.0, 0x2E / 255.0, 0x6E / 255.0);
            cairo_set_source(cr, wallpaper);
            cairo_paint(cr);
            cairo_pattern_destroy(wallpaper);
        }
        scene.shape(cr);
        setColor(cr, scene.fill);
        cairo_fill(cr);

        cairo_save(cr);
        scene.shape(cr);
        cairo_clip(cr);
        for (const Region& region : scene.regions) {
            // Measures again with the box's width and height proposed, then clamps to the box. A
            // 100-wide result in a 161.5-wide box sits at box.x when leading, box.x + 61.5 when
            // trailing, and box.x + 30.75 when centred.
            const Size size = engine.sizeThatFits(*region.view, Proposal{region.box.width, region.box.height});
            const double w = std::min(size.width, region.box.width);
            const double h = std::min(size.height, region.box.height);
            double x = region.box.x + (region.box.width - w) / 2;
            if (region.align == Region::Align::leading) x = region.box.x;
            if (region.align == Region::Align::trailing) x = region.box.x + region.box.width - w;
            const double y = region.box.y + (region.box.height - h) / 2;
            // Remembers where this region's entries begin so only its newly placed leaves are
            // drawn here.
            const std::size_t first = placed.size();
            engine.place(*region.view, {x, y, w, h}, placed);
            for (std::size_t i = first; i < placed.size(); ++i) drawLeaf(cr, engine, placed[i]);
        }
        cairo_restore(cr);

        // Drawn after the regions so the outline sits above any content reaching the edge.
        if (scene.keyline) {
            cairo_save(cr);
            scene.shape(cr);
            cairo_clip(cr);
            scene.shape(cr);
            cairo_set_line_width(cr, 2);  // half of it falls inside the clip: a 1-point outline
            // A keyline only hints at the activity's colour around the black island.
            setColor(cr, scene.keyline->opacityMultiplied(0.7));
            cairo_stroke(cr);
            cairo_restore(cr);
        }
    }

    // Only text, image and progress leaves paint anything; every other kind reaches the default
    // and draws nothing.
    static void drawLeaf(cairo_t* cr, layout::Engine& engine, const Placed& p) {
        const ResolvedView& v = *p.view;
        switch (v.kind) {
            case ResolvedView::Kind::text: {
                if (v.text.empty()) return;
                // The layout wraps to the frame width; this function owns the returned reference
                // and releases it after drawing.
                PangoLayout* text = engine.textLayout(v, p.frame.width);
                cairo_move_to(cr, p.frame.x, p.frame.y);
                setColor(cr, v.foreground);
                pango_cairo_show_layout(cr, text);
                g_object_unref(text);
                return;
            }
            case ResolvedView::Kind::image:
                symbols::drawSymbol(cr, v.systemName, p.frame.x, p.frame.y, p.frame.width, v.foreground);
                return;
            case ResolvedView::Kind::progress: {
                // The bar is the layout's fixed thickness, centred vertically in the placed frame.
                const Rect bar{p.frame.x, p.frame.y + (p.frame.height - layout::progressBarThickness) / 2,
                               p.frame.width, layout::progressBarThickness};
                // The negated test also catches a NaN width.
                if (!(bar.width > 0)) return;
                cairo_save(cr);
                roundedRectPath(cr, bar, 2, 2, 2, 2);
                // Keeps the path after clipping, so the same outline both limits and fills the
                // track.
                cairo_clip_preserve(cr);
                setColor(cr, Color::systemFill());
                cairo_fill(cr);
                const double filled = bar.width * v.fraction;
                if (filled > 0) {
                    // The filled part keeps round ends of its own.
                    roundedRectPath(cr, {bar.x, bar.y, std::max(filled, bar.height), bar.height}, 2, 2, 2, 2);
                    setColor(cr, v.tint);
                    cairo_fill(cr);
                }
                cairo_restore(cr);
                return;
            }
            default:
                return;
        }
    }

    RenderedElement element(const Placed& p) const {
        RenderedElement e;
        const ResolvedView& v = *p.view;
        // Every kind other than text and image is reported as progress.
        switch (v.kind) {
            case ResolvedView::Kind::text:
                e.kind = RenderedElement::Kind::text;
                e.text = v.text;
                e.color = v.foreground;
                break;
            case ResolvedView::Kind::image:
                e.kind = RenderedElement::Kind::image;
                e.systemName = v.systemName;
                e.color = v.foreground;
                break;
            default:
                e.kind = RenderedElement::Kind::progress;
                e.fraction = v.fraction;
                e.color = v.tint;
                break;
        }
        Rect r = p.frame;
        // Reports the progress bar as drawn rather than its whole placed frame.
        if (v.kind == ResolvedView::Kind::progress) {
            r.y += (r.height - layout::progressBarThickness) / 2;
            r.height = layout::progressBarThickness;
        }
        const double s = options_.scale;
        // Floors the start and ceils the end, so the pixel rect covers every partly covered pixel:
        // x 10.3, width 5 at scale 2 spans 20.6 to 30.6, giving x 20 and width 11.
        const int x0 = static_cast<int>(std::floor(r.x * s));
        const int y0 = static_cast<int>(std::floor(r.y * s));
        const int x1 = static_cast<int>(std::ceil((r.x + r.width) * s));
        const int y1 = static_cast<int>(std::ceil((r.y + r.height) * s));
        e.frame = PixelRect{x0, y0, x1 - x0, y1 - y0};
        return e;
    }

    const ActivityContent& activity_;
    const RenderOptions& options_;
    // Owns every resolved tree that a Region or Placed entry points into, for the life of the
    // render.
    std::vector<std::unique_ptr<ResolvedContent>> resolved_;
    // Holds the first URL found: the island's own, or else the first set inside a kept view.
    std::optional<std::string> widgetURL_;
};

}  // namespace

std::string_view rawValue(Presentation presentation) {
    switch (presentation) {
        case Presentation::lockScreen:
            return "lock-screen";
        case Presentation::expanded:
            return "expanded";
        case Presentation::compactLeading:
            return "compact-leading";
        case Presentation::compactTrailing:
            return "compact-trailing";
        case Presentation::minimal:
            return "minimal";
        case Presentation::compact:
            return "compact";
    }
    // Reached only for a value outside the enumerators.
    return "lock-screen";
}

// Exact, case-sensitive match against every presentation's raw value; any other name gives
// nullopt.
std::optional<Presentation> presentationFromRawValue(std::string_view name) {
    for (Presentation p : allPresentations) {
        if (rawValue(p) == name) return p;
    }
    return std::nullopt;
}

RenderedImage render(const ActivityContent& activity, const RenderOptions& options) {
    // Built before taking the lock, so an invalid scale throws without waiting for another render.
    Renderer renderer(activity, options);
    // Held for the whole run, because the font map and its caches are shared between renders.
    const std::lock_guard lock(renderMutex());
    return renderer.run();
}

}  // namespace platform::widgets

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its pattern caches until the process ends and frees none of them, which the leak
// checker of sanitizer builds reports at exit. They are the library's, not ours.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
// Hides the list of suppressed leaks from the exit report.
extern "C" __attribute__((weak)) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
