// Hostile messages, sent behind the layer's back: each gets a D-Bus error and the service lives on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <functional>
#include <string>

#include "tests/Platform/XPC/XPCTestSupport.hpp"

namespace xpctest {
namespace {

constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

struct BadMessage {
    const char* name;
    const char* member;
    std::function<int(sd_bus_message*)> fill;
    const char* expectedError;
};

int memfdOfSize(off_t size, bool sealed) {
    const int fd = ::memfd_create("bad-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return -1;
    if (sealed) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return fd;
}

int appendSurface(sd_bus_message* message, int fd, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow) {
    int r = sd_bus_message_append(message, "(hxxxus)", fd, width, height, bytesPerRow, 0x42475241u, "sRGB");
    ::close(fd);
    return r;
}

TEST(XPCBadInput, EveryMalformedMessageGetsADBusErrorAndTheServiceLivesOn) {
    const BadMessage cases[] = {
        {"wrong argument types", "echoString_number_flag_real_data_reply_",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "sssss", "a", "b", "c", "d", "e"); }, invalidArgs},
        {"too few arguments", "echoString_number_flag_real_data_reply_",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "sx", "a", std::int64_t{1}); }, invalidArgs},
        {"too many arguments", "pingWithReply_", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
         invalidArgs},
        {"an unknown method", "noSuchMethod_", [](sd_bus_message*) { return 0; },
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"an oversized string", "record_",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "s", std::string((1 << 20) + 1, 'x').c_str()); },
         "org.freedesktop.DBus.Error.LimitsExceeded"},
        {"two values in an optional", "echoOptionalString_data_reply_",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "asaay", 2, "a", "b", 0); }, invalidArgs},
        {"a pipe as a surface", "describeSurface_reply_",
         [](sd_bus_message* m) {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
             ::close(fds[1]);
             return appendSurface(m, fds[0], 2, 2, 8);
         },
         invalidArgs},
        {"an unsealed memfd as a surface", "describeSurface_reply_",
         [](sd_bus_message* m) { return appendSurface(m, memfdOfSize(32, false), 2, 2, 8); }, invalidArgs},
        {"a surface larger than its memory", "describeSurface_reply_",
         [](sd_bus_message* m) { return appendSurface(m, memfdOfSize(16, true), 2, 4, 8); }, invalidArgs},
        {"a surface of absurd geometry", "describeSurface_reply_",
         [](sd_bus_message* m) { return appendSurface(m, memfdOfSize(32, true), -2, 1 << 30, 8); }, invalidArgs},
    };
    RawBus raw;
    std::string peer;
    const auto endpoint = raw.connect(peer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* message = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(raw.bus(), &message, peer.c_str(), endpoint.c_str(),
                                                 "com.ostrel.XPC.Object", c.member),
                  0);
        ASSERT_GE(c.fill(message), 0);
        EXPECT_EQ(raw.call(message), c.expectedError);
    }
    sd_bus_message* ping = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(raw.bus(), &ping, peer.c_str(), endpoint.c_str(), "com.ostrel.XPC.Object",
                                             "pingWithReply_"),
              0);
    EXPECT_EQ(raw.call(ping), "");
}

TEST(XPCBadInput, AMalformedConnectIsRefused) {
    RawBus raw;
    sd_bus_message* message = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(raw.bus(), &message, "com.ostrel.XPCTestService", "/com/ostrel/XPC",
                                             "com.ostrel.XPC.Listener", "Connect"),
              0);
    ASSERT_GE(sd_bus_message_append(message, "s", "not a path"), 0);
    EXPECT_EQ(raw.call(message), invalidArgs);
}

TEST(XPCBadInput, AOneWayMethodCalledForAnAnswerGetsAnEmptyOne) {
    // A caller that waits for an answer to a one-way method gets an empty one and never hangs.
    RawBus raw;
    std::string peer;
    const auto endpoint = raw.connect(peer);
    sd_bus_message* message = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(raw.bus(), &message, peer.c_str(), endpoint.c_str(),
                                             "com.ostrel.XPC.Object", "record_"),
              0);
    ASSERT_GE(sd_bus_message_append(message, "s", "expects an answer"), 0);
    EXPECT_EQ(raw.call(message), "");
}

}  // namespace
}  // namespace xpctest
