#pragma once
// The inside of a connection, shared by the connection and the listener that makes service-side
// connections. Fields under "loop thread" are touched only by the bus loop's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/detail/BusLoop.hpp"

namespace xpc {

namespace detail {

struct ReplyState {
    ~ReplyState();
    std::weak_ptr<BusLoop> loop;
    // 0 when the caller expects no reply.
    std::uint64_t token = 0;
    std::vector<ArgumentType> types;
    InterfaceLimits limits;
    std::atomic<bool> done{false};
};

// A caller blocked in callSynchronously().
struct SyncWaiter {
    void complete(Arguments result, std::exception_ptr failure);
    Arguments wait();
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    Arguments values;
    std::exception_ptr error;
};

struct OutgoingCall {
    std::string member;
    std::vector<ArgumentType> argumentTypes;
    // Nothing for a one-way method.
    std::optional<std::vector<ArgumentType>> replyTypes;
    InterfaceLimits limits;
    Arguments arguments;
    RemoteProxy::ReplyHandler reply;
    RemoteProxy::ErrorHandler error;
    std::shared_ptr<SyncWaiter> waiter;
};

}  // namespace detail

struct Connection::Impl {
    enum class Role { client, service };
    enum class Phase { idle, connecting, open, closed };
    enum class End { invalidated, interrupted };

    Impl(Role role, std::string serviceName, std::string busAddress);
    ~Impl();

    // Any thread.
    detail::OutgoingCall prepare(std::string_view selector, Arguments arguments, bool withReply);
    void submit(detail::OutgoingCall call);
    void fail(detail::OutgoingCall& call, const platform::PlatformError& error);
    void succeed(detail::OutgoingCall& call, Arguments values);
    // Runs the interruption or invalidation handler on the queue, each at most once.
    void announce(End how);
    // Keeps the first reason given for the end of a connection that was never made.
    void noteEndReason(std::string reason);
    // On the queue, `connectWaitDelay` after resume(): runs the connect wait handler while the
    // connect call is unanswered.
    void connectWaitElapsed();
    // The error a call fails with once the connection has ended this way, with the reason if any.
    platform::PlatformError endError(End how) const;
    void deliver(Invocation invocation);

    // Loop thread.
    void beginConnect();
    void connectAnswered(sd_bus_message* reply);
    void finishAccept(bool accepted);
    void sendOnLoop(detail::OutgoingCall call);
    void callAnswered(std::uint64_t id, sd_bus_message* reply);
    int onIncomingCall(sd_bus_message* message);
    void endOnLoop(End how, bool notifyPeer);

    const Role role;
    const std::string serviceName;
    const std::string busAddress;
    platform::SerialQueue queue;
    std::weak_ptr<Connection> self;

    mutable std::mutex mutex;
    std::shared_ptr<const Interface> exportedInterface;
    std::shared_ptr<const Interface> remoteInterface;
    std::shared_ptr<ExportedObject> exportedObject;
    std::function<void()> invalidationHandler;
    std::function<void()> interruptionHandler;
    std::function<void()> connectWaitHandler;
    std::chrono::milliseconds connectWaitDelay{0};
    bool resumed = false;
    bool invalidated = false;
    bool interrupted = false;
    std::vector<std::function<void()>> held;
    std::vector<detail::OutgoingCall> unsent;
    std::shared_ptr<detail::BusLoop> loop;
    std::string peer;
    std::string remotePath;
    std::string localName;
    std::string endReason;

    // Loop thread.
    Phase phase = Phase::idle;
    End endedHow = End::invalidated;
    std::string loopPeer;
    std::string loopRemotePath;
    std::string localPath;
    std::vector<detail::OutgoingCall> outbox;
    struct Pending {
        Impl* impl;
        std::uint64_t id;
        detail::OutgoingCall call;
        sd_bus_slot* slot = nullptr;
    };
    std::unordered_map<std::uint64_t, std::unique_ptr<Pending>> pending;
    std::uint64_t nextCall = 1;
    sd_bus_slot* objectSlot = nullptr;
    sd_bus_slot* connectSlot = nullptr;
    sd_bus_message* connectCall = nullptr;
    std::function<void()> onClosed;
};

}  // namespace xpc
