/*
 * Describes both sides of the test protocol: serviceInterface lists what the test service exports,
 * and clientInterface lists what a client exports for the service to call back. Each
 * MethodDescription names a selector and its argument types, and for withReply also the types its
 * reply carries; oneWay methods get no reply. Both processes build the same lists, which is how
 * they agree on every message. On the bus, each selector travels as a member name with its colons
 * turned to underscores.
 */
#pragma once
// The interfaces the IPC tests and their test service share.

#include "Platform/XPC/Interface.hpp"

namespace xpctest {

// The bus name the test service owns and clients connect to; connecting by it starts the service
// by activation.
inline constexpr const char* serviceName = "com.ostrel.XPCTestService";

inline xpc::Interface serviceInterface() {
    using T = xpc::ArgumentType;
    using M = xpc::MethodDescription;
    // The optional types may be absent; on the wire each is an array holding at most one value.
    return xpc::Interface("XPCTestServiceProtocol",
                          {
                              M::withReply("pingWithReply:", {}, {}),
                              M::withReply("echoString:number:flag:real:data:reply:",
                                           {T::string, T::int64, T::boolean, T::float64, T::bytes},
                                           {T::string, T::int64, T::boolean, T::float64, T::bytes}),
                              M::withReply("echoOptionalString:data:reply:", {T::optionalString, T::optionalBytes},
                                           {T::optionalString, T::optionalBytes}),
                              M::oneWay("record:", {T::string}),
                              M::withReply("recordedWithReply:", {}, {T::string}),
                              M::withReply("replyFromOtherThreadWithReply:", {}, {T::string}),
                              M::withReply("dropReplyWithReply:", {}, {}),
                              M::withReply("holdReplyWithReply:", {}, {}),
                              M::withReply("crashWithReply:", {}, {}),
                              M::oneWay("exitNow", {}),
                              M::withReply("readHandle:count:reply:", {T::fileHandle, T::int64}, {T::string, T::int64}),
                              M::withReply("writeHandle:text:reply:", {T::fileHandle, T::string}, {T::int64}),
                              M::withReply("makeFileWithReply:", {}, {T::fileHandle}),
                              M::withReply("dropHandle:reply:", {T::fileHandle}, {}),
                              M::withReply("descriptorCountWithReply:", {}, {T::int64}),
                              M::withReply("describeSurface:reply:", {T::surface}, {T::string}),
                              M::withReply("sendFrameWithReply:", {}, {T::string}),
                              M::withReply("sendUnansweredFrameWithReply:", {}, {}),
                              M::oneWay("notifyClient:", {T::string}),
                              M::withReply("refuseNextConnectionWithReply:", {}, {}),
                              M::oneWay("invalidateConnection", {}),
                              M::withReply("eventsWithReply:", {}, {T::string}),
                              M::withReply("hasClientProxyWithReply:", {}, {T::boolean}),
                          });
}

inline xpc::Interface clientInterface() {
    using T = xpc::ArgumentType;
    // receiveFrame hands the client a surface and waits for an empty reply, while progress is a
    // one-way notice carrying a string.
    return xpc::Interface("XPCTestClientProtocol",
                          {
                              xpc::MethodDescription::withReply("receiveFrame:reply:", {T::surface}, {}),
                              xpc::MethodDescription::oneWay("progress:", {T::string}),
                          });
}

// The pattern of the frames the service sends: byte i of the pixels is i % 251.
inline constexpr int framePatternModulus = 251;

}  // namespace xpctest
