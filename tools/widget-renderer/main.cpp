// widget-renderer: plays the widget host for HalvaneActivities. It reads a timer snapshot (the
// content state the client pushes), builds the activity's views from the widget bundle, and draws
// one presentation at a given instant into a PNG.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "HalvaneActivities/HalvaneActivitiesBundle.hpp"
#include "HalvaneActivities/HalvaneTimerActivityAttributes.hpp"
#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/ISO8601Date.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "Platform/Widgets/WidgetRenderer.hpp"
#include "tools/CommandLine.hpp"
#include "tools/PathProblem.hpp"

namespace {

using namespace platform::widgets;
using halvane::activities::HalvaneActivitiesBundle;
using halvane::activities::HalvaneTimerActivityAttributes;
using halvane::activities::TimerActivitySnapshot;
using platform::Date;

// A snapshot is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t maximumSnapshotSize = 1 << 20;

using halvane::tools::UsageError;

// Reads a snapshot from a path, or from standard input when the path is "-"; every failure becomes
// a runtime_error, which main turns into exit status 1.
std::string readSnapshotText(const std::string& source) {
    if (source != "-") {
        try {
            return platform::FileIO::readRegularFile(source, maximumSnapshotSize);
        } catch (const platform::PlatformError& error) {
            // The size cap shows up as the fileReadTooLarge platform error, so it gets its own
            // short message instead of the general path description.
            if (error.is(platform::ErrorDomain::cocoa, platform::CocoaErrorCode::fileReadTooLarge))
                throw std::runtime_error(fmt::format("cannot read the snapshot {}: larger than 1 MiB", source));
            throw std::runtime_error(
                fmt::format("cannot read the snapshot {}: {}", source,
                            halvane::tools::describePathError(error, source, halvane::tools::PathUse::read)));
        }
    }
    // Standard input may never end (a device, a stream): read one byte past the limit at most.
    std::string text(maximumSnapshotSize + 1, '\0');
    // Asks for limit + 1 bytes; a stream that ends sooner just stops the read early, and gcount
    // reports how many bytes actually arrived.
    std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Shrinks the buffer to the bytes read, so a 300-byte snapshot leaves a 300-byte string with
    // no trailing zeros.
    text.resize(static_cast<std::size_t>(std::cin.gcount()));
    // Only a read that filled all limit + 1 bytes can get here, which proves the input was over
    // the limit.
    if (text.size() > maximumSnapshotSize) throw std::runtime_error("the snapshot is larger than 1 MiB");
    return text;
}

// "now", an ISO 8601 instant, or seconds since 2001-01-01T00:00:00Z (the snapshot's own date form).
// Instants the calendar cannot name (--at 1e308) are refused rather than drawn as "invalid date".
Date parseInstant(const std::string& text) {
    // Tried in order: the word "now", then an ISO 8601 instant, then a plain number of seconds.
    if (text == "now") return Date::now();
    if (auto date = platform::ISO8601Date::parse(text)) return *date;
    std::size_t used = 0;
    try {
        // stod throws on text that is not a number or is out of range; the empty handler below
        // swallows that, so the caller sees the format hint instead.
        const double seconds = std::stod(text, &used);
        // used must cover the whole text, so "12abc" is refused; isfinite refuses the "inf" and
        // "nan" that stod accepts.
        if (used == text.size() && std::isfinite(seconds)) {
            const Date date = Date::fromTimeIntervalSinceReferenceDate(seconds);
            if (!platform::ISO8601Date::isRepresentable(date))
                throw UsageError(fmt::format("--at {}: the instant lies outside the calendar's range", text));
            return date;
        }
    } catch (const UsageError&) {
        // Rethrown first so the general handler below cannot replace the out-of-range message with
        // the format hint.
        throw;
    } catch (const std::exception&) {
    }
    // Reached for text that is not a number, is only partly a number, or is not finite.
    throw UsageError(fmt::format(
        "--at {}: expected \"now\", an ISO 8601 instant such as 2025-06-01T09:30:00Z, or seconds since 2001-01-01",
        text));
}

// Draws one presentation with the shared options, writes it as a PNG and prints a summary line;
// main's handler catches any error and exits with status 1.
void renderOne(const platform::widgets::ActivityContent& views, Presentation presentation, const RenderOptions& base,
               const std::filesystem::path& output) {
    // Copied so the caller's options stay unchanged while it draws several presentations in turn.
    RenderOptions options = base;
    options.presentation = presentation;
    const RenderedImage image = render(views, options);
    try {
        // Write failures reported as PlatformError get a path-specific description; other
        // exceptions pass up unchanged.
        image.writePNG(output);
    } catch (const platform::PlatformError& error) {
        throw std::runtime_error(
            fmt::format("cannot write {}: {}", output.string(),
                        halvane::tools::describePathError(error, output, halvane::tools::PathUse::write)));
    }
    std::cout << fmt::format("{}: {} {}x{} px at {}\n", output.string(), rawValue(presentation), image.width(),
                             image.height(), platform::ISO8601Date::format(options.at));
    // Printed only when the rendered image carries a widget URL.
    if (image.widgetURL) std::cout << "widget URL: " << *image.widgetURL << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with status 1 if the standard streams cannot be opened.
    if (!platform::ProcessStart::openClosedStandardStreams()) return 1;
    CLI::App app{"Renders the HalvaneActivities timer Live Activity from a snapshot into a PNG."};
    std::string snapshotPath;
    std::string presentationName = "lock-screen";
    std::string at = "now";
    double scale = 2;
    std::string output;
    bool noBackdrop = false;

    std::string presentations = "all";
    // Builds "all, " followed by every raw presentation name; the help text and both error
    // messages reuse it.
    for (Presentation p : allPresentations) presentations += ", " + std::string(rawValue(p));
    app.add_option("snapshot", snapshotPath,
                   "Snapshot JSON file (the activity's content state), or - for standard input")
        ->required();
    // Checked by the parser, which reports a value it refuses before an argument that is missing:
    // checked later, a wrong name would hide behind "--output is required".
    app.add_option("-p,--presentation", presentationName, "One of: " + presentations)
        ->capture_default_str()
        ->check(CLI::Validator(
            [presentations](std::string& name) {
                // An empty string accepts the value; any other text is the error message the
                // parser prints.
                if (name == "all" || presentationFromRawValue(name)) return std::string();
                return fmt::format("{}: expected one of {}", name, presentations);
            },
            ""));
    app.add_option("-a,--at", at, "Instant to draw at: now, an ISO 8601 instant, or seconds since 2001-01-01T00:00:00Z")
        ->capture_default_str();
    app.add_option("-s,--scale", scale, "Pixels per point, above 0 and at most 8")->capture_default_str();
    app.add_option("-o,--output", output, "PNG file to write (for 'all': an existing folder)")->required();
    app.add_flag("--no-backdrop", noBackdrop, "Lock screen: draw only the banner, without the stand-in wallpaper");
    app.footer(halvane::tools::exitStatusFooter({
        {0, "the PNG (or, for 'all', every PNG) was written"},
        {1, "the snapshot cannot be read or is rejected, or a PNG cannot be written"},
        {halvane::tools::usageStatus,
         "the command line is wrong (an unknown option, no snapshot or --output, a presentation,\n"
         "instant or scale it does not take, 'all' without an existing folder)"},
    }));
    // A status comes back when the run should stop here, for help or a refused command line.
    if (const auto status = halvane::tools::parseCommandLine(app, argc, argv)) return *status;

    try {
        std::vector<Presentation> chosen;
        // The folder check runs before any rendering, so a wrong --output fails before the
        // snapshot is read.
        if (presentationName == "all") {
            chosen.assign(std::begin(allPresentations), std::end(allPresentations));
            if (!std::filesystem::is_directory(output)) {
                throw UsageError(fmt::format("--output {}: 'all' needs an existing folder", output));
            }
        } else if (auto p = presentationFromRawValue(presentationName)) {
            chosen.push_back(*p);
        } else {
            throw UsageError(fmt::format("--presentation {}: expected one of {}", presentationName, presentations));
        }
        // Written as a negation so NaN is refused too: NaN > 0 is false, so the condition becomes
        // true.
        if (!(scale > 0 && scale <= 8))
            throw UsageError(fmt::format("--scale {}: expected above 0 and at most 8", scale));
        RenderOptions options;
        // The instant is parsed before the snapshot is read, so a bad --at gives the usage status
        // without touching standard input.
        options.at = parseInstant(at);
        options.scale = scale;
        options.backdrop = !noBackdrop;

        const std::string text = readSnapshotText(snapshotPath);
        TimerActivitySnapshot snapshot;
        try {
            // Decoding errors become runtime errors and exit with status 1, not the usage status.
            snapshot = TimerActivitySnapshot::decode(text);
        } catch (const platform::Error& error) {
            throw std::runtime_error(fmt::format("the snapshot {} was rejected: {}", snapshotPath, error.what()));
        }

        const auto widget = HalvaneActivitiesBundle{}.body();
        // The activity's views are built once from the timer ID attribute and the snapshot's
        // content state, then every chosen presentation reuses them.
        const auto views = widget.body().views({HalvaneTimerActivityAttributes{snapshot.timerID}, snapshot});
        for (Presentation p : chosen) {
            // With several presentations each file goes to output/<name>.png, so "shots" and
            // lock-screen give shots/lock-screen.png; a single presentation writes to output
            // exactly as given.
            const std::filesystem::path file = chosen.size() > 1
                                                   ? std::filesystem::path(output) / (std::string(rawValue(p)) + ".png")
                                                   : std::filesystem::path(output);
            // The first failure ends the loop, and any PNGs already written stay on disk.
            renderOne(views, p, options, file);
        }
        return 0;
    } catch (const UsageError& error) {
        // Usage errors found after parsing, such as the scale, instant or folder, share the
        // parser's usage status.
        std::cerr << "widget-renderer: " << error.what() << "\n";
        return halvane::tools::usageStatus;
    } catch (const std::exception& error) {
        // Any other failure, whether reading, decoding, rendering or writing, exits with status 1.
        std::cerr << "widget-renderer: " << error.what() << "\n";
        return 1;
    }
}
