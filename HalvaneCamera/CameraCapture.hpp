#pragma once
// CameraCapture: the camera session of one client connection, and the delivery of its frames.
//
// - startWithReply: and stop only flip `running` and queue work on the session queue, which alone
//   opens, starts, stops and closes the device. Every start replies exactly once, from that queue.
// - Frames are converted to BGRA sRGB surfaces on the frame queue and sent with receiveFrame:reply:;
//   at most two are at the client at a time and a frame that finds two there is dropped before any
//   work. A frame that arrives while the frame queue is still busy replaces the one waiting there.
// - The first failure of a running session tears it down and reaches the client once as
//   captureFailed:; later ones, and failures while not running, are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HalvaneCamera/CameraProtocols.hpp"
#include "Platform/Capture/BGRAConverter.hpp"
#include "Platform/Capture/CaptureDevice.hpp"
#include "Platform/Capture/LatestFrameSlot.hpp"
#include "Platform/Capture/SurfacePool.hpp"
#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/XPC/RemoteProxy.hpp"

namespace halvane::camera {

class CameraCapture : public std::enable_shared_from_this<CameraCapture> {
public:
    static constexpr std::int64_t maximumFramesInFlight = 2;

    using Client = std::function<std::shared_ptr<xpc::RemoteProxy>()>;
    using Settings = std::function<platform::CaptureSettings()>;

    // `client` gives the connection's client proxy, or null when it has none. `settings` is read at
    // every configuration (default: the environment).
    static std::shared_ptr<CameraCapture> make(Client client, Settings settings = {});
    ~CameraCapture();
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;

    void startWithReply(std::function<void(std::int64_t)> reply);
    void stop();

    // Runs on the session queue.
    void tearDownSession();
    void reportFailure(WebcamCameraService::Failure failure);
    // Clears `running` for good, as the connection's close does.
    void markNotRunning();

    const platform::SerialQueue& sessionQueue() const noexcept { return queue_; }
    const platform::SerialQueue& frameQueue() const noexcept { return frameQueue_; }

    // For tests and diagnostics.
    std::int64_t inFlight() const;
    bool isRunning() const;
    std::uint64_t configurationCount() const noexcept { return configurations_; }

    // A frame from the device, as the video output hands it over (frame queue).
    void captureOutput(platform::VideoFrame frame);
    void releaseFrameSlot();

private:
    CameraCapture(Client client, Settings settings);
    void configureSession();
    void frameArrived(platform::VideoFrame frame);
    void deviceFailed(platform::CaptureFailure failure);

    platform::SerialQueue queue_{"com.ostrel.HalvaneCamera.session", platform::TaskPriority::userInitiated};
    platform::SerialQueue frameQueue_{"com.ostrel.HalvaneCamera.frames", platform::TaskPriority::userInitiated};
    platform::BGRAConverter converter_;  // frame queue
    std::shared_ptr<platform::SurfacePool> framePool_;
    platform::LatestFrameSlot waitingFrame_;
    Client client_;
    Settings settings_;

    mutable std::mutex lock_;
    bool running_ = false;
    std::int64_t inFlight_ = 0;

    // Session queue only.
    std::optional<std::string> selectedDeviceID_;
    std::atomic<std::uint64_t> configurations_{0};
    // Last: destroyed first, so the device's reading thread ends before anything it uses.
    std::unique_ptr<platform::CaptureDevice> device_;
};

}  // namespace halvane::camera
