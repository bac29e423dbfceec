// HalvaneCamera: streams camera frames to its client application as shared BGRA surfaces. Started
// by the bus when the client connects to com.ostrel.HalvaneCamera; ends after its last connection.

#include <memory>

#include "HalvaneCamera/CameraService.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "Platform/XPC/ServiceMain.hpp"

int main(int argc, char** argv) {
    // The service refuses to serve, exiting with cannotServe, when
    // ProcessStart::openClosedStandardStreams reports failure.
    if (!platform::ProcessStart::openClosedStandardStreams()) return xpc::ServiceExitStatus::cannotServe;
    platform::ProcessStart::endWithSuccessOnTermination();
    // serviceMain is given the help summary and the environment variables the capture reads. Its
    // makeDelegate builds a CameraServiceDelegate whose default connection counter exits the
    // process after the last connection.
    return xpc::serviceMain(
        argc, argv,
        {.name = "HalvaneCamera",
         .serviceName = halvane::camera::serviceName,
         .summary = "The camera service: it streams frames of the default camera (the first /dev/videoN that\n"
                    "captures video) to its client, such as camera-client, as shared BGRA surfaces.\n",
         .environment = {{"HALVANE_CAMERA_DEVICE", "a device node to use instead of the default camera"},
                         {"HALVANE_CAMERA_TEST_SOURCE", "an FFmpeg lavfi graph to read instead of a camera"},
                         {"HALVANE_CAMERA_TEST_FAULT",
                          "with the test source: runtime:N, interruption:N or disconnection:N (fail after N frames)"},
                         {"HALVANE_CAMERA_STALL_MS",
                          "milliseconds without a frame before the session counts as interrupted (default 5000)"}},
         .makeDelegate = [] { return std::make_shared<halvane::camera::CameraServiceDelegate>(); }});
}
