#pragma once
// The non-template core of tasks: the cancellation tree, the current-task pointer and the thread
// that runs a task. Included by the public headers; not meant to be used directly.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "Platform/Concurrency/TaskPriority.hpp"
#include "Platform/Concurrency/detail/UniqueFunction.hpp"

namespace platform::detail {

struct LocalBinding;

// A node of the cancellation tree. Tasks and task groups are nodes; cancelling a node cancels
// every node attached below it and runs the node's cancellation handlers once, on the cancelling
// thread, outside any lock of the runtime.
class CancellationNode : public std::enable_shared_from_this<CancellationNode> {
public:
    CancellationNode();
    virtual ~CancellationNode();
    CancellationNode(const CancellationNode&) = delete;
    CancellationNode& operator=(const CancellationNode&) = delete;

    // Cancelling `parent` from now on cancels this node; a parent already cancelled cancels it now.
    void attachTo(const std::shared_ptr<CancellationNode>& parent);
    // Ends the link to the parent (a finished task no longer needs to hear of cancellation).
    void detachFromParent() noexcept;

    void cancel() noexcept;
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Registers a handler that runs once when the node is cancelled. When the node is already
    // cancelled the handler runs at once on this thread and 0 is returned.
    std::uint64_t addHandler(UniqueFunction<void()> handler);
    // Unregisters a handler. If the handler is running on another thread at that moment, waits
    // for it to return, so that what it refers to may be destroyed afterwards.
    void removeHandler(std::uint64_t id) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> cancelled_{false};
};

// A unit of work with its own thread, result slot and completion signal.
class TaskCore : public CancellationNode {
public:
    explicit TaskCore(TaskPriority priority);
    ~TaskCore() override;

    // Starts the task on a thread. A child task is attached under `parent` and sees `locals`; a
    // detached task passes neither.
    static void start(const std::shared_ptr<TaskCore>& task, const std::shared_ptr<CancellationNode>& parent,
                      std::shared_ptr<const LocalBinding> locals);

    TaskPriority priority() const noexcept { return priority_; }
    bool isFinished() const noexcept { return finished_.load(std::memory_order_acquire); }
    // Blocks until the body has returned or thrown.
    void waitUntilFinished() const;
    // The body's error once finished (null when it returned).
    std::exception_ptr error() const noexcept { return error_; }
    // True the first time only: move-only results can be taken once.
    bool takeResult() noexcept { return !resultTaken_.exchange(true, std::memory_order_acq_rel); }

protected:
    virtual void body() = 0;

private:
    void run() noexcept;

    struct Completion;
    std::unique_ptr<Completion> completion_;
    std::shared_ptr<const LocalBinding> locals_;
    std::exception_ptr error_;
    TaskPriority priority_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> resultTaken_{false};
};

// The task whose body runs on the calling thread, or null outside tasks.
TaskCore* currentTask() noexcept;
// The node that a task or group created here hangs under: the current task, or null.
std::shared_ptr<CancellationNode> currentCancellationParent();

bool currentTaskIsCancelled() noexcept;
void throwIfCurrentTaskCancelled();

// Runs `job` on a thread of its own (idle threads are reused; a new one is started when none is idle).
void runOnNewThread(Job job);

}  // namespace platform::detail
