/*
 * Tests SurfacePool, whose acquire returns an optional lease holding a 32-bit BGRA surface of
 * exactly the requested size. A surface is handed out again only after its release. The pool grows
 * up to its maximum count, replaces all surfaces when the size changes or reset is called, and
 * ignores releases of leases from an earlier size.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "Platform/Capture/SurfacePool.hpp"

namespace {

using platform::SurfacePool;

TEST(SurfacePoolTest, HandsOutSealedBGRASurfacesOfTheExactSize) {
    SurfacePool pool;
    auto lease = pool.acquire(641, 479);
    ASSERT_TRUE(lease);
    EXPECT_EQ(pool.bufferCount(), SurfacePool::minimumBufferCount);
    const auto& surface = lease->surface;
    EXPECT_EQ(surface.width(), 641);
    EXPECT_EQ(surface.height(), 479);
    // Rows carry no padding: a width of 641 gives 641 × 4 = 2564 bytes per row.
    EXPECT_EQ(surface.bytesPerRow(), 641 * 4);
    EXPECT_EQ(surface.pixelFormat(), xpc::Surface::pixelFormat32BGRA);
    EXPECT_EQ(surface.colorSpace(), "sRGB");
    // The seals read from the surface's file descriptor must include shrink and grow, so the
    // backing size cannot change.
    const int seals = fcntl(surface.fileHandle().fileDescriptor(), F_GET_SEALS);
    EXPECT_TRUE(seals & F_SEAL_SHRINK);
    EXPECT_TRUE(seals & F_SEAL_GROW);
}

// With a maximum of three, three leases use up the pool. Releasing b makes the next acquire return
// b's memory, which brings leasedCount back to 3.
TEST(SurfacePoolTest, ASurfaceComesBackOnlyAfterItsRelease) {
    SurfacePool pool("sRGB", 3);
    auto a = pool.acquire(64, 48);
    auto b = pool.acquire(64, 48);
    auto c = pool.acquire(64, 48);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->surface.baseAddress(), b->surface.baseAddress());
    EXPECT_NE(b->surface.baseAddress(), c->surface.baseAddress());
    EXPECT_FALSE(pool.acquire(64, 48)) << "every surface is out and the pool is at its maximum";
    pool.release(*b);
    auto again = pool.acquire(64, 48);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->surface.baseAddress(), b->surface.baseAddress());
    EXPECT_EQ(pool.leasedCount(), 3u);
}

TEST(SurfacePoolTest, GrowsPastTheMinimumUpToItsMaximum) {
    SurfacePool pool("sRGB", 4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.acquire(32, 32)) << i;
    EXPECT_EQ(pool.bufferCount(), 4u);
    EXPECT_FALSE(pool.acquire(32, 32));
}

// Acquiring 128x96 while a 64x48 lease is out replaces the surfaces, so only the new lease is
// counted. After reset leaves no buffers, releasing the remaining lease still brings the count to
// 0.
TEST(SurfacePoolTest, ANewSizeOrResetReplacesTheSurfacesAndStaleLeasesAreLetGo) {
    SurfacePool pool;
    auto old = pool.acquire(64, 48);
    ASSERT_TRUE(old);
    auto resized = pool.acquire(128, 96);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->surface.width(), 128);
    EXPECT_EQ(pool.leasedCount(), 1u);
    pool.release(*old);  // of the earlier size: changes nothing
    EXPECT_EQ(pool.leasedCount(), 1u);
    pool.reset();
    EXPECT_EQ(pool.bufferCount(), 0u);
    pool.release(*resized);
    EXPECT_EQ(pool.leasedCount(), 0u);
    EXPECT_TRUE(pool.acquire(128, 96));
}

// A zero width, a negative height and a width one past maximumDimension each give no lease and
// allocate no buffer.
TEST(SurfacePoolTest, RefusesGeometryOutsideTheLimits) {
    SurfacePool pool;
    EXPECT_FALSE(pool.acquire(0, 10));
    EXPECT_FALSE(pool.acquire(10, -1));
    EXPECT_FALSE(pool.acquire(xpc::Surface::maximumDimension + 1, 1));
    EXPECT_EQ(pool.bufferCount(), 0u);
}

}  // namespace
