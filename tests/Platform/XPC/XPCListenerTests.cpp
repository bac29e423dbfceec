// A listener's life against a real dbus-daemon: an invalidation that comes while resume() is still
// taking the name.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Platform/XPC/XPCTestSupport.hpp"

namespace xpctest {
namespace {

// Holds resume() between taking the name and serving it while another thread invalidates the
// listener, as a service's owner stopping it right as it starts would.
struct InvalidatedWhileResuming {
    static inline std::atomic<xpc::Listener*> listener{nullptr};
    static inline std::atomic<int> invalidations{0};

    static void hook(xpc::Listener& at, xpc::Listener::Seam seam) {
        if (&at != listener.load() || seam != xpc::Listener::Seam::resuming) return;
        std::thread([&at] { at.invalidate(); }).join();
        invalidations.fetch_add(1);
    }
};

// Whether a listener of its own can take `name`, asking again for a while: the bus gives a name back
// once it has seen its owner's connection close, not at the moment the owner closes it.
bool nameIsFree(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto other = xpc::Listener::make(name, privateBus().address());
        try {
            other->resume();
            return true;
        } catch (const platform::PlatformError&) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(XPCListenerLifetime, AListenerInvalidatedWhileItTakesItsNameNeverServesAndGivesTheNameBack) {
    struct Case {
        const char* name;
        bool service;  // whose resume() serves until the listener is invalidated
    };
    const Case cases[] = {
        {"com.ostrel.XPCInvalidatedWhileResuming.Plain", false},
        {"com.ostrel.XPCInvalidatedWhileResuming.Service", true},
    };
    struct Unhook {
        Unhook() { xpc::Listener::setSeamHook(InvalidatedWhileResuming::hook); }
        ~Unhook() {
            xpc::Listener::setSeamHook(nullptr);
            InvalidatedWhileResuming::listener.store(nullptr);
        }
    } unhook;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = c.service ? xpc::Listener::serviceListener(c.name, privateBus().address())
                                  : xpc::Listener::make(c.name, privateBus().address());
        InvalidatedWhileResuming::invalidations.store(0);
        InvalidatedWhileResuming::listener.store(listener.get());
        // A service listener's resume() returns once it is invalidated: here, at once.
        listener->resume();
        InvalidatedWhileResuming::listener.store(nullptr);
        ASSERT_EQ(InvalidatedWhileResuming::invalidations.load(), 1) << "resume() never reached the seam";
        EXPECT_TRUE(nameIsFree(c.name)) << "the listener invalidated while it took its name still owns it 20 s later: "
                                           "its bus loop started after the invalidation and serves on";
        listener.reset();
    }
}

}  // namespace
}  // namespace xpctest
