/*
 * Gives each accepted connection its own CameraCapture and counts open connections, ending the
 * process when the count returns to zero. shouldAcceptNewConnection registers the connection with
 * open(), exports startWithReply: and stop, and installs one shared ConnectionCloseState as both
 * the invalidation and the interruption handler. Its connectionClosed marks the capture not
 * running and tears down the session synchronously on the session queue. Only then does it call
 * close(), so the process exits after the camera is released.
 */
#include "HalvaneCamera/CameraService.hpp"

#include <cstdio>
#include <cstdlib>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/ExportedObject.hpp"

namespace halvane::camera {

WebcamCameraServiceConnections::WebcamCameraServiceConnections(std::function<void()> exitProcess)
    : exitProcess_(exitProcess ? std::move(exitProcess) : std::function<void()>([] {
          // The default exit flushes stdio buffers, then _Exit ends the process without running
          // atexit handlers or static destructors.
          std::fflush(nullptr);
          std::_Exit(0);
      })) {}

bool WebcamCameraServiceConnections::open() {
    std::lock_guard guard(lock_);
    if (exiting_) return false;
    ++open_;
    return true;
}

void WebcamCameraServiceConnections::close() {
    bool exit;
    {
        std::lock_guard guard(lock_);
        if (open_ > 0) --open_;
        // Once set, exiting_ is never cleared, so open() refuses from then on. Example: open,
        // open, close, close takes the count 1, 2, 1, 0, and the last close exits.
        if (open_ == 0) exiting_ = true;
        exit = exiting_;
    }
    if (exit) exitProcess_();
}

std::int64_t WebcamCameraServiceConnections::openCount() const {
    std::lock_guard guard(lock_);
    return open_;
}

bool WebcamCameraServiceConnections::isExiting() const {
    std::lock_guard guard(lock_);
    return exiting_;
}

void ConnectionCloseState::connectionClosed() {
    {
        std::lock_guard guard(lock_);
        // Whichever of invalidation or interruption arrives first does the work; any later call
        // returns here.
        if (closed_) return;
        closed_ = true;
    }
    capture_->markNotRunning();
    // A start or stop queued before the close finishes first; the camera is released before the
    // count can reach zero.
    capture_->sessionQueue().sync([&] { capture_->tearDownSession(); });
    connections_->close();
}

CameraServiceDelegate::CameraServiceDelegate(std::shared_ptr<WebcamCameraServiceConnections> connections)
    : connections_(std::move(connections)) {}

bool CameraServiceDelegate::shouldAcceptNewConnection(xpc::Listener&,
                                                      const std::shared_ptr<xpc::Connection>& connection) {
    if (!connections_->open()) return false;
    connection->setExportedInterface(webcamCameraServiceProtocol());
    connection->setRemoteObjectInterface(webcamCameraClientProtocol());
    // Errors of calls to the client are of no interest: a client that went away closes the connection.
    std::shared_ptr<xpc::RemoteProxy> client = connection->remoteObjectProxyWithErrorHandler([](const auto&) {});
    // The capture's client closure holds the proxy strongly for as long as the capture lives.
    auto capture = CameraCapture::make([client] { return client; });
    auto methods = std::make_shared<xpc::ExportedMethods>();
    methods->on("startWithReply:", [capture](xpc::Invocation& call) {
        // Each incoming call's reply is sent once, with the code the capture reports from its
        // session queue.
        capture->startWithReply([reply = call.reply](std::int64_t code) { reply({code}); });
    });
    methods->on("stop", [capture](xpc::Invocation&) { capture->stop(); });
    connection->setExportedObject(methods);
    auto closeState = std::make_shared<ConnectionCloseState>(capture, connections_);
    connection->setInvalidationHandler([closeState] { closeState->connectionClosed(); });
    connection->setInterruptionHandler([closeState] { closeState->connectionClosed(); });
    connection->resume();
    return true;
}

}  // namespace halvane::camera
