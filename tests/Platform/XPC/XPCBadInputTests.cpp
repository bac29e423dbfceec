// Hostile messages, sent behind the layer's back: each gets a D-Bus error and the service lives on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/Platform/XPC/XPCTestSupport.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"

namespace xpctest {
namespace {

// The error name that most of the malformed calls must get back.
constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// One hostile call. member is the raw bus member name, the selector with its colons turned to
// underscores. fill appends the body and returns sd-bus's result, which is negative on failure.
// expectedError is the error name the service must answer with.
struct BadMessage {
    const char* name;
    const char* member;
    std::function<int(sd_bus_message*)> fill;
    const char* expectedError;
};

// Returns an anonymous memory file of size bytes, sealed against shrinking and growing when sealed
// is true, or -1 if it cannot be made or sized. The surface cases below vary either the seal or
// the size against the geometry claimed.
int memfdOfSize(off_t size, bool sealed) {
    const int fd = ::memfd_create("bad-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return -1;
    if (sealed) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return fd;
}

// Appends one surface in its wire form: a descriptor, width, height, bytes per row, a format word
// and a colour-space name. It then closes the local descriptor, since sd-bus keeps its own
// duplicate in the message.
int appendSurface(sd_bus_message* message, int fd, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow) {
    int r = sd_bus_message_append(message, "(hxxxus)", fd, width, height, bytesPerRow, 0x42475241u, "sRGB");
    ::close(fd);
    return r;
}

// Every case goes over one raw connection, and each must be answered with its expected error name.
// The closing ping, answered without error, shows the service survived them all.
TEST(XPCBadInput, EveryMalformedMessageGetsADBusErrorAndTheServiceLivesOn) {
    // The oversized string is (1 << 20) + 1 = 1048577 bytes, one past 1 MiB. The optional case
    // puts two strings in an array that may hold one. The too-small surface claims 4 rows of 8
    // bytes, 32 bytes, over 16 bytes of memory.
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
             // The write end is closed at once, so the read end sent as a surface is a descriptor
             // that is not a memory file at all.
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
    // connect fills peer with the service's unique name and returns the object path of this
    // connection's endpoint. The calls below go there directly, beneath the xpc layer.
    const auto endpoint = raw.connect(peer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* message = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(raw.bus(), &message, peer.c_str(), endpoint.c_str(),
                                                 "com.ostrel.XPC.Object", c.member),
                  0);
        // Asserted, so that a message that could not be built is never taken for the service's
        // verdict.
        ASSERT_GE(c.fill(message), 0);
        // call returns the error name of the answer, or an empty string for a plain return.
        EXPECT_EQ(raw.call(message), c.expectedError);
    }
    sd_bus_message* ping = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(raw.bus(), &ping, peer.c_str(), endpoint.c_str(), "com.ostrel.XPC.Object",
                                             "pingWithReply_"),
              0);
    EXPECT_EQ(raw.call(ping), "");
}

// A Connect on the listener object whose argument is not an object path is answered InvalidArgs.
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
    // The body matches record:'s one string argument, so the only thing out of place is the wait
    // for an answer.
    ASSERT_GE(sd_bus_message_append(message, "s", "expects an answer"), 0);
    EXPECT_EQ(raw.call(message), "");
}

// An address given that is not one is refused as such, saying what one looks like: sd-bus skipped
// it and said only "Connection refused". A well-formed address whose bus is not there still says
// what connecting to it met. The session bus's address in the environment is judged the same way.
TEST(XPCBadInput, ABusAddressThatIsNotOneIsRefusedAsSuch) {
    // A scratch directory named by the process id, emptied first so that a rerun starts clean.
    const auto scratch = std::filesystem::path(::testing::TempDir()) / ("xpc-addresses-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    // A socket file that nobody listens on: a connection to it is refused.
    const std::string deaf = "unix:path=" + (scratch / "deaf").string();
    {
        // The socket is bound, which leaves a socket file behind, but it never listens and is
        // closed at once, so any connect to that file is refused.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const std::string path = (scratch / "deaf").string();
        // The path must fit in sun_path with room for the terminator, which the zeroed struct
        // already holds.
        ASSERT_LT(path.size(), sizeof name.sun_path);
        std::copy(path.begin(), path.end(), name.sun_path);
        ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&name), sizeof name), 0);
        ::close(socket);
    }
    // No file exists at this path, so connecting to it meets ENOENT.
    const std::string nowhere = "unix:path=" + (scratch / "nothing-here").string();
    const auto notATransport = [](const std::string& text, const char* transport) {
        return "not a D-Bus address: \"" + text + "\": \"" + transport +
               "\" is no transport the bus speaks (it speaks unix, tcp, unixexec, x-machine-unix)";
    };
    const auto notAnAddress = [](const std::string& text) {
        return "not a D-Bus address: \"" + text +
               "\": expected transport:key=value,..., such as unix:path=/run/user/1000/bus";
    };
    const auto atTheAddress = [](const std::string& address, const char* reason) {
        return "cannot connect to the message bus at \"" + address + "\": " + reason;
    };
    const auto atTheSessionAddress = [](const std::string& address, const char* reason) {
        return "cannot connect to the session bus at \"" + address + "\" (DBUS_SESSION_BUS_ADDRESS): " + reason;
    };
    // When session is set, the address goes into DBUS_SESSION_BUS_ADDRESS and an empty address is
    // passed, so the connection falls back to the session bus. A list is judged as a whole: one
    // bad entry rejects it even after a good one, before the deaf socket is tried.
    const struct {
        const char* name;
        std::string address;  // given to the connection, or else the session bus's
        bool session;
        std::string reason;
    } cases[] = {
        {"a word", "garbage", false, notAnAddress("garbage")},
        {"no transport", ":path=/run/bus", false, notAnAddress(":path=/run/bus")},
        {"a key without a value", "unix:path", false, notAnAddress("unix:path")},
        {"a value without a key", "unix:=/run/bus", false, notAnAddress("unix:=/run/bus")},
        {"separators alone", ";", false, notAnAddress(";")},
        {"a second entry that is not one", deaf + ";garbage", false, notAnAddress(deaf + ";garbage")},
        // sd-bus skips an entry whose transport it does not know, and said only "Connection refused".
        {"a misspelt transport", "unx:path=/run/bus", false, notATransport("unx:path=/run/bus", "unx")},
        {"a transport in capitals", "UNIX:path=/run/bus", false, notATransport("UNIX:path=/run/bus", "UNIX")},
        {"a misspelt transport after a good entry", deaf + ";unx:path=/run/bus", false,
         notATransport(deaf + ";unx:path=/run/bus", "unx")},
        {"a socket nobody listens on", deaf, false, atTheAddress(deaf, "Connection refused")},
        {"no socket", nowhere, false, atTheAddress(nowhere, "No such file or directory")},
        {"the session bus's: a word", "garbage", true, "DBUS_SESSION_BUS_ADDRESS is " + notAnAddress("garbage")},
        {"the session bus's: a socket nobody listens on", deaf, true, atTheSessionAddress(deaf, "Connection refused")},
        {"the session bus's: a misspelt transport", "unx:path=/run/bus", true,
         "DBUS_SESSION_BUS_ADDRESS is " + notATransport("unx:path=/run/bus", "unx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnvironment> session;
        // Only session cases set the variable, and only for this iteration.
        if (c.session) session.emplace("DBUS_SESSION_BUS_ADDRESS", c.address);
        auto connection = xpc::Connection::connectToService("com.ostrel.XPCTestService", c.session ? "" : c.address);
        auto record = std::make_shared<ClientRecord>();
        connection->setInvalidationHandler([record] { record->update([&] { ++record->invalidations; }); });
        connection->resume();
        // Each bad address must end the connection, running the invalidation handler exactly once
        // and leaving the reason the case expects.
        ASSERT_TRUE(record->waitUntil([&] { return record->invalidations == 1; })) << "the connection never ended";
        EXPECT_EQ(connection->invalidationReason(), c.reason);
    }
    std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace xpctest
