/*
 * Tests that OfflineSpeechWorkQueue runs jobs one at a time in arrival order, lets a failing job's
 * exception reach only its own caller, and handles cancellation both while a job waits and while
 * it runs. EntryGate holds the first job inside the queue so that later jobs must wait behind it.
 * waitUntilQueued polls the queue's count before the next job is submitted, which fixes the
 * arrival order. Recorder logs start and end events and flags any overlap between jobs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechWorkQueue.hpp"
#include "Platform/Foundation/CancellationError.hpp"

namespace halvane::speech {
namespace {

// A gate the first job waits at, so that later jobs are certainly queued behind it.
struct EntryGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Set only by release(), and waited on by enterAndWait(); entered is the reverse signal, and
    // both share one mutex and condition variable.
    bool open = false;
    bool entered = false;
    void enterAndWait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitUntilEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// As these tests use it, the count includes the job holding the queue: with one job held at the
// gate, 2 means one more is waiting.
void waitUntilQueued(const OfflineSpeechWorkQueue& queue, std::size_t count) {
    while (queue.queuedCount() < count) std::this_thread::yield();
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    void record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    void work(const std::string& name) {
        // A nonzero previous value means another job's work was still running, so the queue let
        // two jobs run at once.
        if (running.fetch_add(1) != 0) overlapped = true;
        record(name + ":start");
        record(name + ":end");
        running.fetch_sub(1);
    }
};

TEST(OfflineSpeechWorkQueue, RunsJobsOneAtATimeInArrivalOrderPastAFailure) {
    OfflineSpeechWorkQueue queue;
    EntryGate gate;
    Recorder recorder;
    auto a = platform::Task<int>::detached([&] {
        return queue.run([&] {
            gate.enterAndWait();
            recorder.work("A");
            return 1;
        });
    });
    // A must hold the queue before B is submitted, or B could arrive first.
    gate.waitUntilEntered();
    auto b = platform::Task<bool>::detached([&] {
        return queue.run([&]() -> bool {
            recorder.work("B");
            throw std::runtime_error("B failed");
        });
    });
    // C is submitted only once B is waiting, so the arrival order is A, B, C.
    waitUntilQueued(queue, 2);
    auto c = platform::Task<std::string>::detached([&] {
        return queue.run([&] {
            recorder.work("C");
            return std::string("c");
        });
    });
    gate.release();
    EXPECT_EQ(a.value(), 1);
    // B's throw reaches only B's caller, and C still runs after it.
    EXPECT_THROW(b.value(), std::runtime_error);
    EXPECT_EQ(c.value(), "c");
    EXPECT_FALSE(recorder.overlapped);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"A:start", "A:end", "B:start", "B:end", "C:start", "C:end"}));
}

TEST(OfflineSpeechWorkQueue, KeepsStrictOrderForSequentiallyQueuedJobs) {
    OfflineSpeechWorkQueue queue;
    EntryGate gate;
    Recorder recorder;
    auto first = platform::Task<>::detached([&] { queue.run([&] { gate.enterAndWait(); }); });
    gate.waitUntilEntered();
    // Each job is queued from a task that is started only once the previous one has been chained.
    std::vector<platform::Task<>> jobs;
    for (int i = 0; i < 5; ++i) {
        jobs.push_back(
            platform::Task<>::detached([&, i] { queue.run([&, i] { recorder.record(std::to_string(i)); }); }));
        // 2 + i counts the gated first job plus jobs 0 through i, so job i is queued before job i
        // + 1 starts.
        waitUntilQueued(queue, 2 + i);
    }
    gate.release();
    first.value();
    for (auto& job : jobs) job.value();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(OfflineSpeechWorkQueue, AJobCancelledWhileWaitingThrowsWithoutRunningAndFreesItsTurn) {
    OfflineSpeechWorkQueue queue;
    EntryGate gate;
    std::atomic<bool> cancelledRan{false};
    auto first = platform::Task<>::detached([&] { queue.run([&] { gate.enterAndWait(); }); });
    gate.waitUntilEntered();
    auto waiting = platform::Task<>::detached([&] { queue.run([&] { cancelledRan = true; }); });
    waitUntilQueued(queue, 2);
    // Cancelled while it waits behind the gate, so its operation must never run.
    waiting.cancel();
    // Submitted after the cancellation, so it shows that the cancelled job's turn is given up.
    auto after = platform::Task<int>::detached([&] { return queue.run([] { return 7; }); });
    gate.release();
    first.value();
    EXPECT_THROW(waiting.value(), platform::CancellationError);
    EXPECT_FALSE(cancelledRan);
    EXPECT_EQ(after.value(), 7);
}

TEST(OfflineSpeechWorkQueue, CancellingTheCallerReachesTheRunningOperation) {
    OfflineSpeechWorkQueue queue;
    std::atomic<bool> started{false};
    auto job = platform::Task<>::detached([&] {
        queue.run([&] {
            started = true;
            while (!platform::Task<>::isCancelled()) std::this_thread::yield();
            platform::Task<>::checkCancellation();
        });
    });
    while (!started) std::this_thread::yield();
    // Cancelled only after the operation has started, so the cancellation reaches a running job,
    // not a waiting one.
    job.cancel();
    EXPECT_THROW(job.value(), platform::CancellationError);
    EXPECT_EQ(queue.run([] { return 3; }), 3) << "the queue goes on after a cancelled job";
}

}  // namespace
}  // namespace halvane::speech
