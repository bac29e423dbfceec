#pragma once
// CaptureDevice: one open camera, read on a thread of its own.
//
//   auto device = platform::CaptureDevice::open(platform::CaptureSettings::fromEnvironment());
//   device->startRunning([](platform::VideoFrame frame) { ... }, [](platform::CaptureFailure f) { ... });
//   device->stopRunning();
//
// Sources:
// - V4L2 through libavdevice. Without a device setting the default camera is the first /dev/videoN
//   that reports video capture (metadata nodes are skipped); 640x480 is asked for when the camera
//   offers it. Compressed formats (MJPEG) are decoded.
// - A test source for machines without a camera: an FFmpeg lavfi graph such as
//   "smptebars=size=640x480:rate=30,format=yuyv422", read at the graph's own frame rate.
//
// Failures: open() throws CaptureError with noCamera (no capture device, or the named node does not
// exist) or configuration (the node cannot be opened, is no capture device or refuses the format).
// While running, the first failure ends the reading and goes to the failure handler once: a read
// error is runtimeFailure, no frame within the stall limit is interrupted, the node vanishing or
// ENODEV is noCamera. stopRunning() reports nothing. The stall limit counts from the last frame: a
// camera answers "no data yet" between any two frames, which is no stall.
//
// Handlers run on the reading thread. A device stopped or destroyed from its own reading thread (a
// handler that drops the last owner) lets that thread finish on its own instead of waiting for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Capture/CaptureFailure.hpp"
#include "Platform/Capture/VideoFrame.hpp"

namespace platform {

// A failure the test source reports after delivering a given number of frames.
struct CaptureFault {
    CaptureFailure failure = CaptureFailure::runtimeFailure;
    std::uint64_t afterFrames = 0;

    // "runtime:N", "interruption:N" or "disconnection:N"; nothing for anything else.
    static std::optional<CaptureFault> parse(std::string_view text);
};

// How the test source answers between frames, to behave as a camera read without blocking does.
struct CaptureGaps {
    // "No data yet" answers before each frame after the first.
    std::uint32_t beforeEachFrame = 0;
    // After this many frames nothing but "no data yet", as from a camera that stopped delivering.
    std::optional<std::uint64_t> stallAfterFrames;
};

struct CaptureSettings {
    // An FFmpeg lavfi graph to read instead of a camera; empty for the real device path.
    std::string testSource;
    // A device node to use instead of the default camera.
    std::string deviceNode;
    // Only with a test source.
    std::optional<CaptureFault> fault;
    // Only with a test source.
    CaptureGaps gaps;
    std::chrono::milliseconds stallLimit{5000};

    // HALVANE_CAMERA_TEST_SOURCE, HALVANE_CAMERA_DEVICE, HALVANE_CAMERA_TEST_FAULT and
    // HALVANE_CAMERA_STALL_MS. Throws CaptureError (configuration) for a fault or stall limit that
    // does not parse.
    static CaptureSettings fromEnvironment();
};

class CaptureDevice {
public:
    using FrameHandler = std::function<void(VideoFrame)>;
    using FailureHandler = std::function<void(CaptureFailure)>;

    static std::unique_ptr<CaptureDevice> open(const CaptureSettings& settings);
    ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    // Names the device for as long as it is attached (the node and its bus, or the test graph).
    const std::string& uniqueID() const noexcept;

    // Starts reading; true when the reading thread runs. A device that is running stays as it is.
    // A device whose reading ended through a failure cannot start again (false).
    bool startRunning(FrameHandler onFrame, FailureHandler onFailure);
    // Ends the reading and waits for the thread; the device stays open and can start again.
    void stopRunning();
    bool isRunning() const noexcept;
    // Whether the reading ended through a failure (the device must then be opened afresh).
    bool hasFailed() const;

    struct Impl;

private:
    explicit CaptureDevice(std::shared_ptr<Impl> impl);
    // Shared with the reading thread, which may outlive the device when a handler destroys it.
    std::shared_ptr<Impl> impl_;
};

// The nodes of /dev that report video capture, in number order.
std::vector<std::string> videoCaptureNodes();

}  // namespace platform
