// The layer through a real dbus-daemon and a test service started by activation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/XPC/Listener.hpp"
#include "Platform/XPC/XPCError.hpp"
#include "tests/Platform/XPC/TestProtocol.hpp"
#include "tests/Platform/XPC/XPCTestSupport.hpp"
#include "tests/Support/DBus/UnreachableService.hpp"

namespace xpctest {
namespace {

using xpc::Arguments;
using xpc::Bytes;
using xpc::Value;
namespace Code = xpc::XPCErrorCode;

// ----- Activation and plain calls -----

TEST(XPCConnection, ConnectingByNameStartsTheServiceFromItsServiceFile) {
    // TestClient connects by service name, which starts the service on first use. The ping replies
    // with no values. The peer's name starts with ':', the form of a unique bus name, and differs
    // from the client's own name.
    TestClient client;
    EXPECT_TRUE(client.call("pingWithReply:").empty());
    EXPECT_EQ(client.connection->peerName().rfind(':', 0), 0u) << client.connection->peerName();
    EXPECT_NE(client.connection->peerName(), client.connection->localName());
}

TEST(XPCConnection, EveryArgumentTypeRoundTrips) {
    TestClient client;
    struct Case {
        std::string text;
        std::int64_t number;
        bool flag;
        double real;
        Bytes data;
    };
    // The edge values are empty and 4096-character strings, non-ASCII text, both ends of int64,
    // negative zero, infinity and 1000 zero bytes.
    const Case cases[] = {
        {"", 0, false, 0.0, {}},
        {"hello", 1, true, 1.5, {1, 2, 3}},
        {"Grüße … — ×", std::numeric_limits<std::int64_t>::min(), false, -0.0, Bytes(1000, 0)},
        {std::string(4096, 'x'), std::numeric_limits<std::int64_t>::max(), true,
         std::numeric_limits<double>::infinity(), Bytes{0, 255, 0}},
    };
    for (const auto& c : cases) {
        auto reply = client.call("echoString:number:flag:real:data:reply:", {c.text, c.number, c.flag, c.real, c.data});
        ASSERT_EQ(reply.size(), 5u);
        EXPECT_EQ(reply[0].string(), c.text);
        EXPECT_EQ(reply[1].int64(), c.number);
        EXPECT_EQ(reply[2].boolean(), c.flag);
        EXPECT_EQ(reply[3].float64(), c.real);
        // Negative zero compares equal to zero, so its sign is checked separately.
        EXPECT_EQ(std::signbit(reply[3].float64()), std::signbit(c.real));
        EXPECT_EQ(reply[4].bytes(), c.data);
    }
    // NaN never equals itself, so it is checked on its own with isnan.
    auto nan = client.call("echoString:number:flag:real:data:reply:",
                           {"", 0, false, std::numeric_limits<double>::quiet_NaN(), Bytes{}});
    EXPECT_TRUE(std::isnan(nan[3].float64()));

    for (bool withValues : {false, true}) {
        // A default Value is the absent case of an optional, and both absent and present values
        // must come back as sent.
        Value text = withValues ? Value(std::string("present")) : Value();
        Value data = withValues ? Value(Bytes{9, 8}) : Value();
        auto reply = client.call("echoOptionalString:data:reply:", {text, data});
        EXPECT_EQ(reply[0].optionalString(), withValues ? std::optional<std::string>("present") : std::nullopt);
        EXPECT_EQ(reply[1].optionalBytes(), withValues ? std::optional<Bytes>(Bytes{9, 8}) : std::nullopt);
    }
}

TEST(XPCConnection, EachConnectionHasItsOwnObjectAndItsCallsArriveInOrder) {
    // Two connections each send 200 interleaved one-way records. Each connection has its own
    // object on the service, so each reply lists only its own records, "a0,a1,...,a199", in the
    // order sent. The synchronous call comes after all the sends because a connection's calls are
    // handled in order.
    TestClient first, second;
    std::string expectedFirst, expectedSecond;
    for (int i = 0; i < 200; ++i) {
        first.proxy->send("record:", {"a" + std::to_string(i)});
        second.proxy->send("record:", {"b" + std::to_string(i)});
        expectedFirst += (i ? "," : "") + ("a" + std::to_string(i));
        expectedSecond += (i ? "," : "") + ("b" + std::to_string(i));
    }
    EXPECT_EQ(first.call("recordedWithReply:")[0].string(), expectedFirst);
    EXPECT_EQ(second.call("recordedWithReply:")[0].string(), expectedSecond);
}

TEST(XPCConnection, RepliesAndErrorsRunOnTheConnectionQueueInArrivalOrder) {
    TestClient client;
    // Fifty asynchronous pings are sent, and their reply blocks must run in the order sent, so the
    // vector reads back as its own indices 0 to 49.
    auto order = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 50; ++i)
        client.proxy->call("pingWithReply:", {}, [order, i, record = client.record](Arguments) {
            record->update([&] { order->push_back(i); });
        });
    ASSERT_TRUE(client.record->waitUntil([&] { return order->size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*order)[i], i);
}

// The service answers from a thread of its own after its handler has returned, and the reply must
// still reach the caller.
TEST(XPCConnection, AReplyMaySendFromAnotherThreadAfterTheHandlerReturned) {
    TestClient client;
    EXPECT_EQ(client.call("replyFromOtherThreadWithReply:")[0].string(), "from another thread");
}

// ----- Replies that never come -----

TEST(XPCConnection, AReplyBlockReleasedUncalledSendsNothingAndTheCallFailsWhenTheConnectionEnds) {
    // The service releases the reply block without calling it. Nothing is sent, so the call stays
    // pending until close ends the connection. It then fails through the error handler with
    // connectionInvalid, and its reply block never runs.
    TestClient client;
    auto replied = std::make_shared<bool>(false);
    client.proxy->call("dropReplyWithReply:", {}, [replied](Arguments) { *replied = true; });
    // Calls are handled in order, so the drop has happened once this answer is back.
    client.call("pingWithReply:");
    client.close();
    ASSERT_TRUE(client.record->waitUntil([&] { return !client.record->errors.empty(); }));
    // replied is written on the connection queue, so it is read under the record's lock.
    std::lock_guard lock(client.record->mutex);
    EXPECT_FALSE(*replied);
    EXPECT_EQ(client.record->errors, std::vector<std::int64_t>{Code::connectionInvalid});
}

TEST(XPCConnection, APendingCallFailsThroughTheErrorHandlerWhenTheServiceExits) {
    TestClient client;
    client.proxy->call("holdReplyWithReply:", {}, [](Arguments) { ADD_FAILURE() << "a held reply arrived"; });
    // This ping is answered only after the hold was handled, since calls are handled in order, so
    // exitNow comes after it.
    client.call("pingWithReply:");
    client.proxy->send("exitNow", {});
    // When the service exits, the held call fails with connectionInterrupted and the interruption
    // handler runs, but the connection is not invalidated.
    ASSERT_TRUE(
        client.record->waitUntil([&] { return !client.record->errors.empty() && client.record->interruptions == 1; }));
    {
        std::lock_guard lock(client.record->mutex);
        EXPECT_EQ(client.record->errors, std::vector<std::int64_t>{Code::connectionInterrupted});
        EXPECT_EQ(client.record->invalidations, 0);
    }
    // An interrupted connection takes no more calls; invalidating it still runs its handler once.
    EXPECT_THROW(client.call("pingWithReply:"), platform::PlatformError);
    client.close();
    client.connection->invalidate();
    std::lock_guard lock(client.record->mutex);
    EXPECT_EQ(client.record->interruptions, 1);
    EXPECT_EQ(client.record->invalidations, 1);
}

TEST(XPCConnection, AServiceThatVanishesMidCallFailsTheCallAsInterrupted) {
    TestClient client;
    try {
        // The service dies while handling this call, so the waiting synchronous call throws
        // connectionInterrupted instead of hanging.
        client.call("crashWithReply:");
        FAIL() << "the call did not fail";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), Code::connectionInterrupted) << error.what();
    }
    ASSERT_TRUE(client.record->waitUntil([&] { return client.record->interruptions == 1; }));
    // The next connection starts a fresh service.
    TestClient next;
    EXPECT_NO_THROW(next.call("pingWithReply:"));
}

// ----- Service-to-client calls -----

TEST(XPCConnection, TheServiceCallsTheClientWithASurfaceAndGetsItsReply) {
    // The service calls the client's receiveFrame with an 8 by 4 surface of 32 bytes a row, 4 × 32
    // = 128 bytes. "acknowledged" comes back after the client has answered that call, so the frame
    // is recorded by then.
    TestClient client;
    EXPECT_EQ(client.call("sendFrameWithReply:")[0].string(), "acknowledged");
    std::lock_guard lock(client.record->mutex);
    ASSERT_EQ(client.record->frames.size(), 1u);
    const auto& frame = client.record->frames[0];
    EXPECT_EQ(frame.width(), 8);
    EXPECT_EQ(frame.height(), 4);
    EXPECT_EQ(frame.bytesPerRow(), 32);
    EXPECT_EQ(frame.pixelFormat(), xpc::Surface::pixelFormat32BGRA);
    EXPECT_EQ(frame.colorSpace(), "sRGB");
    // The ASSERT keeps the loop from reading past a smaller allocation. Inside the loop, an ASSERT
    // stops at the first wrong byte instead of reporting every one.
    ASSERT_EQ(frame.allocationSize(), 128u);
    for (std::size_t i = 0; i < frame.allocationSize(); ++i)
        ASSERT_EQ(static_cast<int>(frame.baseAddress()[i]), static_cast<int>(i % framePatternModulus));
}

TEST(XPCConnection, OneWayCallsReachTheClient) {
    // Two one-way calls from the service reach the client in the order they were sent.
    TestClient client;
    client.proxy->send("notifyClient:", {"first"});
    client.proxy->send("notifyClient:", {"second"});
    ASSERT_TRUE(client.record->waitUntil([&] { return client.record->progress.size() == 2; }));
    std::lock_guard lock(client.record->mutex);
    EXPECT_EQ(client.record->progress, (std::vector<std::string>{"first", "second"}));
}

TEST(XPCConnection, TheServicesPendingRequestFailsThroughItsErrorHandlerWhenTheClientLeaves) {
    // The service outlives each test, so its event log may already hold client errors; exactly one
    // more is expected.
    const auto before = occurrences(serviceEvents(), "client-error:");
    {
        // This client records the frame but never answers it, and leaves with the service's call
        // still pending.
        TestClient client({.exportsObject = true, .acknowledgesFrames = false});
        client.call("sendUnansweredFrameWithReply:");
        ASSERT_TRUE(client.record->waitUntil([&] { return client.record->frames.size() == 1; }));
    }
    std::string events;
    TestClient observer;
    // Polls up to 6000 times, 10 ms apart, giving about 60 s for the service to notice the client
    // is gone.
    for (int i = 0; i < 6000; ++i) {
        events = observer.call("eventsWithReply:")[0].string();
        if (occurrences(events, "client-error:") > before) break;
        ::usleep(10000);
    }
    EXPECT_EQ(occurrences(events, "client-error:"), before + 1) << events;
    // The frame was never acknowledged, so the pending request can only have ended through the
    // error handler.
    EXPECT_EQ(events.find("frame-acknowledged"), std::string::npos);
}

TEST(XPCConnection, AClientWithoutAnExportedObjectGivesTheServiceNoProxy) {
    // Without an exported object, the client offers nothing to call back, and the service gets no
    // proxy for it.
    TestClient without({.exportsObject = false});
    EXPECT_FALSE(without.call("hasClientProxyWithReply:")[0].boolean());
    TestClient with;
    EXPECT_TRUE(with.call("hasClientProxyWithReply:")[0].boolean());
}

// ----- File handles and surfaces -----

class XPCFiles : public ::testing::Test {
protected:
    // mkstemp replaces the XXXXXX in place, so pattern holds the real name afterwards. The file
    // starts as 0123456789.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "sonaric-xpc-file-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        ASSERT_GE(fd, 0);
        path = pattern;
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        ::close(fd);
    }
    void TearDown() override { std::filesystem::remove(path); }
    // Wraps a fresh close-on-exec descriptor of the file as a FileHandle that owns it.
    xpc::FileHandle open(int flags) { return xpc::FileHandle::adopt(::open(path.c_str(), flags | O_CLOEXEC)); }
    std::filesystem::path path;
};

TEST_F(XPCFiles, AHandleSharesItsOffsetAndKeepsItsAccessMode) {
    TestClient client;
    auto readOnly = open(O_RDONLY);
    ASSERT_EQ(::lseek(readOnly.fileDescriptor(), 2, SEEK_SET), 2);
    // The offset is 2 and the service reads 3 bytes, so it gets "234". reply[1] is the access mode
    // the service saw.
    auto reply = client.call("readHandle:count:reply:", {readOnly, std::int64_t{3}});
    EXPECT_EQ(reply[0].string(), "234");
    EXPECT_EQ(reply[1].int64(), O_RDONLY);
    // The service read through the same open file description: our offset moved with it.
    EXPECT_EQ(::lseek(readOnly.fileDescriptor(), 0, SEEK_CUR), 5);
    // The service's write through the read-only handle fails, and the service reports -EBADF.
    EXPECT_EQ(client.call("writeHandle:text:reply:", {readOnly, "no"})[0].int64(), -EBADF);

    auto readWrite = open(O_RDWR);
    // Writing "ab" at offset 0 leaves the shared offset at 2 and the file as "ab23456789". pread
    // reads at 0 without moving the offset.
    EXPECT_EQ(client.call("writeHandle:text:reply:", {readWrite, "ab"})[0].int64(), 2);
    EXPECT_EQ(::lseek(readWrite.fileDescriptor(), 0, SEEK_CUR), 2);
    char text[11] = {};
    ASSERT_EQ(::pread(readWrite.fileDescriptor(), text, 10, 0), 10);
    EXPECT_STREQ(text, "ab23456789");
}

TEST_F(XPCFiles, AHandleComesBackFromTheServiceWithItsOffset) {
    TestClient client;
    // The service made this file and left its offset at 5. The rest of the file reads "by the
    // service", and the received descriptor is close-on-exec.
    auto handle = client.call("makeFileWithReply:")[0].fileHandle();
    ASSERT_TRUE(handle);
    EXPECT_EQ(::lseek(handle.fileDescriptor(), 0, SEEK_CUR), 5);
    char text[64] = {};
    ASSERT_GT(::read(handle.fileDescriptor(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "by the service");
    EXPECT_EQ(::fcntl(handle.fileDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(XPCFiles, DroppedRequestsCloseTheServicesCopiesOfTheirDescriptors) {
    TestClient client;
    auto handle = open(O_RDONLY);
    const auto before = client.call("descriptorCountWithReply:")[0].int64();
    // Sends 1000 requests whose replies the service drops, each carrying a copy of the descriptor.
    // Calls are handled in order, so the final count is taken after all of them; it must equal the
    // first, which means every copy was closed.
    for (int i = 0; i < 1000; ++i) client.proxy->call("dropHandle:reply:", {handle}, [](Arguments) {});
    EXPECT_EQ(client.call("descriptorCountWithReply:")[0].int64(), before);
}

TEST(XPCSurfaces, ThePeerReadsASurfaceWithItsGeometry) {
    TestClient client;
    // The surface is 16 by 8 with 80 bytes a row, and each byte is i * 7 kept to 8 bits. The
    // service reports the geometry, format and colour space, plus the sum of every byte it read.
    auto surface = xpc::Surface::create(16, 8, 80, xpc::Surface::pixelFormat32BGRA, "sRGB");
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < surface.allocationSize(); ++i) {
        surface.baseAddress()[i] = static_cast<std::byte>(i * 7);
        sum += static_cast<std::uint8_t>(i * 7);
    }
    EXPECT_EQ(client.call("describeSurface:reply:", {surface})[0].string(),
              "16x8 80 " + std::to_string(xpc::Surface::pixelFormat32BGRA) + " sRGB " + std::to_string(sum));
}

// ----- Refusal, access and the ends of connections -----

TEST(XPCConnection, ARefusedConnectionIsInvalidatedAndItsCallsFail) {
    {
        // Arms the service to refuse the next connection; this client goes away at the end of the
        // block.
        TestClient gatekeeper;
        gatekeeper.call("refuseNextConnectionWithReply:");
    }
    TestClient refused;
    refused.proxy->call("pingWithReply:", {}, [](Arguments) { ADD_FAILURE() << "a refused connection got a reply"; });
    // The queued ping fails with connectionInvalid and the connection is invalidated once. The
    // kept reason begins with the refusal's bus error name.
    ASSERT_TRUE(refused.record->waitUntil(
        [&] { return refused.record->invalidations == 1 && refused.record->errors.size() == 1; }));
    EXPECT_EQ(refused.record->errors[0], Code::connectionInvalid);
    EXPECT_THROW(refused.call("pingWithReply:"), platform::PlatformError);
    EXPECT_EQ(refused.connection->invalidationReason().rfind("com.ostrel.XPC.Error.ConnectionRefused: ", 0), 0u)
        << refused.connection->invalidationReason();
    TestClient next;
    EXPECT_NO_THROW(next.call("pingWithReply:"));
    next.close();
    // A connection closed by its own side keeps an empty reason.
    EXPECT_EQ(next.connection->invalidationReason(), "") << "a connection that was made ends for no bus error";
}

TEST(XPCConnection, OnlyTheConnectingClientMayCallItsEndpointAndOnlyTheServiceItsObject) {
    TestClient client;
    client.call("pingWithReply:");
    // A second, unrelated bus connection tries two calls. A call to the service's endpoint for
    // this client and a forged progress call to the client's own object are both AccessDenied. The
    // client sees no progress and keeps working.
    RawBus stranger;
    sd_bus_message* message = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(stranger.bus(), &message, client.connection->peerName().c_str(),
                                             client.connection->remoteObjectPath().c_str(), "com.ostrel.XPC.Object",
                                             "pingWithReply_"),
              0);
    EXPECT_EQ(stranger.call(message), "org.freedesktop.DBus.Error.AccessDenied");
    ASSERT_GE(sd_bus_message_new_method_call(stranger.bus(), &message, client.connection->localName().c_str(),
                                             "/com/ostrel/XPC/Client", "com.ostrel.XPC.Object", "progress_"),
              0);
    ASSERT_GE(sd_bus_message_append(message, "s", "forged"), 0);
    EXPECT_EQ(stranger.call(message), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_NO_THROW(client.call("pingWithReply:"));
    std::lock_guard lock(client.record->mutex);
    EXPECT_TRUE(client.record->progress.empty());
}

TEST(XPCConnection, AServiceThatInvalidatesTheConnectionRunsTheClientsInvalidationHandlerOnce) {
    TestClient client;
    // The service ends the connection itself. The handler runs once even though invalidate is
    // called twice more afterwards, and no interruption is reported.
    client.proxy->send("invalidateConnection", {});
    ASSERT_TRUE(client.record->waitUntil([&] { return client.record->invalidations == 1; }));
    EXPECT_THROW(client.call("pingWithReply:"), platform::PlatformError);
    client.connection->invalidate();
    client.connection->invalidate();
    TestClient observer;
    observer.call("pingWithReply:");
    std::lock_guard lock(client.record->mutex);
    EXPECT_EQ(client.record->invalidations, 1);
    EXPECT_EQ(client.record->interruptions, 0);
}

TEST(XPCConnection, TheServiceSeesEachLeavingClientOnce) {
    // Three clients connect, ping and leave, each at the end of one pass through the loop.
    for (int i = 0; i < 3; ++i) {
        TestClient client;
        client.call("pingWithReply:");
    }
    TestClient observer;
    const auto events = observer.call("eventsWithReply:")[0].string();
    // Each connection counts its own closes; a second run of either handler would show as ":2".
    EXPECT_EQ(events.find(":2;"), std::string::npos) << events;
}

TEST(XPCConnection, AClientOfAServiceNobodyProvidesIsInvalidated) {
    // Nothing on the private bus provides this name, so the call fails with connectionInvalid and
    // the connection is invalidated.
    auto connection = xpc::Connection::connectToService("com.ostrel.NoSuchService", privateBus().address());
    connection->setRemoteObjectInterface(serviceInterface());
    auto record = std::make_shared<ClientRecord>();
    connection->setInvalidationHandler([record] { record->update([&] { ++record->invalidations; }); });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler({});
    try {
        proxy->callSynchronously("pingWithReply:", {});
        ADD_FAILURE() << "a call to a missing service succeeded";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), Code::connectionInvalid);
    }
    EXPECT_TRUE(record->waitUntil([&] { return record->invalidations == 1; }));
}

// The session bus as a program without one finds it: its address unset, and the listed variables
// set, for the life of the object.
class SessionBusEnvironment {
public:
    // Saves whichever of the two variables are set and unsets the address, so the bus must be
    // found without it. It then sets each NAME=value entry, split at its first '='.
    explicit SessionBusEnvironment(const std::vector<std::string>& variables) {
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (const auto& variable : variables) {
            const auto equals = variable.find('=');
            ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
    }
    // Unsets both variables and puts back what was saved, so a variable that was unset before
    // stays unset.
    ~SessionBusEnvironment() {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Not copyable, so the saved values are restored only once.
    SessionBusEnvironment(const SessionBusEnvironment&) = delete;
    SessionBusEnvironment& operator=(const SessionBusEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// A connection that cannot be made says why, as the bus said it (or why there was no bus): the
// connection keeps the reason, and the error of every call carries it beside the platform's text,
// whether the call was made before resume() or after the connection had ended.
TEST(XPCConnection, AConnectionThatCannotBeMadeKeepsTheReasonTheBusGave) {
    const auto scratch = std::filesystem::path(::testing::TempDir()) / ("xpc-unreachable-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    {
        dbustest::UnreachableService unreachable(scratch, serviceName);
        // Each way gives either a bus address, or an empty address with the environment to find
        // the session bus by, along with the parts the reason must contain.
        for (const auto& way : unreachable.ways()) {
            SCOPED_TRACE(way.what);
            std::optional<SessionBusEnvironment> session;
            if (way.address.empty()) session.emplace(way.environment);
            auto connection = xpc::Connection::connectToService(serviceName, way.address);
            auto record = std::make_shared<ClientRecord>();
            auto texts = std::make_shared<std::vector<std::string>>();
            connection->setRemoteObjectInterface(serviceInterface());
            connection->setInvalidationHandler([record] { record->update([&] { ++record->invalidations; }); });
            auto proxy = connection->remoteObjectProxyWithErrorHandler([record, texts](const platform::PlatformError& error) {
                record->update([&] {
                    record->errors.push_back(error.code());
                    texts->push_back(error.errorDescription());
                });
            });
            // Queued before resume(); this call must fail and never reply.
            proxy->call("pingWithReply:", {}, [](Arguments) { ADD_FAILURE() << "a reply without a service"; });
            connection->resume();
            // The environment is restored straight after resume(), so the connection must already
            // have read what it needs from it.
            session.reset();
            ASSERT_TRUE(record->waitUntil([&] { return record->invalidations == 1 && record->errors.size() == 1; }));
            const auto reason = connection->invalidationReason();
            for (const auto& part : way.reason) EXPECT_NE(reason.find(part), std::string::npos) << part << " in " << reason;
            // The expected text pairs the platform's error text with the kept reason, and
            // xpcErrorDetail gives back the reason on its own.
            const auto expected = xpc::makeXPCError(Code::connectionInvalid, reason).errorDescription();
            std::lock_guard lock(record->mutex);
            EXPECT_EQ(record->errors[0], Code::connectionInvalid);
            EXPECT_EQ(texts->at(0), expected) << "a call made before resume()";
            try {
                proxy->callSynchronously("pingWithReply:", {});
                ADD_FAILURE() << "a call on an invalidated connection succeeded";
            } catch (const platform::PlatformError& error) {
                EXPECT_EQ(error.code(), Code::connectionInvalid);
                EXPECT_EQ(error.errorDescription(), expected) << "a call made after the end";
                EXPECT_EQ(xpc::xpcErrorDetail(error), reason);
            }
        }
    }
    std::filesystem::remove_all(scratch);
}

TEST(XPCConnection, ABusThatAnswersLaterThanSdBusWaitsFailsNoCall) {
    // sd-bus gives up on a call to the bus daemon after $SYSTEMD_BUS_TIMEOUT (25 s unless set), which
    // a loaded machine can exceed. A microsecond here makes every answer to the service's own
    // bus calls late (its name request, match rules, checks that a client is still there); each must
    // still be waited for, and every call made and answered.
    dbustest::PrivateBus slowBus({XPC_TEST_SERVICE_DIR}, {{"SYSTEMD_BUS_TIMEOUT", "1us"}});
    // Six connections in turn. Each ping must be answered with no error, interruption or
    // invalidation despite the late answers.
    for (int i = 0; i < 6; ++i) {
        auto connection = xpc::Connection::connectToService(serviceName, slowBus.address());
        auto record = std::make_shared<ClientRecord>();
        connection->setRemoteObjectInterface(serviceInterface());
        connection->setInvalidationHandler([record] { record->update([&] { ++record->invalidations; }); });
        connection->setInterruptionHandler([record] { record->update([&] { ++record->interruptions; }); });
        connection->resume();
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [record](const platform::PlatformError& error) { record->update([&] { record->errors.push_back(error.code()); }); });
        auto replies = std::make_shared<int>(0);
        proxy->call("pingWithReply:", {}, [record, replies](Arguments) { record->update([&] { ++*replies; }); });
        EXPECT_TRUE(record->waitUntil([&] { return *replies == 1 || !record->errors.empty(); })) << "call " << i;
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(*replies, 1) << "call " << i;
        EXPECT_TRUE(record->errors.empty()) << "call " << i << " failed with " << record->errors.front();
        EXPECT_EQ(record->interruptions, 0) << "call " << i;
        EXPECT_EQ(record->invalidations, 0) << "call " << i;
        connection->invalidate();
    }
}

// ----- Listeners -----

class PingDelegate : public xpc::ListenerDelegate {
public:
    // Accepts every connection: it exports a handler that answers ping with no values, resumes the
    // connection and returns true.
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        auto methods = std::make_shared<xpc::ExportedMethods>();
        methods->on("pingWithReply:", [](xpc::Invocation& call) { call.reply(); });
        connection->setExportedInterface(serviceInterface());
        connection->setExportedObject(methods);
        connection->resume();
        return true;
    }
};

TEST(XPCListener, AListenerCannotTakeANameAnotherProcessOwns) {
    // The client's ping starts the test service, which then owns serviceName. A listener in this
    // process asking for the same name fails on resume with connectionInvalid, saying the name is
    // already owned.
    TestClient client;
    client.call("pingWithReply:");
    auto listener = xpc::Listener::make(serviceName, privateBus().address());
    try {
        listener->resume();
        ADD_FAILURE() << "a second owner took the name";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), Code::connectionInvalid);
        EXPECT_EQ(xpc::xpcErrorDetail(error),
                  "the name \"" + std::string(serviceName) + "\" is already owned by another connection to the bus");
    }
}

// Holds a listener's accept task after it has posted the delegate's answer, for as long as the test
// looks: the window in which the client's first call can already have been answered.
struct HeldAcceptTask {
    // All state is static because hook, a static function, must reach it without an object.
    // listener picks the one listener the hook acts on.
    static inline std::atomic<xpc::Listener*> listener{nullptr};
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool held = false;
    static inline bool released = false;

    // Blocks that listener's accept task at the answered seam, after signalling held, until
    // release(); other listeners and seams pass straight through. wait drops the mutex while
    // blocked, so waitUntilHeld and release can take it.
    static void hook(xpc::Listener& at, xpc::Listener::Seam seam) {
        if (&at != listener.load() || seam != xpc::Listener::Seam::answered) return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
    }
    static bool waitUntilHeld() {
        std::unique_lock lock(mutex);
        // Waits at most hangGuard for a task to be held.
        return changed.wait_for(lock, hangGuard, [] { return held; });
    }
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Clears both flags before installing the hook, so state left by an earlier test is never read
    // as this one's.
    explicit HeldAcceptTask(xpc::Listener& at) {
        {
            std::lock_guard lock(mutex);
            held = released = false;
        }
        listener.store(&at);
        xpc::Listener::setSeamHook(hook);
    }
    // Lets every held task go on, whatever the test saw.
    ~HeldAcceptTask() {
        release();
        xpc::Listener::setSeamHook(nullptr);
        listener.store(nullptr);
    }
};

TEST(XPCListener, InvalidatingTheListenerInvalidatesItsConnectionsAndLetsTheDelegateGo) {
    auto delegate = std::make_shared<PingDelegate>();
    std::weak_ptr<PingDelegate> weakDelegate = delegate;
    auto listener = xpc::Listener::make("com.ostrel.XPCInProcess", privateBus().address());
    // Installed before resume(), so the first accept task is caught at its answered seam.
    HeldAcceptTask hold(*listener);
    listener->setDelegate(delegate);
    listener->resume();

    auto connection = xpc::Connection::connectToService("com.ostrel.XPCInProcess", privateBus().address());
    auto record = std::make_shared<ClientRecord>();
    connection->setRemoteObjectInterface(serviceInterface());
    connection->setInvalidationHandler([record] { record->update([&] { ++record->invalidations; }); });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler({});
    // The first connection is accepted and answered, and its accept task is then held.
    EXPECT_NO_THROW(proxy->callSynchronously("pingWithReply:", {}));
    ASSERT_TRUE(HeldAcceptTask::waitUntilHeld()) << "the accept task never passed the point after its answer";

    // The listener holds its delegate weakly: once the owner lets go, connections are refused. An
    // accept task still running after its answer holds it no longer.
    delegate.reset();
    EXPECT_TRUE(weakDelegate.expired()) << "the accept task still held the delegate after answering the client";
    HeldAcceptTask::release();
    // With the delegate gone, a new connection is refused and its call throws.
    auto refused = xpc::Connection::connectToService("com.ostrel.XPCInProcess", privateBus().address());
    refused->setRemoteObjectInterface(serviceInterface());
    refused->resume();
    EXPECT_THROW(refused->remoteObjectProxyWithErrorHandler({})->callSynchronously("pingWithReply:", {}),
                 platform::PlatformError);

    // Invalidating the listener ends the first connection: its handler runs once and later calls
    // throw.
    listener->invalidate();
    EXPECT_TRUE(record->waitUntil([&] { return record->invalidations == 1; }));
    EXPECT_THROW(proxy->callSynchronously("pingWithReply:", {}), platform::PlatformError);
    connection->invalidate();
}

}  // namespace
}  // namespace xpctest
