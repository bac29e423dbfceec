// Round trips over a private bus: a call with its reply, and a call passing a descriptor, beside the
// bus daemon's own answer to Peer.Ping (half the hops: to the daemon and back, no second peer), all
// measured in the same run, interleaved, so they share the machine's state.
//
//   build/release/bench/Platform/XPC/XPCBench [samples]
//
// Prints the median and the 99th percentile of each, and the ratio of the medians to Ping's.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* serviceName = "com.ostrel.XPCBench";

// Both sides build this same interface: the listener exports it and the client sets it as the
// remote object interface, so the two selectors and their argument types agree.
xpc::Interface benchInterface() {
    using T = xpc::ArgumentType;
    return xpc::Interface("XPCBenchProtocol", {
                                                  xpc::MethodDescription::withReply("pingWithReply:", {}, {}),
                                                  xpc::MethodDescription::withReply("take:reply:", {T::fileHandle}, {}),
                                              });
}

// Each accepted connection gets handlers that reply at once with no values, and take:reply:
// ignores its descriptor, so a measured round trip holds only the transport's work.
class Delegate : public xpc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        auto methods = std::make_shared<xpc::ExportedMethods>();
        methods->on("pingWithReply:", [](xpc::Invocation& call) { call.reply(); })
            .on("take:reply:", [](xpc::Invocation& call) { call.reply(); });
        connection->setExportedInterface(benchInterface());
        connection->setExportedObject(methods);
        connection->resume();
        return true;
    }
};

struct Series {
    const char* name;
    std::vector<double> micros;
    // Sorts in place and rounds to the nearest index: with 5000 samples, p = 0.99 gives 0.99 *
    // 4999 + 0.5 = 4949.51, so index 4949; p = 0.5 gives index 2500.
    double percentile(double p) {
        std::sort(micros.begin(), micros.end());
        const auto index = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1) + 0.5);
        return micros[index];
    }
};

template <typename F>
double timeOnce(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A given count is raised to at least 100, so a non-number, read as 0 by atoi, still gives 100
    // samples; without an argument 5000 are taken.
    const int samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    dbustest::PrivateBus bus;

    auto delegate = std::make_shared<Delegate>();
    auto listener = xpc::Listener::make(serviceName, bus.address());
    listener->setDelegate(delegate);
    listener->resume();

    auto connection = xpc::Connection::connectToService(serviceName, bus.address());
    connection->setRemoteObjectInterface(benchInterface());
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler({});

    sd_bus* raw = nullptr;
    // A separate plain sd-bus client, registered with the daemon by sd_bus_set_bus_client, serves
    // as the baseline; any failing step throws before anything is timed.
    if (sd_bus_new(&raw) < 0 || sd_bus_set_address(raw, bus.address().c_str()) < 0 ||
        sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
        throw std::runtime_error("cannot connect to the private bus");
    // The reply and error are released on every call, so nothing builds up over thousands of
    // samples.
    auto ping = [&] {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                               "Ping", &error, &reply, "") < 0)
            throw std::runtime_error("Ping failed");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    };

    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    // The flag is cleared under the lock before the call, so the previous round's reply cannot end
    // this wait; the predicate wait also returns at once if the reply came before waiting began.
    auto asyncCall = [&] {
        {
            std::lock_guard lock(mutex);
            done = false;
        }
        proxy->call("pingWithReply:", {}, [&](xpc::Arguments) {
            std::lock_guard lock(mutex);
            done = true;
            answered.notify_one();
        });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
    };
    // One descriptor is opened once and passed in every take:reply: call.
    auto handle = xpc::FileHandle::adopt(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    Series series[] = {{"bus daemon Peer.Ping", {}},
                       {"call + reply (synchronous proxy)", {}},
                       {"call + reply (reply handler)", {}},
                       {"call passing a descriptor", {}}};
    // 200 extra rounds run first and are dropped; each round times all four kinds in the same
    // order.
    for (int i = 0; i < samples + 200; ++i) {
        const bool keep = i >= 200;  // the first rounds warm caches and threads up
        const double times[] = {
            timeOnce(ping),
            timeOnce([&] { proxy->callSynchronously("pingWithReply:", {}); }),
            timeOnce(asyncCall),
            timeOnce([&] { proxy->callSynchronously("take:reply:", {handle}); }),
        };
        if (keep)
            for (int s = 0; s < 4; ++s) series[s].micros.push_back(times[s]);
    }
    // Ping's median is taken first, as the divisor of every ratio, including Ping's own 1.00.
    const double pingMedian = series[0].percentile(0.5);
    std::printf("%d samples each, interleaved\n%-34s %12s %12s %10s\n", samples, "", "median (us)", "p99 (us)",
                "x Ping");
    for (auto& s : series) {
        const double median = s.percentile(0.5);
        std::printf("%-34s %12.1f %12.1f %10.2f\n", s.name, median, s.percentile(0.99), median / pingMedian);
    }
    // The connection, the listener and the raw bus are closed here, before the private bus is
    // destroyed at the end of main.
    connection->invalidate();
    listener->invalidate();
    sd_bus_flush_close_unref(raw);
    return 0;
}
