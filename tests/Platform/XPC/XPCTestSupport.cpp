/*
 * Gives the IPC tests three helpers. The first is one private bus, started on first use and torn
 * down by a gtest environment. The second is a `TestClient` that connects to the test service and
 * records what reaches it. The third is a `RawBus` that speaks sd-bus directly. Every
 * `ClientRecord` change goes through `update()`, which mutates under the mutex and then notifies.
 * `waitUntil()` blocks on that same condition variable, up to `hangGuard`, so a test thread can
 * wait for handlers that run on the connection's threads.
 */
#include "tests/Platform/XPC/XPCTestSupport.hpp"

#include <systemd/sd-bus.h>
#include <stdexcept>

#include "tests/Platform/XPC/TestProtocol.hpp"

namespace xpctest {

namespace {

// A function-local static, shared by `privateBus()` and the environment's teardown.
std::unique_ptr<dbustest::PrivateBus>& busSlot() {
    static std::unique_ptr<dbustest::PrivateBus> bus;
    return bus;
}

// Ends the bus, and with it every service it started, before the program exits.
class BusEnvironment : public ::testing::Environment {
public:
    // Runs when gtest tears down its environments, before static destructors run.
    void TearDown() override { busSlot().reset(); }
};

// Registered during static initialisation, and gtest takes ownership of the environment.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

}  // namespace

dbustest::PrivateBus& privateBus() {
    auto& bus = busSlot();
    if (!bus) bus = std::make_unique<dbustest::PrivateBus>(std::vector<std::filesystem::path>{XPC_TEST_SERVICE_DIR});
    return *bus;
}

bool ClientRecord::waitUntil(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    // `wait_for` with a predicate returns the predicate's last value, so false means the 60 s ran
    // out while `ready` was still false.
    return changed.wait_for(lock, hangGuard, ready);
}

void ClientRecord::update(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    // Notifying after the change, still under the lock, makes every waiter re-check its predicate
    // against the new state.
    changed.notify_all();
}

TestClient::TestClient(ClientOptions options) {
    connection = xpc::Connection::connectToService(serviceName, privateBus().address());
    connection->setRemoteObjectInterface(serviceInterface());
    auto state = record;
    if (options.exportsObject) {
        connection->setExportedInterface(clientInterface());
        auto methods = std::make_shared<xpc::ExportedMethods>();
        // A client that does not acknowledge keeps each reply block in `unansweredFrames`, so the
        // service's `receiveFrame:` call stays pending.
        const bool acknowledge = options.acknowledgesFrames;
        methods
            ->on("receiveFrame:reply:",
                 [state, acknowledge](xpc::Invocation& call) {
                     state->update([&] {
                         state->frames.push_back(call.arguments[0].surface());
                         if (!acknowledge) state->unansweredFrames.push_back(call.reply);
                     });
                     // Replies after `update()` returns, so the record's lock is not held across
                     // the reply.
                     if (acknowledge) call.reply();
                 })
            .on("progress:", [state](xpc::Invocation& call) {
                state->update([&] { state->progress.push_back(call.arguments[0].string()); });
            });
        connection->setExportedObject(methods);
    }
    connection->setInvalidationHandler([state] { state->update([&] { ++state->invalidations; }); });
    connection->setInterruptionHandler([state] { state->update([&] { ++state->interruptions; }); });
    // Resumed once interface, exported object and handlers are set; the proxy is made afterwards.
    connection->resume();
    proxy = connection->remoteObjectProxyWithErrorHandler([state](const platform::PlatformError& error) {
        state->update([&] { state->errors.push_back(error.code()); });
    });
}

TestClient::~TestClient() {
    close();
}

xpc::Arguments TestClient::call(const std::string& selector, xpc::Arguments arguments) {
    return proxy->callSynchronously(selector, std::move(arguments));
}

void TestClient::close() {
    connection->invalidate();
    // The destructor calls this too, and a second `close()` returns at once because
    // `invalidations` is already above zero.
    record->waitUntil([&] { return record->invalidations > 0; });
}

RawBus::RawBus() {
    // Each step runs only if the previous one succeeded. It acts as a bus client with descriptor
    // passing negotiated, and any failure frees the bus and throws.
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, privateBus().address().c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r < 0) {
        sd_bus_unref(bus_);
        throw std::runtime_error("cannot connect to the private bus");
    }
}

RawBus::~RawBus() {
    // Flushes queued messages before closing and freeing.
    sd_bus_flush_close_unref(bus_);
}

std::string RawBus::connect(std::string& peer) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The reply carries an object path and a boolean. The boolean is read into `exports` but not
    // used.
    int r = sd_bus_call_method(bus_, serviceName, "/com/ostrel/XPC", "com.ostrel.XPC.Listener", "Connect", &error,
                               &reply, "o", "/");
    sd_bus_error_free(&error);
    const char* endpoint = nullptr;
    int exports = 0;
    if (r < 0 || sd_bus_message_read(reply, "ob", &endpoint, &exports) < 0) {
        sd_bus_message_unref(reply);
        throw std::runtime_error("the test service did not take a raw connection");
    }
    // Copied before the unref, because `endpoint` points into the reply message.
    std::string path = endpoint;
    // The reply's sender is the service's unique bus name.
    peer = sd_bus_message_get_sender(reply);
    sd_bus_message_unref(reply);
    return path;
}

std::string RawBus::call(sd_bus_message* message) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus takes microseconds, so 60 s becomes 60000000.
    const std::uint64_t guard = std::chrono::duration_cast<std::chrono::microseconds>(hangGuard).count();
    int r = sd_bus_call(bus_, message, guard, &error, &reply);
    sd_bus_message_unref(message);
    sd_bus_message_unref(reply);
    // A failed call gives the D-Bus error name, or "failed" when it carries none.
    std::string name = r < 0 ? (error.name ? error.name : "failed") : "";
    sd_bus_error_free(&error);
    return name;
}

std::string serviceEvents() {
    // Each read opens a fresh client. The observer's own close happens after the read, so it is
    // not in the returned text.
    TestClient observer;
    return observer.call("eventsWithReply:").at(0).string();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Searching resumes past each match, so matches do not overlap: "aa" occurs once in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace xpctest
