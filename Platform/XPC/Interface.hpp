#pragma once
// Interface: the method table that both ends of a connection share, the counterpart of a protocol
// that an XPC interface is made from.
//
//   const xpc::Interface camera("WebcamCameraServiceProtocol", {
//       xpc::MethodDescription::withReply("startWithReply:", {}, {xpc::ArgumentType::int64}),
//       xpc::MethodDescription::oneWay("stop", {}),
//   });
//
// A selector names its arguments with colons; a method with a reply takes the reply block as its
// last colon-separated part, so "transcribe:diarize:reply:" has two arguments and a reply. The
// constructor checks that every selector agrees with its argument list, so a method cannot be
// declared one-way by mistake.
//
// Every message that arrives is checked against the table before any handler sees it: the method
// must exist, the argument types and count must match exactly, strings and data must fit the limits
// and descriptors must be of the right kind. Anything else is answered with a D-Bus error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/XPC/Value.hpp"

namespace xpc {

struct MethodDescription {
    std::string selector;
    std::vector<ArgumentType> arguments;
    // The reply block's arguments; nothing for a one-way method.
    std::optional<std::vector<ArgumentType>> reply;

    static MethodDescription withReply(std::string selector, std::vector<ArgumentType> arguments,
                                       std::vector<ArgumentType> reply) {
        return {std::move(selector), std::move(arguments), std::move(reply)};
    }
    static MethodDescription oneWay(std::string selector, std::vector<ArgumentType> arguments) {
        return {std::move(selector), std::move(arguments), std::nullopt};
    }
    bool isOneWay() const noexcept { return !reply.has_value(); }
};

// Bounds on what one message may carry, checked before anything is copied out of it.
struct InterfaceLimits {
    std::size_t maximumStringLength = std::size_t{1} << 20;
    // D-Bus itself caps an array at 64 MiB.
    std::size_t maximumDataLength = std::size_t{64} << 20;
};

class Interface {
public:
    // Throws std::invalid_argument for an empty or duplicate selector, a selector that is not made of
    // letters, digits, underscores and colons, or one whose colons disagree with its arguments.
    Interface(std::string name, std::vector<MethodDescription> methods, InterfaceLimits limits = {});

    const std::string& name() const noexcept { return name_; }
    const std::vector<MethodDescription>& methods() const noexcept { return methods_; }
    const InterfaceLimits& limits() const noexcept { return limits_; }

    const MethodDescription* method(std::string_view selector) const noexcept;
    // The method whose D-Bus member name is `member` (see memberName).
    const MethodDescription* methodForMember(std::string_view member) const noexcept;

    // The D-Bus member name of a selector: colons become underscores ("receiveFrame:reply:" is
    // "receiveFrame_reply_"), which D-Bus accepts and which maps back one to one.
    static std::string memberName(std::string_view selector);

private:
    std::string name_;
    std::vector<MethodDescription> methods_;
    InterfaceLimits limits_;
};

}  // namespace xpc
