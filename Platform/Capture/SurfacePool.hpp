#pragma once
// SurfacePool: reusable BGRA surfaces of one exact size, shared with a client process.
//
//   platform::SurfacePool pool;
//   if (auto lease = pool.acquire(640, 480)) {
//       converter.convert(frame, lease->surface.baseAddress(), lease->surface.bytesPerRow());
//       send(lease->surface, [&pool, lease = *lease] { pool.release(lease); });
//   }
//
// - The client maps the very memory it is sent, so a surface is written again only after it came
//   back through release(): until then it belongs to the client.
// - The pool holds at least three surfaces (two at the client, one being filled) and grows up to
//   maximumBufferCount when every surface is out; beyond that acquire() gives nothing.
// - A different size replaces every surface. reset() drops them; a lease of an earlier generation
//   that comes back afterwards is simply let go.
// - Surfaces are sealed memfds (see xpc::Surface): a client cannot shrink them under the service.
// - acquire() and reset() belong to one thread (the frame queue); release() may come from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/XPC/Surface.hpp"

namespace platform {

class SurfacePool {
public:
    static constexpr std::size_t minimumBufferCount = 3;

    struct Lease {
        xpc::Surface surface;
        std::uint64_t generation = 0;
        std::size_t index = 0;
    };

    explicit SurfacePool(std::string colorSpace = "sRGB", std::size_t maximumBufferCount = 6);

    // A free surface of exactly width x height, made or reused; nothing when the geometry is outside
    // the surface limits, the memory cannot be made or every surface is out.
    std::optional<Lease> acquire(std::int64_t width, std::int64_t height);
    void release(const Lease& lease);
    void reset();

    std::size_t bufferCount() const;
    std::size_t leasedCount() const;

private:
    struct Entry {
        xpc::Surface surface;
        bool leased = false;
    };

    std::string colorSpace_;
    std::size_t maximumBufferCount_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace platform
