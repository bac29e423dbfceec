#pragma once
// The camera service around its captures: the listener delegate that gives every accepted
// connection a capture of its own, and the bookkeeping that ends the process once the last
// connection has closed and its camera has been released.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "HalvaneCamera/CameraCapture.hpp"
#include "Platform/XPC/Listener.hpp"

namespace halvane::camera {

// Connections accepted and not yet closed; shared by the delegate and every close handler.
class WebcamCameraServiceConnections {
public:
    // `exitProcess` ends the process (default: status 0 at once, without running static destructors
    // under threads that are still working).
    explicit WebcamCameraServiceConnections(std::function<void()> exitProcess = {});

    // False once exiting: the connection must be refused.
    bool open();
    // One accepted connection is gone; ends the process when it was the last or exiting is set.
    void close();

    std::int64_t openCount() const;
    bool isExiting() const;

private:
    mutable std::mutex lock_;
    std::int64_t open_ = 0;
    bool exiting_ = false;
    std::function<void()> exitProcess_;
};

// What the invalidation and interruption handlers of one connection share: the first of them
// closes the connection, later calls do nothing.
class ConnectionCloseState {
public:
    ConnectionCloseState(std::shared_ptr<CameraCapture> capture,
                         std::shared_ptr<WebcamCameraServiceConnections> connections)
        : capture_(std::move(capture)), connections_(std::move(connections)) {}

    void connectionClosed();

private:
    std::mutex lock_;
    bool closed_ = false;
    std::shared_ptr<CameraCapture> capture_;
    std::shared_ptr<WebcamCameraServiceConnections> connections_;
};

class CameraServiceDelegate : public xpc::ListenerDelegate {
public:
    explicit CameraServiceDelegate(std::shared_ptr<WebcamCameraServiceConnections> connections =
                                       std::make_shared<WebcamCameraServiceConnections>());

    bool shouldAcceptNewConnection(xpc::Listener& listener,
                                   const std::shared_ptr<xpc::Connection>& connection) override;

    const std::shared_ptr<WebcamCameraServiceConnections>& connections() const noexcept { return connections_; }

private:
    std::shared_ptr<WebcamCameraServiceConnections> connections_;
};

}  // namespace halvane::camera
