#pragma once
// Connection: one client's connection to a service, seen from either end.
//
// Client side:
//   auto connection = xpc::Connection::connectToService("com.ostrel.HalvaneCamera");
//   connection->setRemoteObjectInterface(cameraService);
//   connection->setExportedInterface(cameraClient);         // optional: what the service may call
//   connection->setExportedObject(frameReceiver);
//   connection->setInterruptionHandler([] { /* the service went away */ });
//   connection->resume();                                   // the bus starts the service if needed
//   auto camera = connection->remoteObjectProxyWithErrorHandler(onError);
//   ...
//   connection->invalidate();
//
// Service side, the listener's delegate gets each new connection, configures it the same way and
// resumes it (see Listener.hpp).
//
// - Each client connection has a bus connection of its own, so its unique name identifies it: only
//   that name may call the service's object for it, and only the service may call the client's.
// - Calls, replies, error handlers and the two handlers below run on the connection's serial queue,
//   one at a time, in arrival order; the bus itself is driven by a thread of its own.
// - Invalidation: invalidate() on either end, the client leaving the bus, or a refused connection.
//   Interruption (client side): the service left the bus while connected. Each handler runs at most
//   once; after an interruption the connection takes no more calls (make a new one), and invalidate()
//   still runs the invalidation handler. Pending calls then fail through the proxy's error handler.
// - A resumed connection lives until it is invalidated or interrupted, even when nobody holds it;
//   invalidation releases the exported object and the handlers, so they may capture the connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/XPC/ExportedObject.hpp"
#include "Platform/XPC/Interface.hpp"
#include "Platform/XPC/RemoteProxy.hpp"

namespace xpc {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A connection to the service that owns `serviceName` on the bus at `busAddress` (empty: the
    // session bus). Nothing happens on the bus until resume().
    static std::shared_ptr<Connection> connectToService(std::string serviceName, std::string busAddress = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteObjectInterface(Interface interface);

    // A proxy for the peer's object, or null when no remote interface is set or (service side) the
    // client exports no object.
    std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(RemoteProxy::ErrorHandler errorHandler);

    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    // Client side, set before resume(): `handler` runs once, on the connection's queue, when the
    // service has not answered the connect call `delay` after resume() and the connection has not
    // ended. The bus answers only once it has started the service, which may take until its start
    // limit (two minutes by default) when the program never takes its name; a client can say so.
    void setConnectWaitHandler(std::chrono::milliseconds delay, std::function<void()> handler);

    void resume();
    void invalidate();

    const std::string& serviceName() const noexcept;
    // The peer's unique bus name, once known (empty before).
    std::string peerName() const;
    // The object path calls to the peer go to, once known (empty before): for diagnostics and tests.
    std::string remoteObjectPath() const;
    // Our own unique bus name, once connected (empty before).
    std::string localName() const;
    // Why the connection could not be made, once it is known: the error the bus or the service
    // answered the connect call with ("org.freedesktop.DBus.Error.ServiceUnknown: The name … was not
    // provided by any .service files", a service program that could not be started, a refusal), or
    // why no bus could be reached. Empty while connecting, once connected, and for every other end.
    // The errors of calls that fail for it carry it too, in parentheses after the platform's text.
    std::string invalidationReason() const;

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

    struct Passkey {
    private:
        Passkey() = default;
        friend class Connection;
        friend class Listener;
    };
    Connection(Passkey, std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace xpc
