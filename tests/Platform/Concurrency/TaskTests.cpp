/*
 * Checks Task handles. value() returns a task's result or rethrows its error: repeatably for
 * copyable results, and once for move-only ones. Cancellation reaches cooperative checks and
 * sleeps, and passes down to child tasks but not to detached ones. Independent tasks keep
 * task-local values and priority but not cancellation, and priority is inherited unless one is
 * given. Tests hold tasks on a Gate, or poll with eventually, so that each cancel lands while the
 * task is known to be running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskLocal.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Support.hpp"

using namespace platform;
using namespace std::chrono_literals;
using concurrency_test::eventually;
using concurrency_test::Gate;

namespace {

// A distinct type lets EXPECT_THROW prove the task's own exception is rethrown, not just any
// runtime_error.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// This flag is never set, so pollDeep leaves its loop only when checkCancellation throws.
std::atomic<bool> neverSet{false};

// Polls for cancellation `depth` calls down, the way a long computation checks between steps.
int pollDeep(int depth, std::atomic<bool>& started) {
    // The 40 frames between the test and the check show a CancellationError thrown at the bottom
    // unwinds through every caller.
    if (depth > 0) return pollDeep(depth - 1, started) + 1;
    // Set before the first check, so the test cancels only once the loop is running.
    started = true;
    while (!neverSet.load()) {
        Task<>::checkCancellation();
        std::this_thread::yield();
    }
    return 0;
}

}  // namespace

TEST(Task, ValueReturnsResultAndRethrowsError) {
    Task sum([] { return 2 + 3; });
    Task text([] { return std::string("done"); });
    Task failing([]() -> int { throw Failure("boom"); });
    EXPECT_EQ(sum.value(), 5);
    EXPECT_EQ(sum.value(), 5);  // a result can be read again, from any handle
    Task copy = text;
    EXPECT_EQ(copy.value(), "done");
    // A copy refers to the same task, so the two handles compare equal.
    EXPECT_TRUE(copy == text);
    EXPECT_THROW(failing.value(), Failure);
    EXPECT_THROW(failing.value(), Failure);
    EXPECT_TRUE(failing.isFinished());
}

TEST(Task, MoveOnlyResultIsTakenOnce) {
    Task owner([] { return std::make_unique<int>(7); });
    auto first = owner.value();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 7);
    // The first value() moved the unique_ptr out, so a second read has nothing to give and throws
    // logic_error.
    EXPECT_THROW(owner.value(), std::logic_error);
}

TEST(Task, EmptyHandleIsAnErrorToAwait) {
    Task<int> none;
    EXPECT_FALSE(none);
    EXPECT_THROW(none.value(), std::logic_error);
    none.cancel();  // harmless
    EXPECT_FALSE(none.cancelled());
}

TEST(Task, CancellationReachesADeepCheck) {
    std::atomic<bool> started{false};
    Task worker([&] { return pollDeep(40, started); });
    // Waiting for started makes cancel arrive during the polling, not before the body begins.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(worker.cancelled());
    worker.cancel();
    EXPECT_TRUE(worker.cancelled());
    EXPECT_THROW(worker.value(), CancellationError);
}

TEST(Task, CancellationWakesASleepingTask) {
    std::atomic<bool> started{false};
    Task sleeper([&] {
        started = true;
        // Only cancellation can end this 24-hour sleep; the task then finishes with
        // CancellationError.
        platform::sleep(24h);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    sleeper.cancel();
    EXPECT_THROW(sleeper.value(), CancellationError);
}

TEST(Task, OutsideTasksNothingIsCancelled) {
    EXPECT_FALSE(Task<>::isCancelled());
    EXPECT_NO_THROW(Task<>::checkCancellation());
    EXPECT_EQ(Task<>::currentPriority(), std::nullopt);
}

TEST(Task, ChildrenInheritCancellationDetachedTasksDoNot) {
    Gate childrenStarted;
    Gate releaseDetached;
    std::atomic<int> running{0};
    Task<bool> detachedHandle;
    Task<void> childHandle;
    Task<void> grandchildHandle;

    Task parent([&] {
        childHandle = Task([&] {
            grandchildHandle = Task([&] {
                ++running;
                platform::sleep(24h);
            });
            ++running;
            platform::sleep(24h);
        });
        detachedHandle = Task<>::detached([&] {
            ++running;
            releaseDetached.wait();
            return Task<>::isCancelled();
        });
        while (running < 3) std::this_thread::yield();
        // The gate opens only after all three tasks have incremented running, so parent.cancel()
        // is sent while child, grandchild and detached task are all alive.
        childrenStarted.open();
        platform::sleep(24h);
    });
    childrenStarted.wait();
    parent.cancel();

    EXPECT_THROW(parent.value(), CancellationError);
    EXPECT_THROW(childHandle.value(), CancellationError);
    EXPECT_THROW(grandchildHandle.value(), CancellationError);
    EXPECT_TRUE(grandchildHandle.cancelled());
    // The detached task's creator was cancelled, yet the detached task itself is not.
    EXPECT_FALSE(detachedHandle.cancelled());
    releaseDetached.open();
    // isCancelled() read inside the detached task after the cancellation was false.
    EXPECT_FALSE(detachedHandle.value());
}

TEST(Task, ChildStartedByACancelledParentStartsCancelled) {
    Gate parentCancelled;
    Task parent([&] {
        parentCancelled.wait();
        Task child([] { return Task<>::isCancelled(); });
        auto detached = Task<>::detached([] { return Task<>::isCancelled(); });
        return std::pair(child.value(), detached.value());
    });
    parent.cancel();
    parentCancelled.open();
    // The parent is already cancelled when it creates both tasks: the child starts cancelled
    // (true), the detached task does not (false).
    EXPECT_EQ(parent.value(), std::pair(true, false));
}

TEST(Task, IndependentTaskKeepsContextButNotCancellation) {
    static const TaskLocal<std::string> independentTag{"none"};
    Gate parentCancelled;
    Task<std::tuple<bool, std::string, std::optional<TaskPriority>>> independentHandle;
    Task parent(
        [&] {
            independentTag.withValue("outer", [&] {
                parentCancelled.wait();
                independentHandle = Task<>::independent(
                    [] { return std::tuple(Task<>::isCancelled(), independentTag.get(), Task<>::currentPriority()); });
            });
        },
        TaskPriority::high);
    parent.cancel();
    parentCancelled.open();
    parent.wait();
    // The independent task is not cancelled, yet it still sees the "outer" binding and inherits
    // the parent's high priority.
    EXPECT_EQ(independentHandle.value(), std::tuple(false, std::string("outer"), std::optional(TaskPriority::high)));
}

TEST(Task, CancellingAChildLeavesItsParentRunning) {
    Task parent([] {
        Task child([] { platform::sleep(24h); });
        child.cancel();
        EXPECT_THROW(child.value(), CancellationError);
        return Task<>::isCancelled();
    });
    EXPECT_FALSE(parent.value());
}

TEST(Task, PriorityIsKeptAndInherited) {
    Task parent(
        [] {
            Task child([] { return Task<>::currentPriority(); });
            Task lowered([] { return Task<>::currentPriority(); }, TaskPriority::background);
            auto detached = Task<>::detached([] { return Task<>::currentPriority(); });
            return std::vector{child.value(), lowered.value(), detached.value()};
        },
        TaskPriority::userInitiated);
    // The parent was started with userInitiated, and its handle's priority() compares equal to
    // TaskPriority::high.
    EXPECT_EQ(parent.priority(), TaskPriority::high);
    // The child inherits userInitiated, lowered keeps its explicit background, and the detached
    // task gets medium instead of the parent's priority.
    EXPECT_EQ(parent.value(), (std::vector<std::optional<TaskPriority>>{
                                  TaskPriority::userInitiated, TaskPriority::background, TaskPriority::medium}));
}

TEST(Task, ThousandsOfShortTasks) {
    constexpr int count = 3000;
    std::vector<Task<int>> tasks;
    tasks.reserve(count);
    for (int i = 0; i < count; ++i) tasks.emplace_back([i] { return i; });
    long long sum = 0;
    for (auto& task : tasks) sum += task.value();
    // The sum of 0 through 2999 is 2999 × 3000 / 2 = 4498500; long long keeps the formula from
    // overflowing.
    EXPECT_EQ(sum, static_cast<long long>(count) * (count - 1) / 2);
}

TEST(Task, DroppedHandlesLetTasksRunToTheirEnd) {
    // The handles die at once; each task still runs, and its state outlives the handle.
    auto finished = std::make_shared<std::atomic<int>>(0);
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        // This temporary handle is destroyed at the end of the statement, and the Failure it
        // throws is never read.
        Task([finished] {
            ++*finished;
            throw Failure("nobody listens");
        });
    }
    EXPECT_TRUE(eventually([&] { return finished->load() == count; }));
}

TEST(Task, DroppedHandleDoesNotCancel) {
    auto sawCancellation = std::make_shared<std::atomic<int>>(-1);
    auto release = std::make_shared<Gate>();
    {
        Task([=] {
            release->wait();
            *sawCancellation = Task<>::isCancelled() ? 1 : 0;
        });
    }
    release->open();
    EXPECT_TRUE(eventually([&] { return sawCancellation->load() != -1; }));
    // -1 means the body never ran; 0 means it ran to the end without seeing cancellation after its
    // handle was destroyed.
    EXPECT_EQ(sawCancellation->load(), 0);
}

TEST(Task, ManyWaitersSeeTheSameResult) {
    Gate release;
    Task slow([&] {
        release.wait();
        return 11;
    });
    std::vector<Task<int>> waiters;
    // Each waiter captures a copy of slow's handle and blocks in value() on its own detached task,
    // so all eight wait on one result.
    for (int i = 0; i < 8; ++i) waiters.push_back(Task<>::detached([slow] { return slow.value(); }));
    release.open();
    for (auto& waiter : waiters) EXPECT_EQ(waiter.value(), 11);
}
