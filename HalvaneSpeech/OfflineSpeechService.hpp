#pragma once
// The process around the service: its start-up settings and the listener delegate that accepts
// each connection, gives it an endpoint, and ends the process once the last connection has closed
// and been wound down.

#include <functional>
#include <memory>
#include <string_view>

#include "HalvaneSpeech/OfflineSpeechConnections.hpp"
#include "HalvaneSpeech/OfflineSpeechEndpoint.hpp"
#include "Platform/XPC/Listener.hpp"

namespace halvane::speech {

// The recogniser repository and the commit its files are pinned to.
inline constexpr std::string_view recognizerRepositoryID = "Kestrow/parakeet-zarin-coreml";

// The framework's process-wide settings, made before anything logs or loads: framework lines below
// error are dropped and nothing is mirrored to standard error; no loader reaches the network (the
// download job lifts this for itself); the public hub is the registry unless REGISTRY_URL or
// MODEL_REGISTRY_URL names another; the recogniser repository is pinned to its catalogue commit.
void applyStartupSettings();

class OfflineSpeechServiceDelegate : public xpc::ListenerDelegate {
public:
    // `exitProcess` ends the process after the last connection (the service program flushes its
    // logs and calls _exit(0)); tests pass their own.
    explicit OfflineSpeechServiceDelegate(std::function<void()> exitProcess,
                                          std::shared_ptr<const OfflineSpeechJobs> jobs = nullptr,
                                          std::shared_ptr<ResidentRecognizer> model = nullptr);

    bool shouldAcceptNewConnection(xpc::Listener& listener,
                                   const std::shared_ptr<xpc::Connection>& connection) override;

    const std::shared_ptr<OfflineSpeechConnections>& connections() const noexcept { return connections_; }
    const std::shared_ptr<OfflineSpeechWorkQueue>& lane() const noexcept { return lane_; }
    const std::shared_ptr<ResidentRecognizer>& model() const noexcept { return model_; }

private:
    std::shared_ptr<OfflineSpeechConnections> connections_;
    std::shared_ptr<OfflineSpeechWorkQueue> lane_;
    std::shared_ptr<ResidentRecognizer> model_;
    std::shared_ptr<const OfflineSpeechJobs> jobs_;
    std::function<void()> exitProcess_;
};

// One accepted connection's close state, shared by its invalidation and interruption handlers: the
// first call winds the connection down (on a task of its own, so the handler returns at once) and
// then releases it; every later call does nothing.
class OfflineSpeechConnectionClose : public std::enable_shared_from_this<OfflineSpeechConnectionClose> {
public:
    OfflineSpeechConnectionClose(std::shared_ptr<OfflineSpeechEndpoint> endpoint,
                                 std::shared_ptr<OfflineSpeechConnections> connections,
                                 std::function<void()> exitProcess);
    // Returns the close task (empty for a repeated call).
    platform::Task<> connectionClosed();

private:
    std::mutex lock_;
    bool closed_ = false;
    std::shared_ptr<OfflineSpeechEndpoint> endpoint_;
    std::shared_ptr<OfflineSpeechConnections> connections_;
    std::function<void()> exitProcess_;
};

}  // namespace halvane::speech
