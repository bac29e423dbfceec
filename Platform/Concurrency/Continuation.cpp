/*
 * Keeps two signals apart. The atomic claimed flag picks the single resumer that wins. The
 * mutex-guarded published flag wakes the waiter once that resumer has stored its value or error.
 */
#include "Platform/Concurrency/Continuation.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Platform/Concurrency/detail/Misuse.hpp"

namespace platform::detail {

struct ContinuationCore::Sync {
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool published = false;
};

ContinuationCore::ContinuationCore() : sync_(std::make_unique<Sync>()) {}
ContinuationCore::~ContinuationCore() = default;

bool ContinuationCore::claim() noexcept {
    // exchange returns the earlier value, so only the first caller sees false and wins.
    if (!sync_->claimed.exchange(true, std::memory_order_acq_rel)) return true;
    reportMisuse("a continuation was resumed more than once");
    return false;
}

bool ContinuationCore::claimIfUnresumed() noexcept {
    return !sync_->claimed.exchange(true, std::memory_order_acq_rel);
}

void ContinuationCore::publish() noexcept {
    {
        std::lock_guard lock(sync_->mutex);
        sync_->published = true;
    }
    sync_->cv.notify_all();
}

void ContinuationCore::wait() {
    checkMayBlock("waiting for a continuation");
    std::unique_lock lock(sync_->mutex);
    // The predicate covers a publish that lands before the wait begins, and spurious wakeups.
    sync_->cv.wait(lock, [&] { return sync_->published; });
}

bool ContinuationCore::isResumed() const noexcept {
    return sync_->claimed.load(std::memory_order_acquire);
}

}  // namespace platform::detail
