#pragma once
// What a client tool says when its service could not be reached. The layer's own text stays as the
// platform words it; beside it goes the reason the bus gave (no bus at that address, no service file
// names the service, its program could not be started), and, since most of those reasons come down
// to where the bus looks for service files, the README section that says so.

#include <string>
#include <string_view>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/XPCError.hpp"

namespace halvane::tools {

inline constexpr std::string_view serviceFoldersSection = "How the bus finds the services";

// The lines (without a final newline) for `connection`, whose calls failed with `error`.
inline std::string unreachableService(std::string_view tool, const xpc::Connection& connection,
                                      const std::string& error) {
    const auto reason = connection.invalidationReason();
    std::string text = std::string(tool) + ": cannot reach " + connection.serviceName() + ": ";
    if (reason.empty()) return text + error;
    text += xpc::makeXPCError(xpc::XPCErrorCode::connectionInvalid, reason).errorDescription();
    text += "\n" + std::string(tool) + ": see README, section \"" + std::string(serviceFoldersSection) +
            "\", for how the bus finds and starts the services";
    return text;
}

// Whether a connection that ended before the service answered is worth making again. A refusal by
// an instance on its way out is followed by a fresh one; no bus, no service file for the name, or a
// service program the bus cannot start stay as they are, and asking again only makes the person wait.
inline bool worthAnotherAttempt(const xpc::Connection& connection) {
    if (connection.localName().empty()) return false;
    const auto reason = connection.invalidationReason();
    return !reason.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") &&
           !reason.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

}  // namespace halvane::tools
