// Interfaces, values, file handles and surfaces, without a bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <stdexcept>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/Interface.hpp"
#include "Platform/XPC/Value.hpp"

namespace {

using xpc::ArgumentType;
using xpc::Interface;
using xpc::MethodDescription;

// Each case pairs a method with whether Interface accepts it. By these cases, a selector's colons
// must equal its argument count, plus one more for a reply method. It must also be non-empty, with
// no space, no underscore and no leading digit.
TEST(XPCInterface, SelectorsMustAgreeWithTheirArguments) {
    struct Case {
        MethodDescription method;
        bool valid;
    };
    const Case cases[] = {
        {MethodDescription::withReply("statusWithReply:", {}, {ArgumentType::boolean}), true},
        {MethodDescription::withReply("transcribe:diarize:reply:", {ArgumentType::fileHandle, ArgumentType::boolean},
                                      {ArgumentType::optionalBytes, ArgumentType::optionalString}),
         true},
        {MethodDescription::oneWay("cancel", {}), true},
        {MethodDescription::oneWay("dictationAudioAvailable:finished:", {ArgumentType::int64, ArgumentType::boolean}),
         true},
        {MethodDescription::oneWay("receiveFrame:reply:", {ArgumentType::surface}), false},
        {MethodDescription::withReply("cancel", {}, {}), false},
        {MethodDescription::oneWay("stop:", {}), false},
        {MethodDescription::oneWay("", {}), false},
        {MethodDescription::oneWay("has space:", {ArgumentType::int64}), false},
        {MethodDescription::oneWay("under_score", {}), false},
        {MethodDescription::oneWay("1st", {}), false},
    };
    for (const auto& c : cases) {
        // Tags any failure with the selector, since every case shares the same expectation line.
        SCOPED_TRACE(c.method.selector);
        if (c.valid)
            EXPECT_NO_THROW(Interface("P", {c.method}));
        else
            EXPECT_THROW(Interface("P", {c.method}), std::invalid_argument);
    }
    // Two methods that are each valid on their own are still refused together when their selectors
    // are the same.
    EXPECT_THROW(Interface("P", {MethodDescription::oneWay("stop", {}), MethodDescription::oneWay("stop", {})}),
                 std::invalid_argument);
}

// A member name replaces each colon with an underscore. Lookup by member name is exact, so
// "captureFailed" without the trailing underscore finds no method.
TEST(XPCInterface, MemberNamesMapBackToTheirSelectors) {
    const Interface camera("WebcamCameraClientProtocol",
                           {MethodDescription::withReply("receiveFrame:reply:", {ArgumentType::surface}, {}),
                            MethodDescription::oneWay("captureFailed:", {ArgumentType::int64})});
    EXPECT_EQ(Interface::memberName("receiveFrame:reply:"), "receiveFrame_reply_");
    // Asserted first so that a missing method stops the test instead of dereferencing null on the
    // next line.
    ASSERT_NE(camera.methodForMember("receiveFrame_reply_"), nullptr);
    EXPECT_EQ(camera.methodForMember("receiveFrame_reply_")->selector, "receiveFrame:reply:");
    EXPECT_EQ(camera.methodForMember("captureFailed_")->selector, "captureFailed:");
    EXPECT_EQ(camera.methodForMember("captureFailed"), nullptr);
}

TEST(XPCValue, NilStandsOnlyForOptionalTypes) {
    // A default-constructed Value is nil.
    const xpc::Value nil;
    EXPECT_TRUE(nil.matches(ArgumentType::optionalString));
    EXPECT_TRUE(nil.matches(ArgumentType::optionalBytes));
    for (auto type : {ArgumentType::boolean, ArgumentType::int64, ArgumentType::float64, ArgumentType::string,
                      ArgumentType::bytes, ArgumentType::fileHandle, ArgumentType::surface})
        EXPECT_FALSE(nil.matches(type)) << xpc::argumentTypeName(type);
    // A FileHandle made with no descriptor is the right kind of value but still does not match, so
    // an empty handle cannot pass as a file argument.
    EXPECT_FALSE(xpc::Value(xpc::FileHandle()).matches(ArgumentType::fileHandle));
    EXPECT_TRUE(xpc::Value(std::int64_t{3}).matches(ArgumentType::int64));
    // Matching does no numeric conversion: a double does not stand for an int64, even when it
    // holds a whole number.
    EXPECT_FALSE(xpc::Value(3.0).matches(ArgumentType::int64));
}

TEST(XPCValue, ProxiesRefuseArgumentsThatDoNotFitTheMethod) {
    // The address names no socket, so the checks below run in the proxy with nothing answering.
    auto connection = xpc::Connection::connectToService("com.ostrel.Unused", "unix:path=/nonexistent");
    connection->setRemoteObjectInterface(
        Interface("P", {MethodDescription::withReply("echo:reply:", {ArgumentType::string}, {ArgumentType::string}),
                        MethodDescription::oneWay("stop", {})}));
    auto proxy = connection->remoteObjectProxyWithErrorHandler({});
    // In turn: a wrong argument type, a missing argument, a string whose 0xFF byte is not valid
    // UTF-8, an unknown selector, call on a one-way method, and send on a method that expects a
    // reply.
    EXPECT_THROW(proxy->call("echo:reply:", {std::int64_t{1}}, {}), std::invalid_argument);
    EXPECT_THROW(proxy->call("echo:reply:", {}, {}), std::invalid_argument);
    EXPECT_THROW(proxy->call("echo:reply:", {std::string("bad\xff")}, {}), std::invalid_argument);
    EXPECT_THROW(proxy->call("nothing:reply:", {"x"}, {}), std::invalid_argument);
    EXPECT_THROW(proxy->call("stop", {}, {}), std::invalid_argument);
    EXPECT_THROW(proxy->send("echo:reply:", {"x"}), std::invalid_argument);
    connection->invalidate();
}

// The write end is closed at once, since only the read descriptor is watched. A copy shares the
// descriptor, so clearing the first handle leaves it open and F_GETFD still shows FD_CLOEXEC.
// Leaving the scope destroys the last copy, after which F_GETFD fails with -1.
TEST(XPCFileHandle, TheDescriptorClosesWithTheLastCopy) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    const int fd = fds[0];
    {
        auto handle = xpc::FileHandle::adopt(fd);
        auto copy = handle;
        handle = {};
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// A 4×2 surface at 16 bytes per row needs 16 × 2 = 32 bytes, and its memory is sealed against
// shrinking and growing. Bytes written as 0x5A show up at byte 31 of a surface adopted from a
// duplicate descriptor, so both map the same memory.
TEST(XPCSurface, MadeSurfacesAreSealedAndAdoptedOnlyWhenSafe) {
    auto surface = xpc::Surface::create(4, 2, 16, xpc::Surface::pixelFormat32BGRA, "sRGB");
    EXPECT_TRUE(surface.isWritable());
    EXPECT_EQ(surface.allocationSize(), 32u);
    const int seals = ::fcntl(surface.fileHandle().fileDescriptor(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
    std::memset(surface.baseAddress(), 0x5a, surface.allocationSize());

    std::string problem;
    auto adopted = xpc::Surface::adopt(xpc::FileHandle::duplicate(surface.fileHandle().fileDescriptor()), 4, 2, 16,
                                       xpc::Surface::pixelFormat32BGRA, "sRGB", problem);
    ASSERT_TRUE(adopted) << problem;
    EXPECT_EQ(static_cast<int>(adopted->baseAddress()[31]), 0x5a);

    // With height 4 the surface would need 64 bytes, more than the 32 this memory holds, so
    // adoption is refused.
    EXPECT_FALSE(xpc::Surface::adopt(xpc::FileHandle::duplicate(surface.fileHandle().fileDescriptor()), 4, 4, 16,
                                     xpc::Surface::pixelFormat32BGRA, "sRGB", problem));
    // This memory holds 64 bytes, enough for 4×2 at 16 bytes per row, but it carries no seals, so
    // adoption is refused.
    const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(unsealed, 64), 0);
    EXPECT_FALSE(xpc::Surface::adopt(xpc::FileHandle::adopt(unsealed), 4, 2, 16, 0, "sRGB", problem));
    // A zero width, a 3-byte row and a width past maximumDimension each make create throw.
    EXPECT_THROW(xpc::Surface::create(0, 2, 16, 0, "sRGB"), std::invalid_argument);
    EXPECT_THROW(xpc::Surface::create(4, 2, 3, 0, "sRGB"), std::invalid_argument);
    EXPECT_THROW(xpc::Surface::create(xpc::Surface::maximumDimension + 1, 1, xpc::Surface::maximumDimension + 1, 0, ""),
                 std::invalid_argument);
}

}  // namespace
