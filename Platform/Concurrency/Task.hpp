#pragma once
// Task<T>: a unit of asynchronous work with a result, run on a thread of its own.
//
//   platform::Task download([&] { return fetch(url); });   // child of the current task
//   ...
//   auto bytes = download.value();                          // joins; rethrows fetch's error
//
// Cancellation is cooperative. `cancel()` only marks the task (and every child task it started,
// and every task group it opened) as cancelled and runs its cancellation handlers; the work
// notices at the points where it calls `Task<>::checkCancellation()` (throws CancellationError),
// asks `Task<>::isCancelled()`, sleeps (platform::sleep) or reads a stream.
//
//   void decodeAll(Chunks chunks) {
//       for (auto& chunk : chunks) {
//           platform::Task<>::checkCancellation();   // any depth: the current task is thread-local
//           decode(chunk);
//       }
//   }
//
// Kinds of tasks:
// - `Task(fn)` started inside a task is a child: cancelling the parent cancels it (also when the
//   parent was cancelled before the child started), it inherits the parent's priority and sees
//   the task-local values bound where it was created (TaskLocal).
// - `Task<>::detached(fn)` inherits nothing: no cancellation, no task-local values.
// - `Task<>::independent(fn)` inherits the creator's priority and task-local values but not its
//   cancellation.
// - Started outside any task (a plain thread, a SerialQueue block) a Task has no parent.
//
// Lifetime: a Task handle is a shared reference, cheap to copy. Dropping every handle neither
// cancels nor waits for the work: the task keeps its own state alive and runs to its end, and its
// result or error is discarded (the handle's destructor never blocks and never terminates the
// process). Await or cancel tasks before the process exits, as with any thread.
//
// Threads: each running task owns a thread for its whole run, so a task may block (on a model,
// a socket, a lock) without starving others. Threads of finished tasks are kept idle for a few
// seconds and reused, so thousands of short tasks cost a handful of threads.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/TaskPriority.hpp"
#include "Platform/Concurrency/detail/TaskCore.hpp"
#include "Platform/Concurrency/detail/TaskLocalCore.hpp"

namespace platform {

namespace detail {

template <typename T>
class TaskState : public TaskCore {
public:
    using TaskCore::TaskCore;
    std::optional<T> result;
};

template <>
class TaskState<void> : public TaskCore {
public:
    using TaskCore::TaskCore;
};

template <typename T, typename F>
class TaskBody final : public TaskState<T> {
public:
    template <typename G>
    TaskBody(TaskPriority priority, G&& fn) : TaskState<T>(priority), fn_(std::forward<G>(fn)) {}

private:
    void body() override {
        if constexpr (std::is_void_v<T>)
            fn_();
        else
            this->result.emplace(fn_());
    }
    F fn_;
};

TaskPriority inheritedPriority(std::optional<TaskPriority> requested) noexcept;
enum class TaskKind { child, detached, independent };

}  // namespace detail

template <typename T = void>
class Task {
    static_assert(!std::is_reference_v<T>, "a task returns a value, not a reference");

public:
    using Success = T;

    // An empty handle (refers to no task).
    Task() noexcept = default;

    // Starts `operation` as a child of the current task (see above).
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task> &&
                                                      std::is_invocable_v<std::decay_t<F>&>>>
    explicit Task(F&& operation, std::optional<TaskPriority> priority = std::nullopt)
        : state_(launch(std::forward<F>(operation), priority, detail::TaskKind::child)) {}

    // Starts `operation` with no parent, no inherited cancellation and no task-local values.
    template <typename F>
    static Task<std::invoke_result_t<std::decay_t<F>&>> detached(F&& operation,
                                                                 std::optional<TaskPriority> priority = std::nullopt) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        Task<R> task;
        task.state_ = Task<R>::launch(std::forward<F>(operation), priority, detail::TaskKind::detached);
        return task;
    }

    // Starts `operation` with the current task's priority and task-local values but not its
    // cancellation: work that must outlive a cancelled creator yet still sees its context.
    template <typename F>
    static Task<std::invoke_result_t<std::decay_t<F>&>> independent(
        F&& operation, std::optional<TaskPriority> priority = std::nullopt) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        Task<R> task;
        task.state_ = Task<R>::launch(std::forward<F>(operation), priority, detail::TaskKind::independent);
        return task;
    }

    // Blocks until the task ends, then returns its result or rethrows its error. May be called from
    // several threads and several times; a result that cannot be copied can be taken only once
    // (later calls throw std::logic_error).
    T value() const {
        const auto& state = checkedState();
        state->waitUntilFinished();
        if (auto error = state->error()) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) {
            if constexpr (std::is_copy_constructible_v<T>) {
                return *state->result;
            } else {
                if (!state->takeResult()) throw std::logic_error("platform::Task: the result was already taken");
                return std::move(*state->result);
            }
        }
    }

    // Blocks until the task ends, without looking at its result or error.
    void wait() const { checkedState()->waitUntilFinished(); }

    // Marks the task and its children cancelled and runs its cancellation handlers. Idempotent.
    void cancel() const noexcept {
        if (state_) state_->cancel();
    }
    // Whether this task was cancelled (the static `isCancelled()` asks about the current task).
    bool cancelled() const noexcept { return state_ && state_->isCancelled(); }
    bool isFinished() const noexcept { return state_ && state_->isFinished(); }
    std::optional<TaskPriority> priority() const noexcept {
        if (!state_) return std::nullopt;
        return state_->priority();
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Two handles are equal when they refer to the same task.
    friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }

    // --- The current task (the one whose body runs on the calling thread) ---

    // False outside tasks.
    static bool isCancelled() noexcept { return detail::currentTaskIsCancelled(); }
    // Throws CancellationError when the current task is cancelled.
    static void checkCancellation() { detail::throwIfCurrentTaskCancelled(); }
    // The current task's priority, or none outside tasks.
    static std::optional<TaskPriority> currentPriority() noexcept {
        if (auto* task = detail::currentTask()) return task->priority();
        return std::nullopt;
    }
    // Lets other threads run (the thread keeps its task).
    static void yield() noexcept;

private:
    template <typename>
    friend class Task;

    template <typename F>
    static std::shared_ptr<detail::TaskState<T>> launch(F&& operation, std::optional<TaskPriority> priority,
                                                        detail::TaskKind kind) {
        const bool inherits = kind != detail::TaskKind::detached;
        using R = std::invoke_result_t<std::decay_t<F>&>;
        static_assert(std::is_void_v<T> ? std::is_void_v<R> : std::is_convertible_v<R, T>,
                      "the operation's result does not convert to the task's result type");
        auto state = std::make_shared<detail::TaskBody<T, std::decay_t<F>>>(
            inherits ? detail::inheritedPriority(priority) : priority.value_or(TaskPriority::medium),
            std::forward<F>(operation));
        if (kind == detail::TaskKind::child)
            detail::TaskCore::start(state, detail::currentCancellationParent(), detail::currentLocals());
        else if (kind == detail::TaskKind::independent)
            detail::TaskCore::start(state, nullptr, detail::currentLocals());
        else
            detail::TaskCore::start(state, nullptr, nullptr);
        return state;
    }

    const std::shared_ptr<detail::TaskState<T>>& checkedState() const {
        if (!state_) throw std::logic_error("platform::Task: empty task handle");
        return state_;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

template <typename F>
Task(F&&) -> Task<std::invoke_result_t<std::decay_t<F>&>>;
template <typename F>
Task(F&&, std::optional<TaskPriority>) -> Task<std::invoke_result_t<std::decay_t<F>&>>;

namespace detail {
void yieldThread() noexcept;
}

template <typename T>
void Task<T>::yield() noexcept {
    detail::yieldThread();
}

}  // namespace platform
