// The connection bookkeeping of the camera service, with the process exit replaced by a counter.

#include <gtest/gtest.h>

#include <atomic>

#include "HalvaneCamera/CameraService.hpp"

namespace {

using halvane::camera::CameraCapture;
using halvane::camera::ConnectionCloseState;
using halvane::camera::WebcamCameraServiceConnections;

// Two opens need two closes: the exit callback runs only when the count reaches zero, and once
// exiting, `open` refuses and the count stays at zero.
TEST(WebcamCameraServiceConnectionsTest, ExitsWhenTheLastConnectionClosesAndRefusesLaterOnes) {
    std::atomic<int> exits = 0;
    WebcamCameraServiceConnections connections([&] { ++exits; });
    ASSERT_TRUE(connections.open());
    ASSERT_TRUE(connections.open());
    connections.close();
    EXPECT_EQ(connections.openCount(), 1);
    EXPECT_EQ(exits, 0) << "one connection is still open";
    connections.close();
    EXPECT_EQ(connections.openCount(), 0);
    EXPECT_TRUE(connections.isExiting());
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(connections.open()) << "a connection offered while exiting is refused";
    EXPECT_EQ(connections.openCount(), 0);
}

// Both close handlers call `connectionClosed`, yet only one close reaches the connections: the
// count goes from 2 to 1 with no exit. The capture is left not running.
TEST(ConnectionCloseStateTest, BothHandlersFiringCloseTheConnectionOnce) {
    std::atomic<int> exits = 0;
    auto connections = std::make_shared<WebcamCameraServiceConnections>([&] { ++exits; });
    ASSERT_TRUE(connections->open());
    ASSERT_TRUE(connections->open());
    auto capture = CameraCapture::make({});
    ConnectionCloseState state(capture, connections);
    state.connectionClosed();  // invalidation
    state.connectionClosed();  // interruption
    EXPECT_EQ(connections->openCount(), 1);
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(capture->isRunning());
}

}  // namespace
