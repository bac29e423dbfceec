#pragma once
// TimerSource: a one-shot or repeating timer whose handler runs on a SerialQueue (a dispatch
// timer source).
//
//   platform::TimerSource watchdog(queue);
//   watchdog.setEventHandler([weak = std::weak_ptr(transfer)] {
//       if (auto transfer = weak.lock()) transfer->checkForStall();
//   });
//   watchdog.schedule(platform::SerialQueue::Clock::now() + window, window);  // first, then every
//   watchdog.resume();                                                        // starts it
//   ...
//   watchdog.cancel();
//
// - A timer is created inactive; it fires only after `schedule` and `resume`. Scheduling again
//   replaces the previous schedule. A repeating interval of zero or less makes it one-shot.
// - Repeating firings keep to the original grid (first + k * interval). A firing whose handler has
//   not run yet is not queued a second time, and firings missed while the handler was late are
//   skipped, not bunched up.
// - `cancel()` stops further firings (a handler already running finishes), releases the event
//   handler, and runs the cancel handler once on the queue. Cancelling is idempotent.
// - The handle is a shared reference; when its last copy is destroyed the timer is cancelled. A
//   handler that captures its own timer keeps it alive until `cancel()` breaks the cycle.
// - Leeway is accepted and ignored: timers fire as close to their deadline as the system allows.

#include <memory>
#include <optional>
#include <utility>

#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/Concurrency/detail/UniqueFunction.hpp"

namespace platform {

class TimerSource {
public:
    using Clock = SerialQueue::Clock;

    explicit TimerSource(SerialQueue queue);

    template <typename F>
    void setEventHandler(F&& handler) const {
        setEventHandlerImpl(detail::UniqueFunction<void()>(std::forward<F>(handler)));
    }
    template <typename F>
    void setCancelHandler(F&& handler) const {
        setCancelHandlerImpl(detail::Job(std::forward<F>(handler)));
    }

    void schedule(Clock::time_point deadline, std::optional<Clock::duration> repeating = std::nullopt,
                  Clock::duration leeway = Clock::duration::zero()) const;
    void schedule(Clock::duration delay, std::optional<Clock::duration> repeating = std::nullopt,
                  Clock::duration leeway = Clock::duration::zero()) const {
        schedule(Clock::now() + delay, repeating, leeway);
    }

    // Starts an inactive timer (a second call does nothing).
    void resume() const;
    void cancel() const;
    bool isCancelled() const noexcept;

    const SerialQueue& queue() const noexcept;

    struct Core;

private:
    void setEventHandlerImpl(detail::UniqueFunction<void()> handler) const;
    void setCancelHandlerImpl(detail::Job handler) const;

    struct Owner;
    std::shared_ptr<Owner> owner_;
};

}  // namespace platform
