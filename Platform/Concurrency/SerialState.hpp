#pragma once
// SerialState<State>: the state of a serial object (an actor) in a box that can only be reached
// under its lock, for synchronous stretches.
//
//   class Recognizer {
//       struct State { std::optional<Decoder> decoder; int processed = 0; };
//       platform::SerialState<State> state_;
//   public:
//       Transcript transcribeLong(Audio audio) {
//           auto decoder = state_.withLock([](State& s) { return s.decoder; });  // short: copy out
//           auto result = decodeInWorkers(decoder, audio);  // waits WITHOUT the lock: workers may
//                                                           // call back into this object meanwhile
//           state_.withLock([&](State& s) { s.processed += result.chunks; });
//           return result.transcript;
//       }
//   };
//
// The rule: never wait while holding the lock — not on a model, a task, a stream, a sleep, a
// continuation, a queue's sync, another serial object or a user callback. Swift actors are
// re-entrant at every wait, and code written for them relies on it: a lock held across such a
// wait deadlocks as soon as the awaited work calls back. Debug builds stop with a message when
// a runtime wait (Task::value, sleep, stream and group reads, continuations, SerialQueue::sync)
// happens inside withLock, or when withLock is re-entered on the same thread.

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/detail/Misuse.hpp"

namespace platform {

template <typename State>
class SerialState {
public:
    template <typename... Args>
    explicit SerialState(Args&&... args) : state_(std::forward<Args>(args)...) {}
    SerialState(const SerialState&) = delete;
    SerialState& operator=(const SerialState&) = delete;

    // Runs `access(state)` under the lock and returns what it returns (return copies, not
    // references into the state).
    template <typename F>
    decltype(auto) withLock(F&& access) {
        Guard guard(*this);
        return std::forward<F>(access)(state_);
    }

    template <typename F>
    decltype(auto) withLock(F&& access) const {
        Guard guard(*this);
        return std::forward<F>(access)(static_cast<const State&>(state_));
    }

    // A copy of the whole state.
    State snapshot() const {
        return withLock([](const State& state) { return state; });
    }

    // Replaces the whole state.
    void set(State value) {
        withLock([&](State& state) { state = std::move(value); });
    }

private:
    struct Guard {
        explicit Guard(const SerialState& box) : box(box) {
            const void* self = detail::currentThreadToken();
            if (box.owner_.load(std::memory_order_relaxed) == self)
                detail::reportMisuse("SerialState::withLock re-entered on the same thread");
            box.mutex_.lock();
            box.owner_.store(self, std::memory_order_relaxed);
            ++detail::serialLocksHeld();
        }
        ~Guard() {
            --detail::serialLocksHeld();
            box.owner_.store(nullptr, std::memory_order_relaxed);
            box.mutex_.unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        const SerialState& box;
    };

    mutable std::mutex mutex_;
    mutable std::atomic<const void*> owner_{nullptr};  // the thread holding the lock, to spot re-entry
    State state_;
};

}  // namespace platform
