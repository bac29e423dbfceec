#pragma once
// What a client tool says when its service could not be reached. The layer's own text stays as the
// platform words it; beside it goes the reason the bus gave (no bus at that address, no service file
// names the service, its program could not be started), and, since most of those reasons come down
// to where the bus looks for service files, the README section that says so. While the bus is
// still starting the service, a client says that it waits, instead of waiting in silence.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/XPCError.hpp"

namespace halvane::tools {

inline constexpr std::string_view serviceFoldersSection = "How the bus finds the services";
inline constexpr std::string_view privateBusSection = "A private bus, or the build tree's service";

// The check of a client's --address (--bus) value. An empty one would reach the connection as no
// address at all, which means the session bus: `--address "$ADDR"` with ADDR unset would send the
// request (a remove, say) to the user's own service instead of the bus meant.
inline CLI::Validator busAddressValidator() {
    return CLI::Validator(
        [](const std::string& address) {
            return address.empty() ? std::string("expected a D-Bus address (such as unix:path=/run/user/1000/bus), "
                                                 "not nothing; leave the option out for the session bus")
                                   : std::string();
        },
        "");
}

// The lines (without a final newline) for `connection`, whose calls failed with `error`.
inline std::string unreachableService(std::string_view tool, const xpc::Connection& connection,
                                      const std::string& error) {
    const auto reason = connection.invalidationReason();
    std::string text = std::string(tool) + ": cannot reach " + connection.serviceName() + ": ";
    if (reason.empty()) return text + error;
    text += xpc::makeXPCError(xpc::XPCErrorCode::connectionInvalid, reason).errorDescription();
    // A mistyped address is no matter of service folders: the pointer would send the person the wrong way.
    if (reason.find("not a D-Bus address") != std::string::npos) return text;
    // Without a session bus there are no service folders to look in yet: what helps is a bus of one's own.
    if (reason.starts_with("no session bus") || reason.starts_with("cannot connect to the session bus"))
        return text + "\n" + std::string(tool) + ": see README, section \"" + std::string(privateBusSection) +
               "\", for how to start a bus of your own";
    text += "\n" + std::string(tool) + ": see README, section \"" + std::string(serviceFoldersSection) +
            "\", for how the bus finds and starts the services";
    return text;
}

// The bus's answers to a connect call that asking again cannot change: no service file names the
// service, its program could not be started (every Spawn.* error: not found, exited, killed, refused
// to run), or the program was started and never took its name before the bus's start limit
// (TimedOut, which comes only after that limit, two minutes by default: asking again would make the
// person wait as long again, five times over).
inline constexpr std::string_view finalBusAnswers[] = {
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.Spawn.",
    "org.freedesktop.DBus.Error.TimedOut",
};

// Whether a connection that ended before the service answered is worth making again, from whether
// it reached a bus at all and the reason it ended with. A refusal by an instance on its way out is
// followed by a fresh one; no bus, or one of the answers above, stays as it is.
inline bool worthAnotherAttempt(bool reachedBus, std::string_view reason) {
    if (!reachedBus) return false;
    for (const auto answer : finalBusAnswers) {
        // A name ending in '.' is a family of names; any other must match whole (before ": text").
        if (answer.ends_with('.')
                ? reason.starts_with(answer)
                : reason.starts_with(answer) && (reason.size() == answer.size() || reason[answer.size()] == ':'))
            return false;
    }
    return true;
}

inline bool worthAnotherAttempt(const xpc::Connection& connection) {
    return worthAnotherAttempt(!connection.localName().empty(), connection.invalidationReason());
}

// How long a client waits for its connection before it says that the bus is still starting the
// service: longer than a healthy service takes to start, short enough that nobody wonders.
inline constexpr std::chrono::milliseconds startNoticeDelay{3000};

// The line a client says, once per run, while the bus is starting the service for it.
inline std::string startNotice(std::string_view tool, const std::string& serviceName) {
    return std::string(tool) + ": waiting for the bus to start " + serviceName + "\u2026";
}

// Makes `connection` (not yet resumed) call `say` with the notice above when the service has not
// answered by startNoticeDelay; said at most once per process, however often the client connects.
inline void sayWhileTheBusStartsTheService(xpc::Connection& connection, std::string_view tool,
                                           std::function<void(const std::string&)> say) {
    static std::atomic<bool> said{false};
    connection.setConnectWaitHandler(startNoticeDelay,
                                     [line = startNotice(tool, connection.serviceName()), say = std::move(say)] {
                                         if (!said.exchange(true)) say(line);
                                     });
}

}  // namespace halvane::tools
