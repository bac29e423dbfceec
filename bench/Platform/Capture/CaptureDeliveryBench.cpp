// Conversion and delivery of one frame to a client over the bus, as the camera service does it:
// convert into a pooled surface, send it with receiveFrame:reply:, and take it back with the reply.

#include <benchmark/benchmark.h>

#include <future>

#include "HalvaneCamera/CameraProtocols.hpp"
#include "Platform/Capture/BGRAConverter.hpp"
#include "Platform/Capture/SurfacePool.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/ExportedObject.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

// Defined in the capture benchmark's file: the first frame of the lavfi test source, in the given
// layout and size.
platform::VideoFrame captureBenchTestFrame(const char* layout, int width, int height);

namespace {

// Registered by the listener on the private bus and used by the client connection to reach it.
constexpr const char* benchServiceName = "com.ostrel.CaptureDeliveryBench";

// Serves the camera service's protocol on the accepted connection and passes a proxy to the
// client's exported object out through `client`. Only one connection is expected, because a second
// set_value on the promise would throw.
class Delegate : public xpc::ListenerDelegate {
public:
    std::promise<std::shared_ptr<xpc::RemoteProxy>> client;
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(halvane::camera::webcamCameraServiceProtocol());
        connection->setRemoteObjectInterface(halvane::camera::webcamCameraClientProtocol());
        connection->setExportedObject(std::make_shared<xpc::ExportedMethods>());
        auto proxy = connection->remoteObjectProxyWithErrorHandler([](const auto&) {});
        connection->resume();
        client.set_value(proxy);
        return true;
    }
};

void ConvertAndDeliver(benchmark::State& state, const char* layout, int width, int height) {
    auto frame = captureBenchTestFrame(layout, width, height);
    dbustest::PrivateBus bus;
    auto delegate = std::make_shared<Delegate>();
    auto clientFuture = delegate->client.get_future();
    auto listener = xpc::Listener::make(benchServiceName, bus.address());
    listener->setDelegate(delegate);
    listener->resume();

    // The listener is already resumed, so the name can be reached when this connection dials it.
    auto connection = xpc::Connection::connectToService(benchServiceName, bus.address());
    connection->setRemoteObjectInterface(halvane::camera::webcamCameraServiceProtocol());
    connection->setExportedInterface(halvane::camera::webcamCameraClientProtocol());
    auto methods = std::make_shared<xpc::ExportedMethods>();
    // The client replies at once with nothing, so each synchronous call measures the delivery and
    // its round trip.
    methods->on("receiveFrame:reply:", [](xpc::Invocation& call) { call.reply(); });
    connection->setExportedObject(methods);
    connection->resume();
    // Any call makes the connection; the service side answers nothing, so this one is never replied.
    connection->remoteObjectProxyWithErrorHandler([](const auto&) {})->send("stop", {});
    // Blocks until the delegate has accepted the connection that the "stop" send above made.
    auto client = clientFuture.get();

    platform::BGRAConverter converter;
    platform::SurfacePool pool;
    for (auto _ : state) {
        auto lease = pool.acquire(width, height);
        if (!lease || !converter.convert(frame, lease->surface.baseAddress(), lease->surface.bytesPerRow())) {
            state.SkipWithError("conversion failed");
            break;
        }
        // The call is synchronous, so a lease goes back to the pool only after the client has
        // replied.
        client->callSynchronously("receiveFrame:reply:", {lease->surface});
        pool.release(*lease);
    }
    state.SetItemsProcessed(state.iterations());
    // Both ends are invalidated before the bus goes out of scope.
    connection->invalidate();
    listener->invalidate();
}
// Real time, because much of each iteration passes on the bus and on other threads rather than on
// this thread's processor.
BENCHMARK_CAPTURE(ConvertAndDeliver, yuyv_640x480, "yuyv422", 640, 480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ConvertAndDeliver, nv12_1280x720, "nv12", 1280, 720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
