/*
 * Tests the capture layer against a lavfi test source instead of a real camera. It covers parsing
 * of injected fault texts, the failure codes returned for unusable device nodes, frame delivery,
 * restart, fault injection and stall detection, destroying a device from its own handler, and the
 * one-frame LatestFrameSlot. Each device test follows the same order: it calls open, then
 * startRunning with a Recorder's handlers, then waitFor, then stopRunning. The handlers run on the
 * reading thread and fill the recorder's vectors under its mutex, so the test takes that mutex
 * before inspecting them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "Platform/Capture/CaptureDevice.hpp"
#include "Platform/Capture/LatestFrameSlot.hpp"
#include "tests/Platform/Capture/CaptureTestSupport.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using platform::CaptureDevice;
using platform::CaptureError;
using platform::CaptureFailure;
using platform::CaptureFault;
using platform::CaptureSettings;

// Opens the device only to learn how it fails and discards any device it gets. A successful open
// returns CaptureFailure::none, so a test expecting an error code fails its comparison instead of
// passing silently.
CaptureFailure openFailure(const CaptureSettings& settings) {
    try {
        CaptureDevice::open(settings);
    } catch (const CaptureError& error) {
        return error.code();
    }
    return CaptureFailure::none;
}

// Each row either parses into a failure kind and a frame count or is refused. The kinds map as
// runtime to runtimeFailure, interruption to interrupted and disconnection to noCamera. The
// refused rows cover a missing colon, an empty count, a minus sign, trailing characters, an
// unknown kind and empty text.
TEST(CaptureFaultTest, ParsesTheThreeKindsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool valid;
        CaptureFailure failure;
        std::uint64_t after;
    };
    // For refused rows the failure and count fields are never read, because the loop skips on to
    // the next row.
    const Case cases[] = {
        {"runtime:3", true, CaptureFailure::runtimeFailure, 3},
        {"interruption:0", true, CaptureFailure::interrupted, 0},
        {"disconnection:12", true, CaptureFailure::noCamera, 12},
        {"runtime", false, {}, 0},
        {"runtime:", false, {}, 0},
        {"runtime:-1", false, {}, 0},
        {"runtime:2x", false, {}, 0},
        {"crash:1", false, {}, 0},
        {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the row's text, so the bad row can be found.
        SCOPED_TRACE(c.text);
        auto fault = CaptureFault::parse(c.text);
        ASSERT_EQ(fault.has_value(), c.valid);
        if (!fault) continue;
        EXPECT_EQ(fault->failure, c.failure);
        EXPECT_EQ(fault->afterFrames, c.after);
    }
}

// A path that does not exist maps to noCamera. A path that exists but is no capture device (a
// character device or a regular file) maps to configuration, and so does a filter graph that does
// not build.
TEST(CaptureDeviceOpenTest, MapsUnusableDevicesToTheirFailureCodes) {
    CaptureSettings missing;
    missing.deviceNode = "/dev/halvane-no-such-camera";
    EXPECT_EQ(openFailure(missing), CaptureFailure::noCamera);

    CaptureSettings notACamera;
    notACamera.deviceNode = "/dev/null";
    EXPECT_EQ(openFailure(notACamera), CaptureFailure::configuration);

    CaptureSettings regularFile;
    regularFile.deviceNode = "/etc/hostname";
    EXPECT_EQ(openFailure(regularFile), CaptureFailure::configuration);

    // A FIFO would block an open for reading; it is refused without being opened.
    const auto fifo = std::filesystem::temp_directory_path() / ("capture-fifo-" + std::to_string(getpid()));
    // The FIFO name carries the process id so parallel runs do not clash. If mkfifo failed, the
    // check would test a missing path and expect the wrong code (noCamera), so the test stops here
    // instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CaptureSettings pipe;
    pipe.deviceNode = fifo.string();
    EXPECT_EQ(openFailure(pipe), CaptureFailure::configuration);
    // The FIFO is removed even when the preceding expectation fails, since EXPECT does not end the
    // test.
    std::filesystem::remove(fifo);

    CaptureSettings badGraph;
    // With testSource set, the device reads this text as a lavfi filter graph; an unknown filter
    // name must come back as configuration.
    badGraph.testSource = "no_such_filter=1";
    EXPECT_EQ(openFailure(badGraph), CaptureFailure::configuration);
}

// For each layout the source is opened at 320x240 and its uniqueID is the graph text prefixed with
// "lavfi:". Three frames are awaited and the device is stopped; that stop must not appear among
// the failures.
TEST(CaptureDeviceTest, TestSourceDeliversFramesOfTheAskedLayoutAndStopsQuietly) {
    for (const char* layout : {"yuyv422", "nv12"}) {
        SCOPED_TRACE(layout);
        CaptureSettings settings;
        settings.testSource = capturetest::bars(layout, 320, 240);
        auto device = CaptureDevice::open(settings);
        EXPECT_EQ(device->uniqueID(), "lavfi:" + settings.testSource);
        capturetest::Recorder recorder;
        ASSERT_TRUE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
        EXPECT_TRUE(device->isRunning());
        // waitFor gives up after 20 seconds and returns false, so ASSERT ends the test instead of
        // letting it hang.
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.frames.size() >= 3; }));
        device->stopRunning();
        EXPECT_FALSE(device->isRunning());
        std::lock_guard lock(recorder.mutex);
        EXPECT_TRUE(recorder.failures.empty());
        EXPECT_EQ(recorder.frames[0].width(), 320);
        EXPECT_EQ(recorder.frames[0].height(), 240);
        // The AVFrame's libav pixel format must match the layout name that was asked for.
        EXPECT_EQ(recorder.frames[0].get()->format,
                  std::string(layout) == "nv12" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUYV422);
    }
}

// One device is started twice, each round with a fresh Recorder, and each round must see at least
// one frame. This shows stopRunning leaves the device able to start again.
TEST(CaptureDeviceTest, RestartsAfterStop) {
    CaptureSettings settings;
    settings.testSource = capturetest::bars("yuyv422", 160, 120);
    auto device = CaptureDevice::open(settings);
    for (int round = 0; round < 2; ++round) {
        capturetest::Recorder recorder;
        ASSERT_TRUE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
        ASSERT_TRUE(recorder.waitFor([&] { return !recorder.frames.empty(); }));
        device->stopRunning();
    }
}

// For each fault, the failure handler is called exactly once with the fault's kind, after exactly
// afterFrames frames. For example, "interruption:3" delivers three frames and then interrupted.
TEST(CaptureDeviceTest, InjectedFaultEndsReadingOnceAfterTheGivenFrames) {
    for (const char* text : {"runtime:2", "interruption:3", "disconnection:1"}) {
        SCOPED_TRACE(text);
        CaptureSettings settings;
        settings.testSource = capturetest::bars("nv12", 160, 120);
        settings.fault = CaptureFault::parse(text);
        auto device = CaptureDevice::open(settings);
        capturetest::Recorder recorder;
        ASSERT_TRUE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
        ASSERT_TRUE(recorder.waitFor([&] { return !recorder.failures.empty(); }));
        device->stopRunning();
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.failures.size(), 1u);
        EXPECT_EQ(recorder.failures[0], settings.fault->failure);
        EXPECT_EQ(recorder.frames.size(), settings.fault->afterFrames);
        // A device whose reading failed must be opened afresh.
        EXPECT_FALSE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
    }
}

// A live camera answers "no data yet" between frames. Frames keep coming for twice the stall limit,
// each after a few such answers (at least 25 ms of them, far inside the limit): only the time since the
// last frame counts, so nothing is reported.
TEST(CaptureDeviceStallTest, NoDataYetBetweenFramesIsNoStall) {
    CaptureSettings settings;
    settings.testSource = capturetest::bars("nv12", 160, 120);
    // This makes about 25 ms of waiting fall before each frame.
    settings.gaps.beforeEachFrame = 5;  // the reader waits 5 ms after each
    settings.stallLimit = std::chrono::milliseconds(500);
    auto device = CaptureDevice::open(settings);
    capturetest::Recorder recorder;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
    // 41 frames, each preceded by at least 25 ms of waiting, take over 1000 ms, which is twice the
    // 500 ms limit; the next line checks that. A failure also ends the wait, so a wrong stall
    // report does not hang the test.
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.frames.size() >= 41 || !recorder.failures.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * settings.stallLimit);
    EXPECT_TRUE(device->isRunning());
    device->stopRunning();
    std::lock_guard lock(recorder.mutex);
    // The message is built only when the expectation fails, that is, when failures is non-empty,
    // so calling front() is defined there.
    EXPECT_TRUE(recorder.failures.empty()) << "reported " << static_cast<int>(recorder.failures.front());
}

// A camera that stops delivering and only answers "no data yet" is interrupted once the stall limit
// has passed since its last frame.
TEST(CaptureDeviceStallTest, OnlyNoDataYetAfterTheLastFrameIsInterrupted) {
    // The test runs once with no gaps and once with three gaps before each frame. Either way three
    // frames arrive, then only no-data answers (stallAfterFrames is 3). After 200 ms without a
    // frame, exactly one interrupted is reported and hasFailed turns true.
    for (const std::uint32_t gaps : {0u, 3u}) {
        SCOPED_TRACE(gaps);
        CaptureSettings settings;
        settings.testSource = capturetest::bars("nv12", 160, 120);
        settings.gaps.beforeEachFrame = gaps;
        settings.gaps.stallAfterFrames = 3;
        settings.stallLimit = std::chrono::milliseconds(200);
        auto device = CaptureDevice::open(settings);
        capturetest::Recorder recorder;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
        ASSERT_TRUE(recorder.waitFor([&] { return !recorder.failures.empty(); })) << "never reported";
        // The limit is counted from the third frame, which comes after start, so the elapsed time
        // since start must be at least the limit.
        EXPECT_GE(std::chrono::steady_clock::now() - start, settings.stallLimit);
        device->stopRunning();
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.failures.size(), 1u);
        EXPECT_EQ(recorder.failures[0], CaptureFailure::interrupted);
        EXPECT_EQ(recorder.frames.size(), 3u);
        EXPECT_TRUE(device->hasFailed());
    }
}

// The failure handler destroys the device on the reading thread from inside its own callback, and
// the test passes only if that completes within 20 seconds. With "runtime:1", one frame first goes
// to the empty frame handler.
TEST(CaptureDeviceTest, AHandlerMayDestroyTheDeviceFromTheReadingThread) {
    // "runtime:0" fails before the first read, so the handler destroys the device while
    // startRunning may still be running on the test's thread.
    for (const char* text : {"runtime:0", "runtime:1"}) {
        SCOPED_TRACE(text);
        CaptureSettings settings;
        settings.testSource = capturetest::bars("nv12", 160, 120);
        settings.fault = CaptureFault::parse(text);
        auto device = CaptureDevice::open(settings);
        // The handler empties the owning pointer, so startRunning is called through this raw
        // pointer instead.
        CaptureDevice* const raw = device.get();
        std::promise<void> destroyed;
        auto done = destroyed.get_future();
        ASSERT_TRUE(raw->startRunning([](platform::VideoFrame) {},
                                      [&](CaptureFailure) {
                                          // Destroying the device here runs its teardown on its
                                          // own reading thread; the promise lets the test thread
                                          // see that this returned.
                                          device.reset();
                                          destroyed.set_value();
                                      }));
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
}

// The slot holds at most one frame, and put returns true only when the slot was empty. Traced:
// frame 1 is stored, frame 2 replaces it, frame 3 replaces frame 2, giving two discards. take
// yields width 3, a second take yields nothing, and the empty slot then accepts frame 4 with true.
TEST(LatestFrameSlotTest, AFrameArrivingWhileOneWaitsReplacesIt) {
    platform::LatestFrameSlot slot;
    auto frame = [](int width) {
        // Only the width is set, which is enough to tell the frames apart.
        AVFrame* f = av_frame_alloc();
        f->width = width;
        return platform::VideoFrame(f);
    };
    EXPECT_TRUE(slot.put(frame(1)));
    EXPECT_FALSE(slot.put(frame(2)));
    EXPECT_FALSE(slot.put(frame(3)));
    EXPECT_EQ(slot.discardedCount(), 2u);
    auto taken = slot.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.width(), 3);
    EXPECT_FALSE(slot.take());
    EXPECT_TRUE(slot.put(frame(4)));
}

}  // namespace
