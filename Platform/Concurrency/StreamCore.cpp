/*
 * Keeps the bookkeeping for a buffered stream shared by producers and consumers. A count of
 * buffered elements, the number of consumers blocked in next and the termination state all sit
 * under one mutex, while pushBack and moveOut handle the elements themselves. yield applies the
 * buffering policy, and finish and cancel end the stream once and run the termination handler.
 * next takes elements until the buffer is empty and the stream has ended, and a consumer blocked
 * there ends the stream if its task is cancelled.
 */
#include "Platform/Concurrency/detail/StreamCore.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/detail/Misuse.hpp"
#include "Platform/Concurrency/detail/TaskCore.hpp"

namespace platform::detail {

struct StreamCore::Impl {
    explicit Impl(StreamBufferingPolicy policy) : policy(policy) {}

    const StreamBufferingPolicy policy;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;    // buffered elements
    std::size_t waiting = 0;  // consumers blocked in next()
    bool terminated = false;
    StreamTermination termination = StreamTermination::finished;
    std::exception_ptr error;
    // The stored error is rethrown to only one next call; later calls just report the end.
    bool errorDelivered = false;
    UniqueFunction<void(StreamTermination)> onTermination;

    // Elements that blocked consumers are about to take do not count against the buffer's limit.
    std::size_t promised() const noexcept { return std::min(count, waiting); }
};

StreamCore::StreamCore(StreamBufferingPolicy policy) : impl_(std::make_unique<Impl>(policy)) {}

StreamCore::~StreamCore() = default;

StreamCore::YieldStatus StreamCore::yield(void* element, void* dropped) {
    auto& s = *impl_;
    YieldStatus status{Outcome::enqueued, 0};
    {
        std::lock_guard lock(s.mutex);
        if (s.terminated) return {Outcome::terminated, 0};
        const auto limit = s.policy.limit;
        if (s.policy.kind == StreamBufferingPolicy::Kind::unbounded) {
            pushBack(element);
            ++s.count;
            // An unbounded stream reports the largest size_t as its remaining room.
            status = {Outcome::enqueued, std::numeric_limits<std::size_t>::max()};
        } else if (s.count < s.waiting) {
            // A consumer is waiting with nothing to take: hand the element over.
            pushBack(element);
            ++s.count;
            // Every buffered element, including this one, is promised to a waiter, so the full
            // limit is still free.
            status = {Outcome::enqueued, limit};
        } else {
            const auto promised = s.promised();
            const auto unpromised = s.count - promised;
            if (unpromised < limit) {
                pushBack(element);
                ++s.count;
                // Reports the room left after this element. With a limit of 3, 2 buffered and 1
                // waiter, 1 element is promised and unpromised is 1, so 3 - 2 = 1 is returned.
                status = {Outcome::enqueued, limit - (unpromised + 1)};
            } else if (s.policy.kind == StreamBufferingPolicy::Kind::bufferingOldest || limit == 0) {
                // The new element is the one that does not fit: it passes through the buffer's end.
                pushBack(element);
                // Index count is the element just pushed, since count was not raised, so it goes
                // straight to dropped. With a limit of 0, every element not handed to a waiter is
                // dropped this way.
                moveOut(s.count, dropped);
                status = {Outcome::dropped, 0};
            } else {
                // Keeps the newest: the oldest unpromised element, just past the promised ones at
                // the front, is dropped and the new one appended, leaving count unchanged.
                moveOut(promised, dropped);
                pushBack(element);
                status = {Outcome::dropped, 0};
            }
        }
    }
    // A dropped element leaves count unchanged, so no consumer needs waking.
    if (status.outcome == Outcome::enqueued) impl_->changed.notify_one();
    return status;
}

void StreamCore::finish(std::exception_ptr error) noexcept {
    UniqueFunction<void(StreamTermination)> handler;
    {
        std::lock_guard lock(impl_->mutex);
        // Only the first of finish and cancel takes effect. The handler is moved out so it runs
        // once, outside the lock.
        if (impl_->terminated) return;
        impl_->terminated = true;
        impl_->termination = StreamTermination::finished;
        impl_->error = std::move(error);
        handler = std::move(impl_->onTermination);
    }
    // Wakes every blocked consumer, so each drains what is left and then sees the end.
    impl_->changed.notify_all();
    if (handler) {
        try {
            handler(StreamTermination::finished);
        } catch (...) {
        }
    }
}

void StreamCore::cancel() noexcept {
    UniqueFunction<void(StreamTermination)> handler;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->terminated) return;
        impl_->terminated = true;
        impl_->termination = StreamTermination::cancelled;
        handler = std::move(impl_->onTermination);
    }
    impl_->changed.notify_all();
    if (handler) {
        try {
            handler(StreamTermination::cancelled);
        } catch (...) {
        }
    }
}

// A handler set after the stream has ended runs at once on the caller's thread, outside the lock,
// with the recorded reason. Its errors are not caught here.
void StreamCore::setOnTermination(UniqueFunction<void(StreamTermination)> handler) {
    StreamTermination reason;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->terminated) {
            impl_->onTermination = std::move(handler);
            return;
        }
        reason = impl_->termination;
    }
    if (handler) handler(reason);
}

bool StreamCore::isTerminated() const noexcept {
    std::lock_guard lock(impl_->mutex);
    return impl_->terminated;
}

bool StreamCore::next(void* out) {
    auto& s = *impl_;
    // Takes what is there, under the lock. Returns true when next() is done (with `result`).
    bool result = false;
    // Buffered elements are handed out before termination is reported, so elements yielded before
    // finish or cancel still reach consumers.
    auto settle = [&]() -> bool {
        if (s.count > 0) {
            moveOut(0, out);
            --s.count;
            result = true;
            return true;
        }
        if (s.terminated) {
            if (s.error && !s.errorDelivered) {
                s.errorDelivered = true;
                std::rethrow_exception(s.error);
            }
            result = false;
            return true;
        }
        return false;
    };

    checkMayBlock("reading a stream");
    {
        std::lock_guard lock(s.mutex);
        if (settle()) return result;
    }

    // The handler ends the stream; registered without the lock, since it runs at once when the
    // task is already cancelled.
    CancellationHandler onCancel([this] { cancel(); });
    {
        std::unique_lock lock(s.mutex);
        // Counting this consumer as waiting lets yield treat a buffered element as promised to it,
        // and hand it over instead of dropping it.
        ++s.waiting;
        try {
            s.changed.wait(lock, [&] { return s.count > 0 || s.terminated; });
        } catch (...) {
            // Restores the waiter count if the wait throws.
            --s.waiting;
            throw;
        }
        --s.waiting;
        // The wait predicate guarantees settle finds an element or the end here, so result is
        // always set.
        settle();
    }
    return result;
}

}  // namespace platform::detail
