#pragma once
// LatestFrameSlot: the one place a frame waits between the camera thread and the frame queue. A
// frame that arrives while another is still waiting replaces it, so a slow consumer sees the newest
// frame and never a backlog (late frames are discarded, never queued).
//
//   if (slot.put(std::move(frame))) frameQueue.async([&] { deliver(slot.take()); });
//
// put() says whether the slot was empty, that is whether the caller must schedule a take().

#include <cstdint>
#include <mutex>

#include "Platform/Capture/VideoFrame.hpp"

namespace platform {

class LatestFrameSlot {
public:
    bool put(VideoFrame frame) {
        std::lock_guard lock(mutex_);
        const bool wasEmpty = !waiting_;
        if (!wasEmpty) ++discarded_;
        waiting_ = std::move(frame);
        return wasEmpty;
    }

    // The waiting frame, or an empty one when there is none.
    VideoFrame take() {
        std::lock_guard lock(mutex_);
        return std::move(waiting_);
    }

    // Frames replaced before anyone took them.
    std::uint64_t discardedCount() const {
        std::lock_guard lock(mutex_);
        return discarded_;
    }

private:
    mutable std::mutex mutex_;
    VideoFrame waiting_;
    std::uint64_t discarded_ = 0;
};

}  // namespace platform
