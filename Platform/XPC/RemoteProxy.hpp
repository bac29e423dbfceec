#pragma once
// RemoteProxy: the peer's exported object as this side calls it.
//
//   auto proxy = connection->remoteObjectProxyWithErrorHandler([](const platform::PlatformError& e) { ... });
//   proxy->call("statusWithReply:", {}, [](xpc::Arguments reply) { bool installed = reply[0].boolean(); });
//   proxy->send("cancel", {});
//
// - A call with a reply ends in exactly one of its reply handler and the proxy's error handler, both
//   run on the connection's queue in the order things arrived. Nothing times out: a call waits until
//   the peer replies or the connection ends (a transcription may take minutes).
// - The error handler gets the connection-interrupted code when the peer went away, the
//   connection-invalid code once the connection is invalidated or was refused, and the reply-invalid
//   code when the peer answered with a D-Bus error or a reply that does not match the interface.
// - One-way methods go with send(); nothing comes back. Arguments that do not fit the method are a
//   programming error: std::invalid_argument, and nothing is sent.

#include <functional>
#include <memory>
#include <string_view>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/XPC/Value.hpp"

namespace xpc {

class Connection;

class RemoteProxy {
public:
    using ReplyHandler = std::function<void(Arguments)>;
    using ErrorHandler = std::function<void(const platform::PlatformError&)>;

    RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler);

    void call(std::string_view selector, Arguments arguments, ReplyHandler reply) const;
    void send(std::string_view selector, Arguments arguments) const;

    // Waits for the reply and returns it; throws the error the error handler would have had (the
    // handler itself is not called). Never call it on the bus thread.
    Arguments callSynchronously(std::string_view selector, Arguments arguments) const;

    const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }

private:
    std::shared_ptr<Connection> connection_;
    ErrorHandler errorHandler_;
};

}  // namespace xpc
