/*
 * Keeps a task group's counts under one mutex: running counts children reserved but not yet
 * completed, and ready counts results stored but not yet taken. The subclass keeps the results
 * themselves through pushCompleted and popCompleted. Every change notifies the condition variable,
 * which next and waitForChildren wait on.
 */
#include <condition_variable>
#include <mutex>

#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/Concurrency/detail/Misuse.hpp"
#include "Platform/Foundation/CancellationError.hpp"

namespace platform::detail {

struct GroupCore::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t running = 0;
    std::size_t ready = 0;
};

GroupCore::GroupCore() : impl_(std::make_unique<Impl>()) {}

GroupCore::~GroupCore() = default;

bool GroupCore::reserveChild(bool unlessCancelled) {
    std::lock_guard lock(impl_->mutex);
    // A child is counted before it is started, so it counts as running as soon as adding succeeds;
    // unreserveChild undoes the count when starting fails.
    if (unlessCancelled && isCancelled()) return false;
    ++impl_->running;
    return true;
}

void GroupCore::unreserveChild() noexcept {
    {
        std::lock_guard lock(impl_->mutex);
        --impl_->running;
    }
    impl_->changed.notify_all();
}

void GroupCore::complete(void* result) noexcept {
    {
        std::lock_guard lock(impl_->mutex);
        pushCompleted(result);
        --impl_->running;
        ++impl_->ready;
    }
    impl_->changed.notify_all();
}

bool GroupCore::next(void* out) {
    checkMayBlock("waiting for a task group");
    std::unique_lock lock(impl_->mutex);
    // Wakes when a result is waiting or no child is running; false is returned only when neither
    // results nor running children remain.
    impl_->changed.wait(lock, [&] { return impl_->ready > 0 || impl_->running == 0; });
    if (impl_->ready == 0) return false;
    popCompleted(out);
    --impl_->ready;
    return true;
}

void GroupCore::waitForChildren() const {
    std::unique_lock lock(impl_->mutex);
    if (impl_->running == 0) return;
    // The lock is released for checkMayBlock, so a group with no running children can be left
    // without the check; the count is tested again once the lock is retaken.
    lock.unlock();
    checkMayBlock("waiting for a task group");
    lock.lock();
    impl_->changed.wait(lock, [&] { return impl_->running == 0; });
}

bool GroupCore::isEmpty() const noexcept {
    std::lock_guard lock(impl_->mutex);
    return impl_->running == 0 && impl_->ready == 0;
}

}  // namespace platform::detail

namespace platform::detail {

void throwInvalidConcurrencyLimit() {
    throw std::invalid_argument("platform: the number of concurrent children must be at least 1");
}

void throwCancellation() {
    throw CancellationError();
}

}  // namespace platform::detail
