#pragma once
// Window-sized sample buffers that the chunk workers of a manager's long transcriptions borrow and
// give back. A buffer the size of a model window is a megabyte of fresh pages: made anew for each
// worker of each transcription, every page is a fault on the first window of every worker, and
// the more workers, the more of them. Kept by the manager, the buffers of one transcription serve
// the next, and go with the manager, which makes as many as it has chunk workers once its models
// are in.
//
// The windows are read into the buffers by the kernel (a read of the converted file), and on some
// virtual machines the first kernel write into each page of a process costs several microseconds
// more than the process's own writes do (the hypervisor maps the page for the kernel apart): two
// milliseconds or more per buffer, in the first window of every worker, however resident the
// buffer. The buffers are therefore zeroed by the kernel too, as they are made.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace sonaric {

class WindowBufferPool {
public:
    // At most this many buffers are kept between transcriptions; more borrowed at once are made and
    // given back to the system on return.
    static constexpr std::size_t kKept = 16;

    // A borrowed buffer, returned to its pool when the lease ends (its contents are not cleared).
    class Lease {
    public:
        Lease(WindowBufferPool& pool, std::vector<float> buffer) : pool_(&pool), buffer_(std::move(buffer)) {}
        Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), buffer_(std::move(other.buffer_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_ != nullptr) pool_->giveBack(std::move(buffer_));
        }

        std::vector<float>& operator*() noexcept { return buffer_; }
        std::vector<float>* operator->() noexcept { return &buffer_; }

    private:
        WindowBufferPool* pool_;
        std::vector<float> buffer_;
    };

    // The buffer given back last (the most likely still in the caches), or an empty one.
    Lease take() {
        std::vector<float> buffer;
        {
            const std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                buffer = std::move(kept_.back());
                kept_.pop_back();
            }
        }
        return Lease(*this, std::move(buffer));
    }

    // Makes buffers of `samples` floats, their pages in memory, until `count` are kept (at most
    // kKept): a buffer's first window otherwise meets each of its fresh pages inside the read, the
    // workers of a transcription all at once, and on a virtual machine every such page costs far
    // more than writing it. Buffers kept already count, whatever their size.
    void prepare(std::size_t count, std::size_t samples) {
        count = std::min(count, kKept);
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (kept_.size() >= count) return;
            }
            // Made outside the lock: a worker taking or giving back a buffer meanwhile never waits
            // for the pages.
            std::vector<float> buffer(samples);
            zeroThroughKernel(buffer.data(), samples);
            const std::lock_guard lock(mutex_);
            if (kept_.size() >= count) return;
            kept_.push_back(std::move(buffer));
        }
    }

    // Gives the kept buffers back to the system (those lent out come back as usual).
    void clear() {
        std::vector<std::vector<float>> kept;
        {
            const std::lock_guard lock(mutex_);
            kept.swap(kept_);
        }
    }

    std::size_t keptCount() const {
        const std::lock_guard lock(mutex_);
        return kept_.size();
    }

    // Fills `count` floats at `data` with zeros written by the kernel (a read of an empty in-memory
    // file), or by the process where the system offers no such file.
    static void zeroThroughKernel(float* data, std::size_t count) noexcept;

private:
    void giveBack(std::vector<float> buffer) noexcept {
        if (buffer.capacity() == 0) return;
        const std::lock_guard lock(mutex_);
        if (kept_.size() >= kKept) return;  // freed outside the lock, as `buffer` goes
        try {
            kept_.push_back(std::move(buffer));
        } catch (...) {  // no room to keep it: it is freed instead
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::vector<float>> kept_;
};

}  // namespace sonaric
