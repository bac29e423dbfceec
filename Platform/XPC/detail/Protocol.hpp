#pragma once
// The names the layer speaks on the bus. Both ends come from this file, so they always agree.
//
// Connecting is a call of Connect(o clientObject) on a service's listener object; the answer is
// (o endpoint, b exportsObject). The client announces "/" when it exports nothing. Method calls then
// go to the endpoint (service side) or to the client object (client side) under the object
// interface, with the selector's member name. A service that invalidates a connection tells the
// client with a one-way Invalidated call on the control interface.

namespace xpc::detail::protocol {

inline constexpr const char* listenerPath = "/com/ostrel/XPC";
inline constexpr const char* listenerInterface = "com.ostrel.XPC.Listener";
inline constexpr const char* connectMember = "Connect";
inline constexpr const char* endpointPrefix = "/com/ostrel/XPC/Connection";
inline constexpr const char* clientPath = "/com/ostrel/XPC/Client";
inline constexpr const char* noObjectPath = "/";
inline constexpr const char* objectInterface = "com.ostrel.XPC.Object";
inline constexpr const char* controlInterface = "com.ostrel.XPC.Control";
inline constexpr const char* invalidatedMember = "Invalidated";

inline constexpr const char* connectionRefusedError = "com.ostrel.XPC.Error.ConnectionRefused";
inline constexpr const char* accessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* invalidArgsError = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* limitsExceededError = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr const char* unknownMethodError = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* unknownObjectError = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* noReplyError = "org.freedesktop.DBus.Error.NoReply";
inline constexpr const char* disconnectedError = "org.freedesktop.DBus.Error.Disconnected";

}  // namespace xpc::detail::protocol
