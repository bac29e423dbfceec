// The service the IPC tests start through the bus: each method exercises one behaviour of the layer.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Platform/XPC/TestProtocol.hpp"

namespace {

// Guards both the event log and `heldReplies`, since the hold handler locks it too.
std::mutex eventsMutex;
// Each entry ends with ';', for example "interrupted:1;invalidated:2;", and `eventsWithReply:`
// returns the whole string.
std::string events;
// Reply blocks kept here stay alive but are never answered, so the caller's call stays pending.
std::vector<xpc::ReplyBlock> heldReplies;
// Set by `refuseNextConnectionWithReply:` and cleared by the `exchange()` in the delegate, so
// exactly one later connection is refused.
std::atomic<bool> refuseNext{false};

void addEvent(const std::string& event) {
    std::lock_guard lock(eventsMutex);
    events += event + ";";
}

// Counts the entries in /proc/self/fd, skipping "." and "..". If the directory cannot be opened
// the count stays 0 and the result is -1.
std::int64_t openDescriptors() {
    std::int64_t count = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(directory))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(directory);
    }
    // The descriptor `opendir` holds is listed while reading, so five entries mean four
    // descriptors.
    return count - 1;  // the directory's own descriptor
}

// Builds a fresh handler table for each connection, so `records` is shared only by the `record:`
// and `recordedWithReply:` handlers of that one connection. The connection is captured weakly so
// the table does not hold a strong reference to the connection it is exported on.
std::shared_ptr<xpc::ExportedMethods> makeEndpoint(const std::shared_ptr<xpc::Connection>& connection,
                                                   std::shared_ptr<xpc::RemoteProxy> client) {
    auto records = std::make_shared<std::vector<std::string>>();
    auto methods = std::make_shared<xpc::ExportedMethods>();
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    methods->on("pingWithReply:", [](xpc::Invocation& call) { call.reply(); })
        .on("echoString:number:flag:real:data:reply:",
            [](xpc::Invocation& call) { call.reply(std::move(call.arguments)); })
        .on("echoOptionalString:data:reply:", [](xpc::Invocation& call) { call.reply(std::move(call.arguments)); })
        .on("record:", [records](xpc::Invocation& call) { records->push_back(call.arguments[0].string()); })
        .on("recordedWithReply:",
            [records](xpc::Invocation& call) {
                std::string joined;
                // Joins with commas, so records "a" and "b" give "a,b", and no records give "".
                for (const auto& record : *records) joined += (joined.empty() ? "" : ",") + record;
                call.reply({joined});
            })
        .on("replyFromOtherThreadWithReply:",
            [](xpc::Invocation& call) {
                // The reply runs only after the handler has returned, on a thread of its own.
                auto returned = std::make_shared<std::latch>(1);
                // The thread owns a copy of the reply block and a shared latch, so both outlive
                // the handler's frame. The detached thread is held until the handler's last
                // statement counts the latch down.
                std::thread([reply = call.reply, returned] {
                    returned->wait();
                    reply({std::string("from another thread")});
                }).detach();
                returned->count_down();
            })
        .on("dropReplyWithReply:", [](xpc::Invocation&) {})
        .on("holdReplyWithReply:",
            [](xpc::Invocation& call) {
                // Holding the lock while keeping the reply block keeps this in step with
                // `eventsWithReply:`.
                std::lock_guard lock(eventsMutex);
                heldReplies.push_back(call.reply);
            })
        .on("crashWithReply:", [](xpc::Invocation&) { ::_exit(7); })
        .on("exitNow", [](xpc::Invocation&) { ::_exit(0); })
        .on("readHandle:count:reply:",
            [](xpc::Invocation& call) {
                // A negative count is clamped to 0, so -3 gives an empty buffer and a zero-byte
                // read.
                const int fd = call.arguments[0].fileHandle().fileDescriptor();
                std::string text(static_cast<std::size_t>(std::max<std::int64_t>(0, call.arguments[1].int64())), '\0');
                const auto got = ::read(fd, text.data(), text.size());
                // A failed read, or end of file, yields empty text.
                text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                // Also replies with the received descriptor's access-mode bits, so a test can
                // check whether read, write or read-write came through.
                call.reply({text, static_cast<std::int64_t>(::fcntl(fd, F_GETFL) & O_ACCMODE)});
            })
        .on("writeHandle:text:reply:",
            [](xpc::Invocation& call) {
                const auto& text = call.arguments[1].string();
                const auto written = ::write(call.arguments[0].fileHandle().fileDescriptor(), text.data(), text.size());
                // Replies with the byte count, or with the negated errno, so a write refused with
                // EBADF replies -EBADF.
                call.reply({static_cast<std::int64_t>(written < 0 ? -errno : written)});
            })
        .on("makeFileWithReply:",
            [](xpc::Invocation& call) {
                // The memfd is close-on-exec. After the write, the offset is moved to 5, and that
                // offset belongs to the shared open file, so a reader of the passed descriptor
                // continues from the sixth byte.
                auto file = xpc::FileHandle::adopt(::memfd_create("service-file", MFD_CLOEXEC));
                const std::string text = "made by the service";
                [[maybe_unused]] auto written = ::write(file.fileDescriptor(), text.data(), text.size());
                ::lseek(file.fileDescriptor(), 5, SEEK_SET);
                call.reply({file});
            })
        .on("dropHandle:reply:", [](xpc::Invocation&) {})
        .on("descriptorCountWithReply:", [](xpc::Invocation& call) { call.reply({openDescriptors()}); })
        .on("describeSurface:reply:",
            [](xpc::Invocation& call) {
                // Sums every byte of the allocation as unsigned. It replies "width x height
                // bytesPerRow format colorSpace sum", for example "8x4 32 <format> sRGB <sum>".
                const auto& surface = call.arguments[0].surface();
                std::uint64_t sum = 0;
                for (std::size_t i = 0; i < surface.allocationSize(); ++i)
                    sum += static_cast<std::uint8_t>(surface.baseAddress()[i]);
                call.reply({std::to_string(surface.width()) + "x" + std::to_string(surface.height()) + " " +
                            std::to_string(surface.bytesPerRow()) + " " + std::to_string(surface.pixelFormat()) + " " +
                            surface.colorSpace() + " " + std::to_string(sum)});
            })
        .on("sendFrameWithReply:",
            [client](xpc::Invocation& call) {
                // Without a client proxy the caller gets "no client" and no frame is sent.
                if (!client) return call.reply({std::string("no client")});
                auto frame = xpc::Surface::create(8, 4, 32, xpc::Surface::pixelFormat32BGRA, "sRGB");
                for (std::size_t i = 0; i < frame.allocationSize(); ++i)
                    frame.baseAddress()[i] = static_cast<std::byte>(i % xpctest::framePatternModulus);
                // The caller's reply is sent only from the client's acknowledgement callback, so
                // it waits on the full round trip.
                client->call("receiveFrame:reply:", {frame},
                             [reply = call.reply](xpc::Arguments) { reply({std::string("acknowledged")}); });
            })
        .on("sendUnansweredFrameWithReply:",
            [client](xpc::Invocation& call) {
                auto frame = xpc::Surface::create(2, 2, 8, xpc::Surface::pixelFormat32BGRA, "sRGB");
                client->call("receiveFrame:reply:", {frame}, [](xpc::Arguments) { addEvent("frame-acknowledged"); });
                // Replies at once. The client's acknowledgement, if it ever comes, only appends
                // "frame-acknowledged" to the event log.
                call.reply();
            })
        .on("notifyClient:",
            [client](xpc::Invocation& call) {
                // A one-way send with no reply, skipped without a client proxy.
                if (client) client->send("progress:", {call.arguments[0].string()});
            })
        .on("refuseNextConnectionWithReply:",
            [](xpc::Invocation& call) {
                refuseNext = true;
                call.reply();
            })
        .on("invalidateConnection",
            [weakConnection](xpc::Invocation&) {
                // If the connection is already gone, `lock()` yields null and nothing happens.
                if (auto connection = weakConnection.lock()) connection->invalidate();
            })
        .on("eventsWithReply:",
            [](xpc::Invocation& call) {
                std::lock_guard lock(eventsMutex);
                call.reply({events});
            })
        .on("hasClientProxyWithReply:", [client](xpc::Invocation& call) { call.reply({client != nullptr}); });
    return methods;
}

class Delegate : public xpc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        // `exchange()` clears the flag as it reads it. A refused connection returns before any
        // interface, object or handler is set.
        if (refuseNext.exchange(false)) return false;
        connection->setExportedInterface(xpctest::serviceInterface());
        connection->setRemoteObjectInterface(xpctest::clientInterface());
        // Errors on calls to the client are logged as "client-error:<code>".
        auto client = connection->remoteObjectProxyWithErrorHandler(
            [](const platform::PlatformError& error) { addEvent("client-error:" + std::to_string(error.code())); });
        connection->setExportedObject(makeEndpoint(connection, client));
        // One counter is shared by both handlers, so the numbers give the order. An interruption
        // followed by an invalidation logs "interrupted:1;invalidated:2;".
        auto closes = std::make_shared<std::atomic<int>>(0);
        connection->setInvalidationHandler([closes] { addEvent("invalidated:" + std::to_string(++*closes)); });
        connection->setInterruptionHandler([closes] { addEvent("interrupted:" + std::to_string(++*closes)); });
        // Resumed only after interfaces, exported object and handlers are all set.
        connection->resume();
        return true;
    }
};

}  // namespace

int main() {
    static auto delegate = std::make_shared<Delegate>();
    static auto listener = xpc::Listener::serviceListener(xpctest::serviceName);
    listener->setDelegate(delegate);
    try {
        // A service listener's `resume()` serves until it is invalidated. A start-up failure is
        // printed and exits with status 1.
        listener->resume();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "xpc-test-service: %s\n", error.what());
        ::_exit(1);
    }
    // The bus is gone: nothing more can reach this process.
    ::_exit(0);
}
