#pragma once
// ExportedObject: what a connection exports for its peer to call.
//
// Calls arrive one at a time per connection, in the order the peer sent them, on the connection's
// own queue (never on the bus thread), already checked against the exported interface. A handler
// may keep the reply block and call it later from any thread.
//
//   auto methods = std::make_shared<xpc::ExportedMethods>();
//   methods->on("startWithReply:", [capture](xpc::Invocation& call) { capture->start(call.reply); });
//   methods->on("stop", [capture](xpc::Invocation&) { capture->stop(); });
//   connection->setExportedObject(methods);

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Platform/XPC/ReplyBlock.hpp"
#include "Platform/XPC/Value.hpp"

namespace xpc {

class Connection;

struct Invocation {
    std::string selector;
    Arguments arguments;
    // Empty for a one-way method.
    ReplyBlock reply;
    // The connection the call came in on.
    std::shared_ptr<Connection> connection;
};

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // An error escaping this is logged and the call dropped unanswered.
    virtual void invoke(Invocation invocation) = 0;
};

// An exported object made of one handler per selector. Register every handler before the object is
// exported; a selector without a handler is dropped unanswered.
class ExportedMethods : public ExportedObject {
public:
    using Handler = std::function<void(Invocation&)>;

    ExportedMethods& on(std::string selector, Handler handler) {
        handlers_[std::move(selector)] = std::move(handler);
        return *this;
    }

    void invoke(Invocation invocation) override {
        auto found = handlers_.find(invocation.selector);
        if (found != handlers_.end()) found->second(invocation);
    }

private:
    std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace xpc
