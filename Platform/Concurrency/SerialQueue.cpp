/*
 * Runs submitted blocks one at a time per queue, borrowing a fresh thread only while a queue has
 * work, and lets sync callers take their place in the same line. The owned flag passes from the
 * enqueuer that finds the queue idle, to a drain thread, to waiting sync callers in FIFO order,
 * and back to idle when the deque empties. Each thread records the queues whose blocks it is
 * running as a linked chain of frames, which both isCurrent and the self-wait check in acquire
 * read. One process-wide timer thread holds future deadlines and hands due jobs to their queues.
 * TimerSource builds one-shot and repeating timers on it, using a generation counter to discard
 * firings made stale by rescheduling or cancellation.
 */
#include "Platform/Concurrency/SerialQueue.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Platform/Concurrency/TimerSource.hpp"
#include "Platform/Concurrency/detail/Misuse.hpp"
#include "Platform/Concurrency/detail/TaskCore.hpp"
#include "Platform/Concurrency/detail/TaskLocalCore.hpp"
#include "Platform/Concurrency/detail/ThreadContext.hpp"

namespace platform {

// ---------------------------------------------------------------------------------------------
// The queue

struct SerialQueue::Core : std::enable_shared_from_this<SerialQueue::Core> {
    // Lives on the sync caller's stack in acquire. Whoever grants it sets isGranted and notifies
    // while still holding the queue mutex, so the waiter cannot return and destroy this object
    // before the notify completes.
    struct SyncWaiter {
        std::condition_variable granted;
        bool isGranted = false;
    };
    // A block, or a sync caller waiting for its turn.
    struct Item {
        detail::Job job;
        // Non-null marks a sync caller's place in line, and the job is then empty.
        SyncWaiter* waiter = nullptr;
    };

    Core(std::string label, std::optional<TaskPriority> qos) : label(std::move(label)), qos(qos) {}

    const std::string label;
    const std::optional<TaskPriority> qos;
    std::mutex mutex;
    std::deque<Item> items;
    // Whether some thread has the right to run the queue's blocks: a drain, or a sync caller.
    // Invariant: items are waiting only while the queue is owned.
    bool owned = false;

    // Only the caller that flips owned from false to true starts a drain. Later callers just
    // append, because the running drain will reach their block.
    void enqueue(detail::Job job) {
        {
            std::lock_guard lock(mutex);
            items.push_back(Item{std::move(job)});
            if (owned) return;
            owned = true;
        }
        try {
            startDrain();
        } catch (...) {
            // No thread could be started: the block stays queued for the next submission to run.
            std::lock_guard lock(mutex);
            owned = false;
            throw;
        }
    }

    void startDrain() {
        // The drain thread holds a shared reference, so the core outlives every SerialQueue handle
        // until its queued blocks have run.
        detail::runOnNewThread([self = shared_from_this()] { self->drain(); });
    }

    // Runs blocks until the queue is empty or a sync caller's turn comes (ownership passes to it).
    void drain() noexcept {
        auto& context = detail::threadContext();
        // Pushing a frame lets isCurrent and acquire see this thread as running the queue.
        // Restoring frame.outer at the end puts back the enclosing chain.
        const detail::QueueFrame frame{this, context.queues};
        context.queues = &frame;
        // Blocks run with no task-local values; the thread's previous values are restored after
        // the loop.
        auto savedLocals = detail::exchangeLocals(nullptr);
        for (;;) {
            Item item;
            {
                std::lock_guard lock(mutex);
                // Clearing owned under the same lock enqueue takes means a concurrent enqueue
                // either sees owned and relies on this drain, or sees it cleared and starts a new
                // one.
                if (items.empty()) {
                    owned = false;
                    break;
                }
                item = std::move(items.front());
                items.pop_front();
                // Reaching a waiter hands ownership to that sync caller and ends this drain.
                // Blocks queued behind it are picked up again by release.
                if (item.waiter) {
                    item.waiter->isGranted = true;
                    item.waiter->granted.notify_one();
                    break;
                }
            }
            // The job runs outside the lock so it may submit to this same queue. An escaping error
            // is printed and the loop moves on to the next block.
            try {
                item.job();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "platform: an error escaped a block on queue \"%s\": %s\n", label.c_str(),
                             error.what());
            } catch (...) {
                std::fprintf(stderr, "platform: an error escaped a block on queue \"%s\"\n", label.c_str());
            }
        }
        detail::exchangeLocals(std::move(savedLocals));
        context.queues = frame.outer;
    }

    // Walking the thread's frame chain also catches a sync from a block of this queue nested
    // inside another queue's sync, which would otherwise wait forever for itself.
    void acquire() {
        for (auto* frame = detail::threadContext().queues; frame; frame = frame->outer) {
            if (frame->queue == this) {
                detail::reportMisuse("SerialQueue::sync called from a block running on the same queue");
                throw std::logic_error("platform::SerialQueue::sync: \"" + label +
                                       "\" waits for itself (called from its own block)");
            }
        }
        detail::checkMayBlock("SerialQueue::sync");
        std::unique_lock lock(mutex);
        // An idle queue is taken at once, and the sync block runs without ever becoming a queue
        // item.
        if (!owned) {
            owned = true;
            return;
        }
        SyncWaiter waiter;
        // The waiter is queued behind every block already submitted, so the sync block keeps
        // submission order. The predicate guards against spurious wakeups.
        items.push_back(Item{nullptr, &waiter});
        waiter.granted.wait(lock, [&] { return waiter.isGranted; });
    }

    // Runs when a sync block ends and passes ownership on in FIFO order: to nobody if the deque is
    // empty, directly to a waiting sync caller at the front, or otherwise to a new drain thread
    // for the queued blocks.
    void release() noexcept {
        {
            std::lock_guard lock(mutex);
            if (items.empty()) {
                owned = false;
                return;
            }
            if (items.front().waiter) {
                auto* waiter = items.front().waiter;
                items.pop_front();
                waiter->isGranted = true;
                waiter->granted.notify_one();
                return;
            }
        }
        try {
            startDrain();
        } catch (...) {
            // No thread could be started: the blocks stay queued and the next submission retries.
            std::lock_guard lock(mutex);
            owned = false;
        }
    }
};

SerialQueue::SerialQueue(std::string label, std::optional<TaskPriority> qualityOfService)
    : core_(std::make_shared<Core>(std::move(label), qualityOfService)) {}

const std::string& SerialQueue::label() const noexcept {
    return core_->label;
}

std::optional<TaskPriority> SerialQueue::qualityOfService() const noexcept {
    return core_->qos;
}

void SerialQueue::enqueue(detail::Job job) const {
    core_->enqueue(std::move(job));
}

bool SerialQueue::isCurrent() const noexcept {
    for (auto* frame = detail::threadContext().queues; frame; frame = frame->outer)
        if (frame->queue == core_.get()) return true;
    return false;
}

// Ownership is taken before this frame is pushed, so the self-wait check looks only at outer
// frames. The destructor pops the frame before releasing ownership.
SerialQueue::SyncScope::SyncScope(const SerialQueue& queue) : core(*queue.core_) {
    core.acquire();
    auto& context = detail::threadContext();
    frame = detail::QueueFrame{&core, context.queues};
    context.queues = &frame;
}

SerialQueue::SyncScope::~SyncScope() {
    detail::threadContext().queues = frame.outer;
    core.release();
}

// ---------------------------------------------------------------------------------------------
// Deadlines: one thread for the whole process hands due blocks and timer firings to their queues.

namespace {

// Pending jobs are kept in a multimap ordered by deadline, so equal deadlines are all kept. The
// thread is started lazily on the first add and then detached.
class TimerThread {
public:
    using Clock = SerialQueue::Clock;

    void add(Clock::time_point deadline, detail::Job job) {
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                std::thread([this] { loop(); }).detach();
                started_ = true;
            }
            due_.emplace(deadline, std::move(job));
        }
        changed_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto now = Clock::now();
            auto first = due_.begin();
            if (first->first > now) {
                const auto limit = now + std::chrono::hours(24);
                // Each wait is capped at 24 hours. Any add notifies, so a new earlier deadline is
                // noticed, and every wake goes back to recheck the earliest entry.
                changed_.wait_until(lock, first->first < limit ? first->first : limit);
                continue;
            }
            auto job = std::move(first->second);
            due_.erase(first);
            // The job runs without the lock because it may call add itself, as a repeating
            // TimerSource does through arm.
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Handing a block to a queue only fails when no thread can be started; the block is lost.
                std::fprintf(stderr, "platform: a timer could not deliver to its queue\n");
            }
            // Destroys the job's captures, such as a queue core or a timer core, before the lock
            // is taken again.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, detail::Job> due_;
    bool started_ = false;
};

// Never destroyed: its thread runs until the process ends.
TimerThread& timerThread() {
    static TimerThread* thread = new TimerThread;
    return *thread;
}

}  // namespace

void SerialQueue::enqueueAfter(Clock::time_point deadline, detail::Job job) const {
    // A deadline already past skips the timer thread. Otherwise the captured core keeps the queue
    // alive until the block is handed over.
    if (deadline <= Clock::now()) {
        enqueue(std::move(job));
        return;
    }
    timerThread().add(deadline, [core = core_, job = std::move(job)]() mutable { core->enqueue(std::move(job)); });
}

// ---------------------------------------------------------------------------------------------
// Timer sources

struct TimerSource::Core : std::enable_shared_from_this<TimerSource::Core> {
    explicit Core(SerialQueue queue) : queue(std::move(queue)) {}

    const SerialQueue queue;
    std::mutex mutex;
    // Held by shared pointer so deliver can run a handler outside the lock while setEventHandler
    // replaces it or cancel releases it.
    std::shared_ptr<detail::UniqueFunction<void()>> eventHandler;
    detail::Job cancelHandler;
    bool active = false;
    bool cancelled = false;
    bool scheduled = false;
    // At most one delivery is queued at a time; firings that come while one is pending are merged
    // into it.
    bool firingQueued = false;
    Clock::time_point next;
    std::optional<Clock::duration> interval;
    // Bumped by schedule and cancel, so a timer-thread job carrying an older value does nothing.
    std::uint64_t generation = 0;

    // With the lock held: puts the next firing on the timer thread.
    void arm() {
        if (!active || cancelled || !scheduled) return;
        // The job holds only a weak reference, so a pending firing does not keep a timer alive
        // once its core is gone.
        timerThread().add(next, [weak = weak_from_this(), generation = generation] {
            if (auto self = weak.lock()) self->fire(generation);
        });
    }

    // On the timer thread.
    void fire(std::uint64_t firingGeneration) {
        std::lock_guard lock(mutex);
        if (cancelled || firingGeneration != generation) return;
        if (!firingQueued) {
            firingQueued = true;
            queue.async([self = shared_from_this()] { self->deliver(); });
        }
        if (interval) {
            const auto now = Clock::now();
            next += *interval;
            // Skips missed ticks so the next firing lands after now. With next 0, interval 10 and
            // now 35: next becomes 10, then 10 + ((35 - 10) / 10 + 1) * 10 = 40.
            if (next <= now) next += ((now - next) / *interval + 1) * *interval;
            arm();
        } else {
            scheduled = false;
        }
    }

    // On the queue.
    void deliver() {
        std::shared_ptr<detail::UniqueFunction<void()>> handler;
        {
            std::lock_guard lock(mutex);
            firingQueued = false;
            if (cancelled) return;
            handler = eventHandler;
        }
        // The handler runs on the queue without the lock, so it may call cancel or install a new
        // handler.
        if (handler && *handler) (*handler)();
    }

    void cancel() {
        detail::Job onCancel;
        std::shared_ptr<detail::UniqueFunction<void()>> released;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            cancelled = true;
            ++generation;
            released = std::move(eventHandler);
            onCancel = std::move(cancelHandler);
        }
        // The event handler's captures are destroyed outside the lock.
        released.reset();
        // The cancel handler is posted to the queue, so it runs after any delivery already queued.
        // That delivery returns early because cancelled is already set.
        if (onCancel) queue.async(std::move(onCancel));
    }
};

struct TimerSource::Owner {
    explicit Owner(std::shared_ptr<Core> core) : core(std::move(core)) {}
    // One Owner is shared by all handles of a TimerSource, and the timer is cancelled when the
    // last one goes. The core itself may live on in closures already queued.
    ~Owner() {
        try {
            core->cancel();
        } catch (...) {
        }
    }
    std::shared_ptr<Core> core;
};

TimerSource::TimerSource(SerialQueue queue)
    : owner_(std::make_shared<Owner>(std::make_shared<Core>(std::move(queue)))) {}

void TimerSource::setEventHandlerImpl(detail::UniqueFunction<void()> handler) const {
    auto shared = std::make_shared<detail::UniqueFunction<void()>>(std::move(handler));
    std::lock_guard lock(owner_->core->mutex);
    // Handlers set after cancellation are discarded.
    if (owner_->core->cancelled) return;
    owner_->core->eventHandler = std::move(shared);
}

void TimerSource::setCancelHandlerImpl(detail::Job handler) const {
    std::lock_guard lock(owner_->core->mutex);
    if (owner_->core->cancelled) return;
    owner_->core->cancelHandler = std::move(handler);
}

void TimerSource::schedule(Clock::time_point deadline, std::optional<Clock::duration> repeating,
                           Clock::duration) const {
    auto& core = *owner_->core;
    std::lock_guard lock(core.mutex);
    if (core.cancelled) return;
    // Bumping the generation invalidates any firing already armed for the previous deadline.
    ++core.generation;
    core.next = deadline;
    // A missing, zero or negative interval makes the timer one-shot. The unnamed last parameter is
    // ignored.
    core.interval = repeating && *repeating > Clock::duration::zero() ? repeating : std::nullopt;
    core.scheduled = true;
    // arm does nothing until resume has been called, so before that the deadline is only recorded.
    core.arm();
}

void TimerSource::resume() const {
    auto& core = *owner_->core;
    std::lock_guard lock(core.mutex);
    // Only the first resume arms the timer; later calls return here.
    if (core.active || core.cancelled) return;
    core.active = true;
    core.arm();
}

void TimerSource::cancel() const {
    owner_->core->cancel();
}

bool TimerSource::isCancelled() const noexcept {
    std::lock_guard lock(owner_->core->mutex);
    return owner_->core->cancelled;
}

const SerialQueue& TimerSource::queue() const noexcept {
    return owner_->core->queue;
}

}  // namespace platform
