/*
 * Tests SerialQueue, which runs submitted blocks one at a time: async enqueues and returns, sync
 * runs its block on the caller's thread after the blocks submitted before it and returns its value
 * or rethrows its error, and asyncAfter enqueues for a deadline. isCurrent tells whether the
 * calling code is running as a block of that queue. The later tests cover TimerSource, which fires
 * an event handler on a queue once it is scheduled and resumed, coalesces missed firings, and runs
 * a cancel handler on cancel or when its last handle goes. Timing checks wait with eventually and
 * short sleeps rather than exact times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TimerSource.hpp"
#include "Support.hpp"

using namespace platform;
using namespace std::chrono_literals;
using concurrency_test::eventually;
using concurrency_test::Gate;

namespace {
using concurrency_test::Failed;
}  // namespace

TEST(SerialQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
    SerialQueue queue("com.example.fifo");
    EXPECT_EQ(queue.label(), "com.example.fifo");
    std::vector<int> order;  // unguarded on purpose: the queue is the guard
    // 2000 submissions with an occasional yield let the queue start draining while more blocks
    // arrive, so the order is checked while the queue is busy.
    for (int i = 0; i < 2000; ++i) {
        if (i % 500 == 0) std::this_thread::yield();
        queue.async([&order, i] { order.push_back(i); });
    }
    auto size = queue.sync([&] { return order.size(); });  // takes its place after the asyncs
    ASSERT_EQ(size, 2000u);
    // Any gap or swap here means two blocks overlapped or ran out of submission order.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, ProducersOnManyThreadsKeepTheirOwnOrder) {
    SerialQueue queue("com.example.producers");
    constexpr int producers = 4, perProducer = 500;
    std::vector<std::vector<int>> seen(producers);
    // A plain counter bumped by every block without a lock; reaching 4 × 500 = 2000 shows that no
    // two blocks ran at the same time.
    long long unguarded = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // Each producer alternates sync (even i) and async (odd i). A producer's sync comes
            // after its own earlier asyncs, so each producer's values must stay in order even
            // though the producers interleave.
            for (int i = 0; i < perProducer; ++i) {
                if (i % 2)
                    queue.async([&, p, i] {
                        seen[p].push_back(i);
                        ++unguarded;
                    });
                else
                    queue.sync([&] {
                        seen[p].push_back(i);
                        ++unguarded;
                    });
            }
        });
    for (auto& thread : threads) thread.join();
    // Drains the asyncs still queued after the producer threads ended, so the counter and seen are
    // complete before they are read.
    queue.sync([] {});
    EXPECT_EQ(unguarded, producers * perProducer);
    for (const auto& values : seen) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(perProducer));
        for (int i = 0; i < perProducer; ++i) ASSERT_EQ(values[i], i);
    }
}

TEST(SerialQueue, SyncRunsOnTheCallersThreadAndReturnsOrThrows) {
    SerialQueue queue("com.example.sync");
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), caller);
    // A throwing block's error reaches the sync caller with its type, and the next call checks
    // that the queue still works afterwards.
    EXPECT_THROW(queue.sync([]() -> int { throw Failed("in block"); }), Failed);
    EXPECT_EQ(queue.sync([] { return 3; }), 3);  // the queue is still usable
    // False on the test thread even though sync runs its blocks on that very thread; it is true
    // only while a block of this queue runs.
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    bool inAsync = false;
    queue.async([&] { inAsync = queue.isCurrent(); });
    // An empty sync waits for the async block to finish before inAsync is read.
    queue.sync([] {});
    EXPECT_TRUE(inAsync);
}

TEST(SerialQueue, SyncInsideATaskSeesTheTasksCancellation) {
    SerialQueue queue("com.example.sync-task");
    Gate cancelled;
    Task task([&] {
        // The gate holds the task body until cancel has been called, so every call below runs in
        // an already cancelled task.
        cancelled.wait();
        bool inSync = queue.sync([] { return Task<>::isCancelled(); });
        bool inAsync = true;
        queue.async([&] { inAsync = Task<>::isCancelled(); });
        queue.sync([] {});
        return std::pair(inSync, inAsync);
    });
    task.cancel();
    cancelled.open();
    // The expected pair is (true, false): the sync block runs within the task and sees its
    // cancellation, while the async block does not.
    EXPECT_EQ(task.value(), std::pair(true, false));
}

TEST(SerialQueue, AnErrorEscapingAnAsyncBlockDoesNotStopTheQueue) {
    SerialQueue queue("com.example.errors");
    // Both a std exception and a thrown int escape async blocks; the third block must still run.
    queue.async([] { throw Failed("dropped"); });
    queue.async([] { throw 42; });
    bool ran = false;
    queue.async([&] { ran = true; });
    queue.sync([] {});
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, NestedSyncOnOtherQueuesWorks) {
    SerialQueue outer("com.example.outer"), inner("com.example.inner");
    // Inside the inner sync both queues report isCurrent, so the test expects the whole chain of
    // sync calls to count, not only the innermost queue.
    auto result = outer.sync([&] { return inner.sync([&] { return outer.isCurrent() && inner.isCurrent(); }); });
    EXPECT_TRUE(result);
}

TEST(SerialQueue, BlocksOutliveTheLastHandle) {
    // Shared ownership keeps the flag and the gate alive for blocks that may run after the queue
    // handle's scope has closed.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<Gate>();
    {
        SerialQueue queue("com.example.short-lived");
        // The handle is destroyed while this block still waits on release; the second block must
        // still run afterwards.
        queue.async([release] { release->wait(); });
        queue.async([ran] { *ran = true; });
    }
    release->open();
    EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

TEST(SerialQueue, AsyncAfterRunsInDeadlineOrderAndNotEarly) {
    SerialQueue queue("com.example.after");
    std::mutex mutex;
    std::vector<std::string> order;
    const auto start = SerialQueue::Clock::now();
    std::atomic<int> done{0};
    // Deadlines far enough apart that the three submissions finish before the first one is due, even
    // under a sanitizer on a busy machine.
    queue.asyncAfter(400ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(SerialQueue::Clock::now() - start >= 400ms ? "late" : "early!");
        ++done;
    });
    // The absolute-deadline overload. 200 ms after start falls before the 400 ms relative delay,
    // so this block is expected second.
    queue.asyncAfter(start + 200ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(SerialQueue::Clock::now() - start >= 200ms ? "soon" : "early!");
        ++done;
    });
    // A negative delay is already due, so this block runs first although it was submitted last.
    // Each block writes "early!" if it ran before its deadline, so the expected vector also rules
    // out early runs.
    queue.asyncAfter(-1s, [&] {
        std::lock_guard lock(mutex);
        order.push_back("past");
        ++done;
    });
    // done is atomic because the test thread polls it, while order is read only under the mutex.
    ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"past", "soon", "late"}));
}

#ifndef NDEBUG
TEST(SerialQueueDeathTest, SyncFromItsOwnQueueIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("com.example.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "sync called from a block running on the same queue");
}
#else
TEST(SerialQueue, SyncFromItsOwnQueueThrowsInReleaseBuilds) {
    SerialQueue queue("com.example.self");
    // In release builds a nested sync on the same queue throws logic_error, where debug builds
    // abort with a message.
    EXPECT_THROW(queue.sync([&] { queue.sync([] {}); }), std::logic_error);
}
#endif

TEST(TimerSource, RepeatsUntilCancelledThenRunsTheCancelHandler) {
    SerialQueue queue("com.example.timer");
    // A TimerSource is created inactive, so handlers and the schedule are set before resume.
    TimerSource timer(queue);
    std::atomic<int> fired{0};
    std::atomic<int> firedAtCancel{-1};
    Gate cancelHandlerRan;
    timer.setEventHandler([&] {
        EXPECT_TRUE(queue.isCurrent());
        ++fired;
    });
    timer.setCancelHandler([&] {
        EXPECT_TRUE(queue.isCurrent());
        firedAtCancel = fired.load();
        cancelHandlerRan.open();
    });
    // First firing 1 ms from now, then one every 1 ms.
    timer.schedule(SerialQueue::Clock::now() + 1ms, 1ms);
    timer.resume();
    ASSERT_TRUE(eventually([&] { return fired.load() >= 3; }));
    timer.cancel();
    // A second cancel is allowed.
    timer.cancel();
    EXPECT_TRUE(timer.isCancelled());
    cancelHandlerRan.wait();
    std::this_thread::sleep_for(20ms);  // twenty intervals in which a faulty cancel would fire again
    queue.sync([] {});
    // No firing came after the cancel handler ran: the count stays at the value that handler
    // recorded. Both handlers also check that they run on the queue.
    EXPECT_EQ(fired.load(), firedAtCancel.load());
}

TEST(TimerSource, OneShotFiresOnce) {
    SerialQueue queue("com.example.oneshot");
    TimerSource timer(queue);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { ++fired; });
    // The single-argument schedule fires once after the delay and does not repeat.
    timer.schedule(1ms);
    timer.resume();
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 1);

    TimerSource zeroInterval(queue);  // a non-positive interval does not spin
    std::atomic<int> zeroFired{0};
    zeroInterval.setEventHandler([&] { ++zeroFired; });
    // A zero interval is treated as one-shot, so exactly one firing is expected.
    zeroInterval.schedule(0ms, 0ms);
    zeroInterval.resume();
    ASSERT_TRUE(eventually([&] { return zeroFired.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(zeroFired.load(), 1);
}

TEST(TimerSource, FiresOnlyOnceResumed) {
    SerialQueue queue("com.example.inactive");
    TimerSource timer(queue);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { ++fired; });
    timer.schedule(0ms, 1ms);
    // Scheduled with no delay but not yet resumed, so nothing may fire during these 20 ms.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired.load(), 0);
    timer.resume();
    EXPECT_TRUE(eventually([&] { return fired.load() >= 1; }));
    timer.cancel();
}

TEST(TimerSource, ResumedThenCancelledAtOnceStillRunsTheCancelHandler) {
    // A transfer that finished before its watchdog was installed starts and cancels it at once.
    SerialQueue queue("com.example.watchdog");
    TimerSource timer(queue);
    std::atomic<int> fired{0};
    Gate cancelled;
    timer.setEventHandler([&] { ++fired; });
    timer.setCancelHandler([&] { cancelled.open(); });
    // The first firing is 5 ms away, so a cancel straight after resume comes before it. The test
    // expects no firing, yet the cancel handler still runs.
    timer.schedule(SerialQueue::Clock::now() + 5ms, 5ms);
    timer.resume();
    timer.cancel();
    cancelled.wait();
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(TimerSource, DroppingTheLastHandleCancels) {
    SerialQueue queue("com.example.dropped");
    Gate cancelled;
    std::atomic<int> fired{0};
    {
        TimerSource timer(queue);
        // The copy shares the timer, so the last handle is dropped only when both go at the end of
        // this scope.
        TimerSource copy = timer;
        timer.setEventHandler([&] { ++fired; });
        timer.setCancelHandler([&] { cancelled.open(); });
        timer.schedule(0ms, 1ms);
        timer.resume();
        ASSERT_TRUE(eventually([&] { return fired.load() >= 1; }));
    }
    cancelled.wait();
    // Drains any firing queued before the cancel took effect, then records the count.
    queue.sync([] {});
    const int atDrop = fired.load();
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), atDrop);
}

TEST(TimerSource, ALateHandlerDoesNotGetABacklogOfFirings) {
    SerialQueue queue("com.example.coalesce");
    TimerSource timer(queue);
    Gate release;
    std::atomic<int> fired{0};
    timer.setEventHandler([&] {
        // The first firing blocks the queue until release, so the timer misses about thirty
        // intervals.
        if (++fired == 1) release.wait();
    });
    timer.schedule(0ms, 1ms);
    timer.resume();
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    std::this_thread::sleep_for(30ms);  // about thirty missed intervals
    const auto releasedAt = std::chrono::steady_clock::now();
    release.open();
    // sync runs after every block queued so far, so this counts all firings, including the first.
    // With coalescing it stays near 1 plus about one per millisecond since the release.
    const int afterRelease = queue.sync([&] { return fired.load(); });
    // A busy machine may hold this thread back for a few intervals after the release, and the timer
    // rightly fires in each of them; what must not come is one firing per missed interval at once.
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - releasedAt);
    timer.cancel();
    // Example: with 0 ms since the release the bound is 3, the first firing plus two; a backlog
    // would give about 31.
    EXPECT_LE(afterRelease, 3 + since.count())
        << "firings after the handler was released, " << since.count() << " ms on";
}

TEST(TimerSource, ReschedulingReplacesTheSchedule) {
    SerialQueue queue("com.example.reschedule");
    TimerSource timer(queue);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { ++fired; });
    timer.schedule(24h);
    // The resumed 24 h one-shot is replaced by a 1 ms one; any firing at all shows that the old
    // deadline was dropped.
    timer.resume();
    timer.schedule(1ms);
    EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
    timer.cancel();
}

TEST(TimerSource, HandlerMayHoldItsOwnerWeakly) {
    // The watchdog pattern: the timer must not keep the transfer alive.
    struct Transfer {
        std::atomic<int> checks{0};
    };
    SerialQueue queue("com.example.weak");
    auto transfer = std::make_shared<Transfer>();
    TimerSource timer(queue);
    // The weak capture keeps the handler from holding Transfer alive, and the handler skips its
    // work once Transfer has expired.
    timer.setEventHandler([weak = std::weak_ptr<Transfer>(transfer)] {
        if (auto strong = weak.lock()) ++strong->checks;
    });
    timer.schedule(0ms, 1ms);
    timer.resume();
    ASSERT_TRUE(eventually([&] { return transfer->checks.load() >= 2; }));
    std::weak_ptr<Transfer> watcher = transfer;
    transfer.reset();
    // Expired right after reset, while the timer still runs, so the timer held no strong
    // reference.
    EXPECT_TRUE(watcher.expired());
    timer.cancel();
}
