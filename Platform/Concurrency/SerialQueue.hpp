#pragma once
// SerialQueue: a labelled FIFO queue that runs blocks one at a time (a serial dispatch queue).
//
//   platform::SerialQueue session("com.example.session");
//   session.async([&] { configure(); });                     // later, in order, on the queue
//   auto name = session.sync([&] { return deviceName; });    // waits; runs on this thread, exclusively
//   session.asyncAfter(std::chrono::seconds(2), [&] { retry(); });
//
// - Blocks run strictly one after another in the order they were submitted (sync blocks take
//   their place in that order too). An idle queue holds no thread; a busy one borrows one.
// - `sync` runs the block on the calling thread once every earlier block has run, and returns
//   its result or rethrows its error. Calling `sync` from a block already running on the same queue
//   would wait for itself: debug builds stop with a message, release builds throw std::logic_error.
// - An error escaping an `async` block is printed to stderr and dropped; the queue carries on.
// - Blocks run outside any task: Task<>::isCancelled() is false there and task-local values show
//   their defaults (sync blocks excepted: they run in the caller's task).
// - The queue is a shared reference: copies name the same queue, and blocks already submitted run
//   even after every copy is gone.
// - Repeating and one-shot timers that deliver on a queue: see TimerSource.hpp.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/TaskPriority.hpp"
#include "Platform/Concurrency/detail/UniqueFunction.hpp"
#include "Platform/Foundation/Clocks.hpp"

namespace platform {

class TimerSource;

namespace detail {
// A queue the calling thread is running a block of; frames link outwards (nested sync calls).
struct QueueFrame {
    const void* queue = nullptr;
    const QueueFrame* outer = nullptr;
};
}  // namespace detail

class SerialQueue {
public:
    // Deadlines of queues and timers are on the suspending clock, as for dispatch queues.
    using Clock = SuspendingClock;

    // The quality of service is kept for logging; it does not change scheduling.
    explicit SerialQueue(std::string label, std::optional<TaskPriority> qualityOfService = std::nullopt);

    const std::string& label() const noexcept;
    std::optional<TaskPriority> qualityOfService() const noexcept;

    template <typename F>
    void async(F&& block) const {
        enqueue(detail::Job(std::forward<F>(block)));
    }

    template <typename F>
    decltype(auto) sync(F&& block) const {
        SyncScope scope(*this);
        return std::forward<F>(block)();
    }

    template <typename F>
    void asyncAfter(Clock::time_point deadline, F&& block) const {
        enqueueAfter(deadline, detail::Job(std::forward<F>(block)));
    }

    template <typename F>
    void asyncAfter(Clock::duration delay, F&& block) const {
        enqueueAfter(Clock::now() + delay, detail::Job(std::forward<F>(block)));
    }

    // Whether the calling thread is running a block of this queue right now.
    bool isCurrent() const noexcept;

    friend bool operator==(const SerialQueue& a, const SerialQueue& b) noexcept { return a.core_ == b.core_; }

    struct Core;

private:
    friend class TimerSource;

    struct SyncScope {
        explicit SyncScope(const SerialQueue& queue);
        ~SyncScope();
        SyncScope(const SyncScope&) = delete;
        SyncScope& operator=(const SyncScope&) = delete;
        Core& core;
        detail::QueueFrame frame;
    };

    void enqueue(detail::Job job) const;
    void enqueueAfter(Clock::time_point deadline, detail::Job job) const;

    std::shared_ptr<Core> core_;
};

}  // namespace platform
