// HalvaneCamera: streams camera frames to its client application as shared BGRA surfaces. Started
// by the bus when the client connects to com.ostrel.HalvaneCamera; ends after its last connection.

#include <memory>

#include "HalvaneCamera/CameraService.hpp"

namespace {
// Both live until the process ends; the listener holds its delegate only weakly.
std::shared_ptr<halvane::camera::CameraServiceDelegate> serviceDelegate;
std::shared_ptr<xpc::Listener> serviceListener;
}  // namespace

int main() {
    serviceDelegate = std::make_shared<halvane::camera::CameraServiceDelegate>();
    serviceListener = xpc::Listener::serviceListener(halvane::camera::serviceName);
    serviceListener->setDelegate(serviceDelegate);
    serviceListener->resume();
    return 0;
}
