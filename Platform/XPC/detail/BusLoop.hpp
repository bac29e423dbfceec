#pragma once
// BusLoop: one sd-bus connection and the one thread that owns it.
//
// sd-bus objects are not thread-safe, so nothing but the loop thread touches the bus once the loop
// runs: other threads hand it work with post(), which it runs in the order posted. The loop also
// keeps the method returns that reply blocks will fill (kept replies), and watches peers' unique
// names so that owners learn when a peer leaves the bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/XPC/Interface.hpp"
#include "Platform/XPC/Value.hpp"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;

namespace xpc::detail {

class BusLoop : public std::enable_shared_from_this<BusLoop> {
public:
    // Connects on the calling thread. An empty address means the bus that started this process
    // (when `starterBus` and the bus daemon said so) or else the session bus. Throws a platform error
    // with the connection-invalid code when no bus can be reached or it cannot carry descriptors.
    static std::shared_ptr<BusLoop> connect(const std::string& address, bool starterBus);
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // The bus. Only on the loop thread, or before start().
    sd_bus* bus() const noexcept { return bus_; }
    const std::string& uniqueName() const noexcept { return uniqueName_; }

    // Starts the loop thread. `onDisconnect` runs on it once if the bus is lost.
    void start(std::function<void()> onDisconnect);
    // Runs `work` on the loop thread after everything posted before it. False (and `work` is
    // destroyed unrun) once the loop is closing.
    bool post(std::function<void()> work);
    // Flushes what was sent, closes the bus and ends the thread; returns at once.
    void close();
    // Waits until the loop thread has ended (never call it on the loop thread).
    void wait();
    bool onLoopThread() const noexcept;

    // Kept replies (loop thread only). `methodReturn` is an empty method return; the loop takes the
    // reference. `owner` groups the kept replies of one connection.
    std::uint64_t keep(sd_bus_message* methodReturn, const void* owner);
    // Fills the kept reply with `values` and sends it; nothing when it is gone.
    void sendKept(std::uint64_t token, const Arguments& values, const std::vector<ArgumentType>& types);
    void dropKept(std::uint64_t token);
    void dropAllKept(const void* owner);

    // Calls `vanished` on the loop thread once `uniqueName` has left the bus (at once if it has
    // already left). Loop thread only.
    void watchPeer(const std::string& uniqueName, std::function<void()> vanished);
    // Runs and forgets the watchers of `uniqueName` (loop thread only).
    void peerLeft(const std::string& uniqueName);

private:
    BusLoop() = default;
    void run();
    bool runPosted();

    sd_bus* bus_ = nullptr;
    std::string uniqueName_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::thread::id threadId_;
    std::function<void()> onDisconnect_;

    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool closing_ = false;

    struct Kept {
        sd_bus_message* message;
        const void* owner;
    };
    std::unordered_map<std::uint64_t, Kept> kept_;
    std::uint64_t nextToken_ = 1;

    struct Watch {
        BusLoop* loop = nullptr;
        std::string name;
        sd_bus_slot* match = nullptr;
        sd_bus_slot* check = nullptr;
        std::vector<std::function<void()>> callbacks;
    };
    std::unordered_map<std::string, std::unique_ptr<Watch>> watches_;
    std::mutex waitMutex_;
};

}  // namespace xpc::detail
