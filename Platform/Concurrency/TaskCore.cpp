/*
 * Implements the thread-level machinery behind tasks: a per-thread context holding the current
 * task, its task-local chain and a count of held SerialState locks; a cache of detached worker
 * threads; a tree of cancellation nodes; and the start, run and wait steps of a task.
 * TaskCore::start attaches the task to its parent node and hands run() to a cache thread. That
 * thread installs the task and its locals in its context, runs body(), detaches from the parent,
 * then marks the task finished under the completion mutex so that waitUntilFinished wakes.
 * Cancelling a node runs its handlers, then cancels each child still alive.
 */
#include "Platform/Concurrency/detail/TaskCore.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/detail/Misuse.hpp"
#include "Platform/Concurrency/detail/TaskLocalCore.hpp"
#include "Platform/Concurrency/detail/ThreadContext.hpp"
#include "Platform/Foundation/CancellationError.hpp"

namespace platform::detail {

ThreadContext& threadContext() noexcept {
    // One context per thread, created on first use; its address also serves as the token that
    // identifies the thread in currentThreadToken.
    thread_local ThreadContext context;
    return context;
}

// ---------------------------------------------------------------------------------------------
// Misuse reports

void reportMisuse(const char* message) noexcept {
#ifndef NDEBUG
    // In debug builds a misuse is fatal once the message is flushed; in release builds the call
    // does nothing and the caller carries on, as waitUntilFinished does by throwing.
    std::fprintf(stderr, "platform: %s\n", message);
    std::fflush(stderr);
    std::abort();
#else
    (void)message;
#endif
}

int& serialLocksHeld() noexcept {
    return threadContext().serialLocks;
}

const void* currentThreadToken() noexcept {
    return &threadContext();
}

void checkMayBlock(const char* operation) noexcept {
#ifndef NDEBUG
    // A positive count means this thread holds a SerialState lock, so a blocking operation aborts
    // in debug builds; release builds do not check.
    if (threadContext().serialLocks > 0) {
        std::fprintf(stderr, "platform: %s while holding a SerialState lock; lock only for synchronous stretches\n",
                     operation);
        std::fflush(stderr);
        std::abort();
    }
#else
    (void)operation;
#endif
}

// ---------------------------------------------------------------------------------------------
// Threads

namespace {

// Threads for tasks and queue drains. A job gets a thread of its own: an idle one if there is one,
// else a new one. Finished threads wait a while for the next job and end when none comes, so bursts
// of short tasks reuse a few threads and an idle process keeps none.
class ThreadCache {
public:
    void run(Job job) {
        std::unique_lock lock(mutex_);
        // The job is stored while the mutex is held, so the idle worker's wait predicate sees it
        // even if the notification comes before the worker has gone back to sleep.
        if (!idle_.empty()) {
            Worker* worker = idle_.back();
            idle_.pop_back();
            worker->job = std::move(job);
            worker->cv.notify_one();
            return;
        }
        // The lock is dropped before a thread is created, so creating it does not hold up other
        // callers or workers that are finishing.
        lock.unlock();
        // The thread owns the job until it ends; a failure to start a thread reaches the caller.
        std::thread([this, first = std::move(job)]() mutable { work(std::move(first)); }).detach();
    }

private:
    struct Worker {
        std::condition_variable cv;
        Job job;
    };

    static constexpr auto idleTime = std::chrono::seconds(5);
    static constexpr std::size_t maxIdle = 64;

    void work(Job job) {
        // Lives on this thread's stack; its address is in idle_ only while the thread waits under
        // the mutex, and it is removed (by run() or by the timeout path) before the frame ends.
        Worker self;
        for (;;) {
            job();
            // The finished job and its captures are destroyed before the mutex is taken, so
            // nothing it holds stays alive while the thread idles.
            job = nullptr;
            std::unique_lock lock(mutex_);
            // At most maxIdle (64) threads wait for work; a thread that finishes when 64 already
            // wait ends at once.
            if (idle_.size() >= maxIdle) return;
            idle_.push_back(&self);
            // The predicate is checked under the lock, so a job handed over just as the 5 seconds
            // run out is still taken; false means the time passed with no job, and the thread
            // removes itself and ends.
            if (!self.cv.wait_for(lock, idleTime, [&] { return static_cast<bool>(self.job); })) {
                std::erase(idle_, &self);
                return;
            }
            job = std::move(self.job);
        }
    }

    std::mutex mutex_;
    std::vector<Worker*> idle_;
};

// Never destroyed: idle threads may still wait on it while static destructors run at exit.
ThreadCache& threadCache() {
    static ThreadCache* cache = new ThreadCache;
    return *cache;
}

}  // namespace

void runOnNewThread(Job job) {
    threadCache().run(std::move(job));
}

void yieldThread() noexcept {
    std::this_thread::yield();
}

// ---------------------------------------------------------------------------------------------
// Cancellation tree

struct CancellationNode::Impl {
    // Ids start at 1 (nextHandlerId), so 0 never names a stored handler; addHandler returns 0 when
    // it ran the handler at once.
    struct Handler {
        std::uint64_t id;
        UniqueFunction<void()> fn;
        bool running = false;
        std::thread::id runner;
    };

    std::mutex mutex;
    std::condition_variable handlerDone;
    std::list<std::weak_ptr<CancellationNode>> children;
    std::list<Handler> handlers;
    std::uint64_t nextHandlerId = 1;
    std::shared_ptr<CancellationNode> parent;
    // Valid only while parent is set; it lets detachFromParent erase this node's entry from the
    // parent's list without searching it.
    std::list<std::weak_ptr<CancellationNode>>::iterator positionInParent;
};

CancellationNode::CancellationNode() : impl_(std::make_unique<Impl>()) {}

CancellationNode::~CancellationNode() {
    detachFromParent();
}

void CancellationNode::attachTo(const std::shared_ptr<CancellationNode>& parent) {
    if (!parent) return;
    bool cancelNow = false;
    {
        // The parent's lock is held across the check and the insert, so a concurrent cancel of the
        // parent either finds this child in its list or this attach finds the parent already
        // cancelled. Locks are taken parent first, then child.
        std::lock_guard parentLock(parent->impl_->mutex);
        if (parent->isCancelled()) {
            cancelNow = true;
        } else {
            std::lock_guard lock(impl_->mutex);
            impl_->parent = parent;
            impl_->positionInParent = parent->impl_->children.insert(parent->impl_->children.end(), weak_from_this());
        }
    }
    // Cancelling happens after the parent lock is released, because cancel runs handlers and takes
    // this node's lock.
    if (cancelNow) cancel();
}

void CancellationNode::detachFromParent() noexcept {
    std::shared_ptr<CancellationNode> parent;
    std::list<std::weak_ptr<CancellationNode>>::iterator position;
    {
        std::lock_guard lock(impl_->mutex);
        // Taking the parent under this node's lock makes detaching idempotent: run() detaches
        // once, and the destructor's second call finds no parent and returns.
        parent = std::move(impl_->parent);
        impl_->parent = nullptr;
        position = impl_->positionInParent;
    }
    if (!parent) return;
    std::lock_guard parentLock(parent->impl_->mutex);
    parent->impl_->children.erase(position);
}

void CancellationNode::cancel() noexcept {
    std::vector<std::shared_ptr<CancellationNode>> children;
    {
        std::lock_guard lock(impl_->mutex);
        // Only the first call proceeds; any later cancel returns at once.
        if (cancelled_.load(std::memory_order_relaxed)) return;
        cancelled_.store(true, std::memory_order_release);
        children.reserve(impl_->children.size());
        // Children are locked into shared_ptrs while the lock is held and cancelled after it is
        // released, so a child that ends meanwhile stays alive and no two node locks are held at
        // once.
        for (auto& weak : impl_->children)
            if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    // Handlers run one by one, each marked as running so that removing it waits for it to return.
    for (;;) {
        Impl::Handler* next = nullptr;
        {
            std::lock_guard lock(impl_->mutex);
            for (auto& handler : impl_->handlers)
                if (!handler.running && handler.fn) {
                    next = &handler;
                    break;
                }
            if (!next) break;
            next->running = true;
            next->runner = std::this_thread::get_id();
        }
        try {
            // Called without the lock, so a handler may call removeHandler, even on itself.
            next->fn();
        } catch (...) {
            // A cancellation handler has nobody to report to; its error is dropped.
        }
        {
            std::lock_guard lock(impl_->mutex);
            next->fn = nullptr;
            next->running = false;
        }
        // Wakes removeHandler calls on other threads that wait for this handler to return.
        impl_->handlerDone.notify_all();
    }
    for (auto& child : children) child->cancel();
}

std::uint64_t CancellationNode::addHandler(UniqueFunction<void()> handler) {
    {
        std::lock_guard lock(impl_->mutex);
        // Once the node is cancelled, the handler is not stored but run at once on the caller's
        // thread, and 0 is returned.
        if (!isCancelled()) {
            auto id = impl_->nextHandlerId++;
            impl_->handlers.push_back(Impl::Handler{id, std::move(handler), false, {}});
            return id;
        }
    }
    try {
        handler();
    } catch (...) {
    }
    return 0;
}

void CancellationNode::removeHandler(std::uint64_t id) noexcept {
    if (id == 0) return;
    std::unique_lock lock(impl_->mutex);
    for (auto it = impl_->handlers.begin(); it != impl_->handlers.end(); ++it) {
        if (it->id != id) continue;
        // Waiting for a handler that runs on another thread means that, once removeHandler
        // returns, the handler is neither running nor able to run later.
        if (it->running && it->runner != std::this_thread::get_id())
            impl_->handlerDone.wait(lock, [&] { return !it->running; });
        // A handler that is running on this very thread (it removed itself) is left to the
        // cancelling loop, which clears it when it returns.
        if (!it->running) impl_->handlers.erase(it);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Tasks

struct TaskCore::Completion {
    mutable std::mutex mutex;
    mutable std::condition_variable done;
};

TaskCore::TaskCore(TaskPriority priority) : completion_(std::make_unique<Completion>()), priority_(priority) {}

TaskCore::~TaskCore() = default;

void TaskCore::start(const std::shared_ptr<TaskCore>& task, const std::shared_ptr<CancellationNode>& parent,
                     std::shared_ptr<const LocalBinding> locals) {
    // The locals wait in the task until run() moves them into the new thread's context.
    task->locals_ = std::move(locals);
    task->attachTo(parent);
    try {
        // If no thread can be started, the task leaves its parent's child list again and the error
        // reaches the caller.
        runOnNewThread([task] { task->run(); });
    } catch (...) {
        task->detachFromParent();
        throw;
    }
}

void TaskCore::run() noexcept {
    auto& context = threadContext();
    context.task = this;
    // With the task and locals in the context, currentTask, currentLocals and findLocal see them
    // during body(), and tasks started by body() inherit them.
    context.locals = std::move(locals_);
    try {
        body();
    } catch (...) {
        // run() is noexcept, so an error from body() is kept in error_ instead of escaping.
        error_ = std::current_exception();
    }
    // The context is cleared before completion is published, because the cache thread goes on to
    // run other jobs.
    context.locals = nullptr;
    context.task = nullptr;
    detachFromParent();
    {
        std::lock_guard lock(completion_->mutex);
        // Setting finished_ under the completion mutex means a waiter that tests isFinished under
        // that mutex cannot miss the notification.
        finished_.store(true, std::memory_order_release);
    }
    completion_->done.notify_all();
}

void TaskCore::waitUntilFinished() const {
    // Checked before the fast path, so that the fault shows whether or not the task was quick.
    checkMayBlock("waiting for a task");
    if (isFinished()) return;
    // A task waiting on itself can never finish; in release builds reportMisuse returns and the
    // logic_error is thrown instead.
    if (currentTask() == this) {
        reportMisuse("a task waits for its own result");
        throw std::logic_error("platform::Task: a task waits for its own result");
    }
    std::unique_lock lock(completion_->mutex);
    completion_->done.wait(lock, [&] { return isFinished(); });
}

TaskCore* currentTask() noexcept {
    return threadContext().task;
}

std::shared_ptr<CancellationNode> currentCancellationParent() {
    auto* task = currentTask();
    if (!task) return nullptr;
    // The running task is itself a cancellation node, so it becomes the parent of tasks and groups
    // created inside it; outside any task there is no parent.
    return task->shared_from_this();
}

bool currentTaskIsCancelled() noexcept {
    auto* task = currentTask();
    return task && task->isCancelled();
}

void throwIfCurrentTaskCancelled() {
    if (currentTaskIsCancelled()) throw CancellationError();
}

TaskPriority inheritedPriority(std::optional<TaskPriority> requested) noexcept {
    // The explicit request wins, then the current task's priority, then medium.
    if (requested) return *requested;
    if (auto* task = currentTask()) return task->priority();
    return TaskPriority::medium;
}

// ---------------------------------------------------------------------------------------------
// Task-local chains

const std::shared_ptr<const LocalBinding>& currentLocals() noexcept {
    return threadContext().locals;
}

std::shared_ptr<const LocalBinding> exchangeLocals(std::shared_ptr<const LocalBinding> chain) noexcept {
    return std::exchange(threadContext().locals, std::move(chain));
}

const LocalBinding* findLocal(const void* key) noexcept {
    // The chain is searched from the innermost binding outward and matched by key address, so an
    // inner binding of the same key hides outer ones.
    for (const LocalBinding* binding = threadContext().locals.get(); binding; binding = binding->next.get())
        if (binding->key == key) return binding;
    return nullptr;
}

}  // namespace platform::detail
