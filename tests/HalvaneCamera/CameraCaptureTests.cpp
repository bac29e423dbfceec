// A capture session driven in process, without a client proxy: frames are converted and dropped.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "HalvaneCamera/CameraCapture.hpp"

namespace {

using halvane::camera::CameraCapture;
using halvane::camera::WebcamCameraService::Failure;

// Settings that use the test source instead of a device, optionally with a fault injected into the
// session.
platform::CaptureSettings testSource(std::optional<platform::CaptureFault> fault = std::nullopt) {
    platform::CaptureSettings settings;
    settings.testSource = "smptebars=size=160x120:rate=100,format=yuyv422";
    settings.fault = fault;
    return settings;
}

// Blocks until the reply arrives; the 30-second wait only turns a hang into a test failure. The
// promise lives on this stack frame, and the reply callback sets it by reference.
std::int64_t start(CameraCapture& capture) {
    std::promise<std::int64_t> reply;
    auto future = reply.get_future();
    capture.startWithReply([&reply](std::int64_t code) { reply.set_value(code); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

// Waits (hang guard only) for `done`.
template <typename Predicate>
bool eventually(Predicate done) {
    // 3000 tries 10 ms apart give about 30 s, and `done` gets one last check after the loop.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A start while running and a start after stop both reply 0. The configuration count of 1 shows
// that the session set up the first time is reused.
TEST(CameraCaptureTest, StartStopStartConfiguresOnce) {
    auto capture = CameraCapture::make({}, [] { return testSource(); });
    EXPECT_EQ(start(*capture), 0);
    EXPECT_EQ(start(*capture), 0) << "a second start leaves the running session alone";
    EXPECT_TRUE(capture->isRunning());
    capture->stop();
    EXPECT_FALSE(capture->isRunning());
    EXPECT_EQ(start(*capture), 0);
    EXPECT_EQ(capture->configurationCount(), 1u);
    capture->stop();
    // Running an empty block synchronously on each queue waits for the work queued before it, so
    // in-flight frames have been released when `inFlight` is read.
    capture->sessionQueue().sync([] {});
    capture->frameQueue().sync([] {});
    EXPECT_EQ(capture->inFlight(), 0) << "a capture without a client frees every slot at once";
}

TEST(CameraCaptureTest, StartRepliesTheCodeOfAnUnusableDevice) {
    struct Case {
        const char* node;
        Failure expected;
    };
    for (const Case& c :
         {Case{"/dev/halvane-no-such-camera", Failure::noCamera}, Case{"/dev/null", Failure::configuration}}) {
        SCOPED_TRACE(c.node);
        auto capture = CameraCapture::make({}, [&] {
            platform::CaptureSettings settings;
            settings.deviceNode = c.node;
            return settings;
        });
        // A missing node and a node that is not a camera reply different failure codes. Neither
        // leaves a configuration behind.
        EXPECT_EQ(start(*capture), static_cast<std::int64_t>(c.expected));
        EXPECT_EQ(capture->configurationCount(), 0u);
    }
    // A setting that does not parse is a configuration failure too.
    auto badSetting = CameraCapture::make({}, []() -> platform::CaptureSettings {
        throw platform::CaptureError(platform::CaptureFailure::configuration, "bad setting");
    });
    EXPECT_EQ(start(*badSetting), static_cast<std::int64_t>(Failure::configuration));
}

TEST(CameraCaptureTest, AFailureTearsDownOnceAndTheNextStartConfiguresAfresh) {
    auto capture = CameraCapture::make({}, [] { return testSource(platform::CaptureFault::parse("runtime:2")); });
    EXPECT_EQ(start(*capture), 0);
    // The injected fault ends the session by itself, and the test waits for it.
    ASSERT_TRUE(eventually([&] { return !capture->isRunning(); }));
    capture->sessionQueue().sync([] {});
    // The torn-down session is not reused: the second start configures again, so the count reaches
    // 2.
    EXPECT_EQ(start(*capture), 0);
    EXPECT_EQ(capture->configurationCount(), 2u);
}

TEST(CameraCaptureTest, ReleasingAFreeSlotKeepsTheCountAtZero) {
    auto capture = CameraCapture::make({});
    // Releasing with nothing in flight must not take the count below zero.
    capture->releaseFrameSlot();
    EXPECT_EQ(capture->inFlight(), 0);
}

}  // namespace
