#pragma once
// Helpers shared by the IPC tests: the private bus with the test service, a client that records what
// reaches it, and a raw bus connection for speaking to the service behind the layer's back.

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/XPC/Connection.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace xpctest {

// One private bus for the whole program; the test service is started from it on demand.
dbustest::PrivateBus& privateBus();

// A hang guard, never a speed check: the wait gives up only after a generous time.
inline constexpr auto hangGuard = std::chrono::seconds(60);

struct ClientRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> errors;
    int invalidations = 0;
    int interruptions = 0;
    std::vector<xpc::Surface> frames;
    std::vector<xpc::ReplyBlock> unansweredFrames;
    std::vector<std::string> progress;

    // Waits until `ready` holds (under the lock); false when the hang guard ran out.
    bool waitUntil(const std::function<bool()>& ready);
    void update(const std::function<void()>& change);
};

struct ClientOptions {
    bool exportsObject = true;
    bool acknowledgesFrames = true;
};

class TestClient {
public:
    explicit TestClient(ClientOptions options = {});
    ~TestClient();

    xpc::Arguments call(const std::string& selector, xpc::Arguments arguments = {});
    // Invalidates and waits for the invalidation handler.
    void close();

    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;
    std::shared_ptr<ClientRecord> record = std::make_shared<ClientRecord>();
};

// A bare sd-bus connection to the private bus, driven synchronously from the test's thread.
class RawBus {
public:
    RawBus();
    ~RawBus();
    RawBus(const RawBus&) = delete;
    RawBus& operator=(const RawBus&) = delete;

    sd_bus* bus() const noexcept { return bus_; }
    // Connects to the test service as a client exporting nothing; gives the endpoint's path and
    // fills `peer` with the service's unique name.
    std::string connect(std::string& peer);
    // Sends `message` (taking it) and waits for the answer: the D-Bus error name, or "" for a reply.
    std::string call(sd_bus_message* message);

private:
    sd_bus* bus_ = nullptr;
};

// The service's event log (see the test service), read over a fresh connection.
std::string serviceEvents();
// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace xpctest
