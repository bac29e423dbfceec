#pragma once
// Helpers shared by the capture tests: reading frames from the lavfi test source.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.hpp"

namespace capturetest {

// SMPTE colour bars at a high rate so tests do not wait on the pacing.
inline std::string bars(const std::string& pixelFormat, int width = 640, int height = 480,
                        const std::string& generator = "smptebars") {
    return generator + "=size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=100,format=" + pixelFormat;
}

// Collects what a running device hands over.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::VideoFrame> frames;
    std::vector<platform::CaptureFailure> failures;

    platform::CaptureDevice::FrameHandler frameHandler() {
        return [this](platform::VideoFrame frame) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
            changed.notify_all();
        };
    }
    platform::CaptureDevice::FailureHandler failureHandler() {
        return [this](platform::CaptureFailure failure) {
            std::lock_guard lock(mutex);
            failures.push_back(failure);
            changed.notify_all();
        };
    }
    // Waits (hang guard only) until `done` holds; returns whether it did.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(); });
    }
};

}  // namespace capturetest
