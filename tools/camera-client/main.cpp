// camera-client: talks to the camera service as its client application would. Starts capture,
// receives frames (acknowledging them, or holding them back), reports frames per second and failure
// codes, writes one frame as a PNG and stops.


#include <cairo.h>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HalvaneCamera/CameraProtocols.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/ExportedObject.hpp"
#include "tools/CommandLine.hpp"
#include "tools/PathProblem.hpp"
#include "tools/UnreachableService.hpp"

namespace {

// Writes a BGRA surface as a PNG through the platform's atomic write, so that a reader never sees half
// a file and a failure says why as the other tools' writes do. Cairo's ARGB32 is BGRA in memory on
// little-endian machines; the frames are opaque.
void writePNG(const xpc::Surface& frame, const std::filesystem::path& path) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(frame.width()));
    if (stride != frame.bytesPerRow())
        throw std::runtime_error(
            fmt::format("the frame's rows are {} bytes apart, not the {} of a PNG's", frame.bytesPerRow(), stride));
    cairo_surface_t* image =
        cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(frame.baseAddress()), CAIRO_FORMAT_ARGB32,
                                            static_cast<int>(frame.width()), static_cast<int>(frame.height()), stride);
    std::string bytes;
    const cairo_status_t encoded = cairo_surface_write_to_png_stream(
        image,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(image);
    if (encoded != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(encoded));
    try {
        platform::FileIO::writeFile(path, bytes);
    } catch (const platform::PlatformError& error) {
        throw std::runtime_error(halvane::tools::describePathError(error, path, halvane::tools::PathUse::write));
    }
}

// The exit status for a failure code the service sent: 10 plus a code it defines. Any other value is
// the peer's fault, and adding 10 to it could wrap to 0 (a failure reported as success) or land on
// another status's meaning, so it ends the run as a plain failure.
int failureStatus(std::int64_t code) {
    const auto failure = halvane::camera::WebcamCameraService::failureFromRawValue(code);
    if (failure && *failure != halvane::camera::WebcamCameraService::Failure::none) return 10 + static_cast<int>(code);
    fmt::print(stderr, "camera-client: the service sent a failure code it does not define: {}\n", code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!platform::ProcessStart::openClosedStandardStreams()) return 1;
    // A signal ends the client where it is, with no handler to flush: each line goes out whole as it
    // is printed, so that a pipe or a file keeps what was said before, as a terminal does.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CLI::App app{"Streams frames from the camera service (com.ostrel.HalvaneCamera)"};
    double seconds = 5;
    std::uint64_t maximumFrames = 0;
    bool withhold = false;
    std::string png;
    std::string bus;
    app.add_option("-s,--seconds", seconds, "How long to capture")->check(CLI::Range(0.1, 86400.0));
    app.add_option("-n,--frames", maximumFrames, "Stop after this many frames (0: no limit)");
    app.add_flag("--withhold", withhold, "Never acknowledge a frame (the service then sends two and waits)");
    // An empty name would otherwise mean no PNG at all, a request silently dropped.
    app.add_option("--png", png, "Write the first frame to this PNG file")
        ->check(CLI::Validator(
            [](const std::string& name) { return name.empty() ? std::string("expected a file name, not nothing") : ""; },
            ""));
    // --address as well, halvane-speech's name for it.
    app.add_option("--bus,--address", bus, "Bus address (default: the session bus)")
        ->check(halvane::tools::busAddressValidator());
    app.footer(halvane::tools::exitStatusFooter({
        {0, "done"},
        {1,
         "the service cannot be reached, or the PNG cannot be written (or no frame came to write), or the service sent "
         "a failure code it does not define"},
        {halvane::tools::usageStatus, "the command line is wrong (an unknown option, a value out of range)"},
        {11, "the camera failed (10 plus its failure code): 1, noCamera"},
        {12, "the camera failed: 2, configuration"},
        {13, "the camera failed: 3, runtimeFailure"},
        {14, "the camera failed: 4, interrupted"},
        // No handler takes them: a signal ends the client outright, and a shell reports it as it
        // reports any program a signal ended.
        {130,
         "Ctrl-C (SIGINT) ended it at once (a shell shows 128 + 2): no summary line, no PNG"},
        {143, "SIGTERM ended it the same way (128 + 15)"},
    }));
    if (const auto status = halvane::tools::parseCommandLine(app, argc, argv)) return *status;
    // What --png names is looked at before the capture: a PNG that cannot be written would fail only
    // once the capture is over.
    if (const std::string problem = png.empty() ? std::string() : halvane::tools::outputProblem(png);
        !problem.empty()) {
        fmt::print(stderr, "camera-client: cannot write {}: {}\n", png, problem);
        return 1;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t frames = 0;
    std::uint64_t framesThisSecond = 0;
    std::vector<std::int64_t> failures;
    std::vector<xpc::ReplyBlock> held;
    bool ended = false;
    bool invalidated = false;
    std::optional<xpc::Surface> first;

    auto connection = xpc::Connection::connectToService(halvane::camera::serviceName, bus);
    connection->setRemoteObjectInterface(halvane::camera::webcamCameraServiceProtocol());
    connection->setExportedInterface(halvane::camera::webcamCameraClientProtocol());
    auto methods = std::make_shared<xpc::ExportedMethods>();
    methods->on("receiveFrame:reply:", [&](xpc::Invocation& call) {
        std::lock_guard lock(mutex);
        ++frames;
        ++framesThisSecond;
        if (!first && !png.empty()) {
            first = call.arguments[0].surface();
            // Held until written, so the service does not reuse the memory under us.
            held.push_back(call.reply);
        } else if (withhold) {
            held.push_back(call.reply);
        } else {
            call.reply();
        }
        changed.notify_all();
    });
    methods->on("captureFailed:", [&](xpc::Invocation& call) {
        std::lock_guard lock(mutex);
        failures.push_back(call.arguments[0].int64());
        fmt::print("capture failed: {}\n", call.arguments[0].int64());
        changed.notify_all();
    });
    connection->setExportedObject(methods);
    halvane::tools::sayWhileTheBusStartsTheService(*connection, "camera-client", [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
    });
    connection->setInvalidationHandler([&] {
        std::lock_guard lock(mutex);
        ended = true;
        invalidated = true;
        changed.notify_all();
    });
    connection->setInterruptionHandler([&] {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    });
    connection->resume();
    // The handlers hold references to this frame: leave only once the invalidation handler has run,
    // after which the connection makes no further calls.
    const auto close = [&](int status) {
        connection->invalidate();
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return invalidated; });
        return status;
    };
    auto camera = connection->remoteObjectProxyWithErrorHandler([](const auto&) {});

    std::int64_t code = 0;
    try {
        code = camera->callSynchronously("startWithReply:", {})[0].int64();
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", halvane::tools::unreachableService("camera-client", *connection, error.what()));
        return close(1);
    }
    fmt::print("start: {}\n", code);
    if (code != 0) return close(failureStatus(code));

    const auto begin = std::chrono::steady_clock::now();
    const auto deadline =
        begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    auto nextReport = begin + std::chrono::seconds(1);
    {
        std::unique_lock lock(mutex);
        while (!ended && failures.empty() && (maximumFrames == 0 || frames < maximumFrames)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            if (now >= nextReport) {
                fmt::print("{} frames/s\n", framesThisSecond);
                framesThisSecond = 0;
                nextReport += std::chrono::seconds(1);
            }
            changed.wait_until(lock, std::min(deadline, nextReport));
        }
    }
    camera->send("stop", {});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    int status = 0;
    {
        std::lock_guard lock(mutex);
        fmt::print("{} frames in {:.2f} s ({:.1f} frames/s), {} failure(s)\n", frames, elapsed, frames / elapsed,
                   failures.size());
        if (!png.empty()) {
            if (!first) {
                fmt::print(stderr, "camera-client: no frame to write\n");
                status = 1;
            } else {
                try {
                    writePNG(*first, png);
                    fmt::print("wrote {} ({}x{})\n", png, first->width(), first->height());
                } catch (const std::exception& error) {
                    fmt::print(stderr, "camera-client: cannot write {}: {}\n", png, error.what());
                    status = 1;
                }
            }
        }
        for (auto& reply : held) reply();
        held.clear();
        if (!failures.empty()) status = failureStatus(failures.front());
    }
    return close(status);
}
