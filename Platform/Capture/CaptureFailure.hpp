#pragma once
// What can go wrong with a camera, in the terms the camera service reports to its client.

#include <stdexcept>
#include <string>

namespace platform {

enum class CaptureFailure : int {
    none = 0,
    // No capture device, or the device in use went away.
    noCamera = 1,
    // The device cannot be opened, is no capture device or refuses every format.
    configuration = 2,
    // Reading from the device failed.
    runtimeFailure = 3,
    // No frame came for longer than the stall limit (a suspend, another owner took the device).
    interrupted = 4,
};

// Why opening or starting a capture device failed.
class CaptureError : public std::runtime_error {
public:
    CaptureError(CaptureFailure code, const std::string& message) : std::runtime_error(message), code_(code) {}
    CaptureFailure code() const noexcept { return code_; }

private:
    CaptureFailure code_;
};

}  // namespace platform
