#pragma once
// Errors of the IPC layer, in the domain and codes the platform's XPC connections report them with,
// so that callers can tell an interrupted service (worth a new connection) from an invalid one.

#include <cstdint>
#include <string>

#include "Platform/Foundation/PlatformError.hpp"

namespace xpc {

namespace XPCErrorCode {
// The peer went away while the connection was in use (its process ended or left the bus).
inline constexpr std::int64_t connectionInterrupted = 4097;
// The connection was invalidated, refused, or could not be made.
inline constexpr std::int64_t connectionInvalid = 4099;
// The peer answered with something other than the reply the interface declares (a D-Bus error
// included).
inline constexpr std::int64_t replyInvalid = 4101;
}  // namespace XPCErrorCode

// A Cocoa-domain platform error with one of the codes above: the platform's own text for the code,
// followed by `detail` in parentheses when there is one.
platform::PlatformError makeXPCError(std::int64_t code, std::string detail = {});

// The detail an error of this layer carries beside the platform's text (empty when none), for a
// caller that says in its own words what failed.
std::string xpcErrorDetail(const platform::PlatformError& error);

}  // namespace xpc
