// The camera service as its client sees it: started by the bus from its service file, streaming the
// test source.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "HalvaneCamera/CameraProtocols.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/ExportedObject.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/Support/DBus/ServiceStartedByHand.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using halvane::camera::serviceName;

constexpr auto hangGuard = std::chrono::seconds(30);

std::string bars(const std::string& layout) {
    return "smptebars=size=640x480:rate=100,format=" + layout;
}

// A client of the service that records what reaches it.
class CameraClient {
public:
    CameraClient(const std::string& busAddress, bool exportsObject = true, bool acknowledges = true)
        : acknowledges_(acknowledges) {
        connection = xpc::Connection::connectToService(serviceName, busAddress);
        connection->setRemoteObjectInterface(halvane::camera::webcamCameraServiceProtocol());
        if (exportsObject) {
            connection->setExportedInterface(halvane::camera::webcamCameraClientProtocol());
            auto methods = std::make_shared<xpc::ExportedMethods>();
            methods->on("receiveFrame:reply:", [this](xpc::Invocation& call) {
                std::lock_guard lock(mutex_);
                frames.push_back(call.arguments[0].surface());
                if (acknowledges_)
                    call.reply();
                else
                    pending.push_back(call.reply);
                changed_.notify_all();
            });
            methods->on("captureFailed:", [this](xpc::Invocation& call) {
                std::lock_guard lock(mutex_);
                failures.push_back(call.arguments[0].int64());
                changed_.notify_all();
            });
            connection->setExportedObject(methods);
        }
        connection->setInvalidationHandler([this] {
            std::lock_guard lock(mutex_);
            invalidated = true;
            changed_.notify_all();
        });
        connection->resume();
        proxy = connection->remoteObjectProxyWithErrorHandler([](const auto&) {});
    }
    // invalidate() only starts the end: a call already queued may still reach a handler. Once the
    // invalidation handler has run none will, so the members may go.
    ~CameraClient() {
        connection->invalidate();
        waitUntil([&] { return invalidated; });
    }

    std::int64_t start() { return proxy->callSynchronously("startWithReply:", {})[0].int64(); }
    void stop() { proxy->send("stop", {}); }

    bool waitUntil(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hangGuard, ready);
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }
    std::size_t frameCount() {
        return locked([&] { return frames.size(); });
    }
    void acknowledgeOne() {
        locked([&] {
            pending.front()();
            pending.erase(pending.begin());
        });
    }

    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;
    std::vector<xpc::Surface> frames;
    std::vector<xpc::ReplyBlock> pending;
    std::vector<std::int64_t> failures;
    bool invalidated = false;

private:
    bool acknowledges_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

dbustest::PrivateBus busWith(std::map<std::string, std::string> environment) {
    return dbustest::PrivateBus({CAMERA_SERVICE_DIR}, std::move(environment));
}

TEST(CameraServiceTest, StreamsBGRASRGBFramesOfThePattern) {
    for (const char* layout : {"yuyv422", "nv12"}) {
        SCOPED_TRACE(layout);
        auto bus = busWith({{"HALVANE_CAMERA_TEST_SOURCE", bars(layout)}});
        CameraClient client(bus.address());
        EXPECT_EQ(client.start(), 0);
        ASSERT_TRUE(client.waitUntil([&] { return client.frames.size() >= 2; }));
        const auto frame = client.locked([&] { return client.frames.back(); });
        EXPECT_EQ(frame.width(), 640);
        EXPECT_EQ(frame.height(), 480);
        EXPECT_EQ(frame.pixelFormat(), xpc::Surface::pixelFormat32BGRA);
        EXPECT_EQ(frame.colorSpace(), "sRGB");
        // Yellow, cyan and blue bars of the top row (75%).
        const std::tuple<int, int, int, int> probes[] = {{1, 0, 191, 191}, {2, 191, 191, 0}, {6, 191, 0, 0}};
        for (auto [bar, b, g, r] : probes) {
            const auto x = static_cast<std::int64_t>((bar + 0.5) * 640 / 7);
            const auto* p =
                reinterpret_cast<const unsigned char*>(frame.baseAddress() + 120 * frame.bytesPerRow() + x * 4);
            EXPECT_NEAR(p[0], b, 12) << bar;
            EXPECT_NEAR(p[1], g, 12) << bar;
            EXPECT_NEAR(p[2], r, 12) << bar;
            EXPECT_EQ(p[3], 255);
        }
    }
}

TEST(CameraServiceTest, NeverMoreThanTwoFramesAreOutstanding) {
    auto bus = busWith({{"HALVANE_CAMERA_TEST_SOURCE", bars("nv12")}});
    CameraClient client(bus.address(), true, false);
    EXPECT_EQ(client.start(), 0);
    ASSERT_TRUE(client.waitUntil([&] { return client.frames.size() >= 2; }));
    // Dozens of frames go by at 100 per second; none may come through.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.frameCount(), 2u);
    client.acknowledgeOne();
    ASSERT_TRUE(client.waitUntil([&] { return client.frames.size() >= 3; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.frameCount(), 3u);
    // The acknowledged surface is the one reused; the two held ones are distinct memory.
    client.locked([&] {
        EXPECT_NE(client.frames[1].fileHandle().fileDescriptor(), client.frames[2].fileHandle().fileDescriptor());
        return 0;
    });
}

TEST(CameraServiceTest, StopStopsFramesAndASecondStartResumes) {
    auto bus = busWith({{"HALVANE_CAMERA_TEST_SOURCE", bars("yuyv422")}});
    // The client answers its frames only when the test says: while it holds two, the service admits
    // none, so no frame is still on its way when the test stops it.
    CameraClient client(bus.address(), true, false);
    const auto bothHeld = [&] { return client.waitUntil([&] { return client.pending.size() == 2; }); };
    const auto acknowledgeBoth = [&] {
        client.acknowledgeOne();
        client.acknowledgeOne();
    };
    EXPECT_EQ(client.start(), 0);
    ASSERT_TRUE(bothHeld()) << "no two frames came after the first start";

    // Started again at once: the frames resume.
    client.stop();
    EXPECT_EQ(client.start(), 0);
    acknowledgeBoth();
    ASSERT_TRUE(bothHeld()) << "no frames came after a start right behind a stop";

    // The answers travel behind the stop on the same connection, and the service takes both in the
    // order they came: it has stopped before either frees a slot.
    client.stop();
    acknowledgeBoth();
    const auto stopped = client.frameCount();
    // Dozens of frames go by at 100 per second; none may come through.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.frameCount(), stopped) << "frames came after the stop";

    EXPECT_EQ(client.start(), 0);
    ASSERT_TRUE(client.waitUntil([&] { return client.frames.size() >= stopped + 2; }))
        << "no frames came after the start that followed the stop";
}

TEST(CameraServiceTest, AnInjectedFailureReachesTheClientOnceAndTheNextStartConfiguresAfresh) {
    struct Case {
        const char* fault;
        std::int64_t code;
    };
    for (const Case& c : {Case{"runtime:3", 3}, Case{"interruption:3", 4}, Case{"disconnection:3", 1}}) {
        SCOPED_TRACE(c.fault);
        auto bus = busWith({{"HALVANE_CAMERA_TEST_SOURCE", bars("nv12")}, {"HALVANE_CAMERA_TEST_FAULT", c.fault}});
        CameraClient client(bus.address());
        EXPECT_EQ(client.start(), 0);
        ASSERT_TRUE(client.waitUntil([&] { return !client.failures.empty(); }));
        std::this_thread::sleep_for(200ms);
        client.locked([&] {
            EXPECT_EQ(client.failures, std::vector<std::int64_t>{c.code});
            // The frames read before the fault may still wait for the frame queue; they are dropped.
            // On a loaded machine that can be all of them (seen in 1 of 12 suite runs at -j16 on 8
            // cores), so none need have arrived: what holds is that no frame came after the fault.
            EXPECT_LE(client.frames.size(), 3u);
            return 0;
        });
        // The torn-down session is set up again: the fault comes again after as many frames.
        EXPECT_EQ(client.start(), 0);
        ASSERT_TRUE(client.waitUntil([&] { return client.failures.size() == 2; }));
        EXPECT_EQ(client.locked([&] { return client.failures.back(); }), c.code);
    }
}

TEST(CameraServiceTest, StartRepliesTheCodeOfAnUnusableDevice) {
    struct Case {
        const char* node;
        std::int64_t code;
    };
    for (const Case& c : {Case{"/dev/halvane-no-such-camera", 1}, Case{"/dev/null", 2}}) {
        SCOPED_TRACE(c.node);
        auto bus = busWith({{"HALVANE_CAMERA_DEVICE", c.node}});
        CameraClient client(bus.address());
        EXPECT_EQ(client.start(), c.code);
        EXPECT_EQ(client.start(), c.code) << "nothing was left configured";
    }
}

TEST(CameraServiceTest, AClientWithoutAnObjectGetsRepliesButNoFrames) {
    auto bus = busWith({{"HALVANE_CAMERA_TEST_SOURCE", bars("nv12")}});
    CameraClient client(bus.address(), false);
    EXPECT_EQ(client.start(), 0);
    std::this_thread::sleep_for(200ms);
    client.stop();
    EXPECT_EQ(client.start(), 0);
    EXPECT_EQ(client.frameCount(), 0u);
}

// Starts the service itself on a bus without service files, so that the bus cannot start another.
class OwnService {
public:
    explicit OwnService(const std::string& busAddress) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("DBUS_STARTER_ADDRESS=" + busAddress);
        env.push_back("HALVANE_CAMERA_TEST_SOURCE=" + bars("nv12"));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char program[] = CAMERA_SERVICE_PROGRAM;
        char* argv[] = {program, nullptr};
        pid_ = testsupport::startProcess([&] { ::execve(program, argv, envp.data()); });
        EXPECT_GT(pid_, 0);
    }
    ~OwnService() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end within the hang guard.
    int waitForExit() {
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(CameraServiceTest, StartedByHandEndsWithAStatusAndAMessage) {
    const auto scratch =
        std::filesystem::path(::testing::TempDir()) / ("camera-by-hand-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    dbustest::expectServiceStartedByHandEndsCleanly(CAMERA_SERVICE_PROGRAM, serviceName, scratch);
    std::filesystem::remove_all(scratch);
}

TEST(CameraServiceTest, ExitsWithStatusZeroAfterTheLastConnection) {
    dbustest::PrivateBus bus;
    OwnService service(bus.address());
    // Until the service owns its name, connections are refused; try again.
    std::unique_ptr<CameraClient> first;
    for (int attempt = 0; attempt < 300 && !first; ++attempt) {
        auto client = std::make_unique<CameraClient>(bus.address());
        try {
            if (client->start() == 0) first = std::move(client);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(first);
    auto second = std::make_unique<CameraClient>(bus.address());
    EXPECT_EQ(second->start(), 0);
    first.reset();
    // One connection is still open: the service keeps serving it.
    EXPECT_EQ(second->start(), 0);
    second.reset();
    EXPECT_EQ(service.waitForExit(), 0);
}

}  // namespace
