/*
 * Hands out 32-bit BGRA surfaces of one size under one mutex, and rebuilds the whole set when the
 * requested size changes or the set is empty. Each rebuild or reset bumps a generation counter. A
 * lease names its entry by generation and index, so release() frees entries of the current set
 * only.
 */
#include "Platform/Capture/SurfacePool.hpp"

#include <algorithm>
#include <exception>

namespace platform {

SurfacePool::SurfacePool(std::string colorSpace, std::size_t maximumBufferCount)
    : colorSpace_(std::move(colorSpace)), maximumBufferCount_(std::max(maximumBufferCount, minimumBufferCount)) {}

std::optional<SurfacePool::Lease> SurfacePool::acquire(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0 || width > xpc::Surface::maximumDimension || height > xpc::Surface::maximumDimension)
        return std::nullopt;
    auto make = [&]() -> std::optional<xpc::Surface> {
        try {
            // Rows are packed at four bytes per pixel, so width 640 gives 2560 bytes per row. A
            // create that throws becomes nullopt.
            return xpc::Surface::create(width, height, width * 4, xpc::Surface::pixelFormat32BGRA, colorSpace_);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    std::lock_guard lock(mutex_);
    // An empty set also forces a rebuild, which covers the first call, reset() and an earlier
    // failed rebuild.
    if (width != width_ || height != height_ || entries_.empty()) {
        entries_.clear();
        ++generation_;
        width_ = width;
        height_ = height;
        for (std::size_t i = 0; i < minimumBufferCount; ++i) {
            auto surface = make();
            if (!surface) {
                entries_.clear();
                width_ = height_ = 0;
                return std::nullopt;
            }
            entries_.push_back({std::move(*surface), false});
        }
    }
    auto free = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.leased; });
    if (free == entries_.end()) {
        // With the default cap of 6, a seventh surface held at once gets nothing.
        if (entries_.size() >= maximumBufferCount_) return std::nullopt;
        auto surface = make();
        if (!surface) return std::nullopt;
        entries_.push_back({std::move(*surface), false});
        free = entries_.end() - 1;
    }
    free->leased = true;
    return Lease{free->surface, generation_, static_cast<std::size_t>(free - entries_.begin())};
}

void SurfacePool::release(const Lease& lease) {
    std::lock_guard lock(mutex_);
    // A lease from before a resize or reset is let go without touching the current entries.
    if (lease.generation != generation_ || lease.index >= entries_.size()) return;
    entries_[lease.index].leased = false;
}

void SurfacePool::reset() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    width_ = height_ = 0;
    ++generation_;
}

std::size_t SurfacePool::bufferCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t SurfacePool::leasedCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.leased; }));
}

}  // namespace platform
