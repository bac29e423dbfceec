#include "Platform/Concurrency/Sleep.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/detail/Misuse.hpp"

namespace platform {

namespace {

template <typename Clock>
typename Clock::time_point saturatingAdd(typename Clock::time_point now, std::chrono::nanoseconds duration) {
    const auto room = Clock::time_point::max() - now;
    if (duration >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<typename Clock::duration>(duration);
}

// Waits until `deadline` on Clock, or until the current task is cancelled (then throws).
template <typename Clock>
void sleepUntilOn(typename Clock::time_point deadline) {
    Task<>::checkCancellation();
    detail::checkMayBlock("sleeping");
    if (Clock::now() >= deadline) return;

    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    CancellationHandler handler([&] {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        wake.notify_all();
    });

    std::unique_lock lock(mutex);
    for (;;) {
        if (cancelled) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        if constexpr (std::is_same_v<Clock, SuspendingClock>) {
            // A far deadline is waited for a day at a time: some libc conversions overflow near max().
            wake.wait_until(lock, deadline - now > std::chrono::hours(24) ? now + std::chrono::hours(24) : deadline);
        } else {
            // Condition variables cannot wait on CLOCK_BOOTTIME; waiting in slices of at most a
            // second on the monotonic clock bounds how late a wake-up after suspend can be.
            const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::seconds(1));
            wake.wait_for(lock, slice);
        }
    }
    lock.unlock();
    handler.remove();
    Task<>::checkCancellation();
}

}  // namespace

void sleepUntil(SuspendingClock::time_point deadline) {
    sleepUntilOn<SuspendingClock>(deadline);
}
void sleepUntil(ContinuousClock::time_point deadline) {
    sleepUntilOn<ContinuousClock>(deadline);
}

namespace detail {

void sleepFor(std::chrono::nanoseconds duration, bool continuous) {
    if (duration <= std::chrono::nanoseconds::zero()) {
        Task<>::checkCancellation();
        return;
    }
    if (continuous)
        sleepUntilOn<ContinuousClock>(saturatingAdd<ContinuousClock>(ContinuousClock::now(), duration));
    else
        sleepUntilOn<SuspendingClock>(saturatingAdd<SuspendingClock>(SuspendingClock::now(), duration));
}

}  // namespace detail
}  // namespace platform
