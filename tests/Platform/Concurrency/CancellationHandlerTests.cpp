/*
 * Tests withTaskCancellationHandler and the scoped CancellationHandler. The handler runs on the
 * cancelling thread when a Task is cancelled while the handler is installed, or at once when it is
 * installed in an already cancelled Task. It runs at most once and never outside a Task, and
 * removing it waits for a handler that is already running. Gates from Support.hpp fix the order
 * between the test thread and the task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/Continuation.hpp"
#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Support.hpp"

using namespace platform;
using namespace std::chrono_literals;
using concurrency_test::Gate;

// The task waits until it has been cancelled, so the handler is installed afterwards and runs
// before the operation does.
TEST(CancellationHandler, RunsAtOnceWhenTheTaskIsAlreadyCancelled) {
    Gate cancelled;
    Task task([&] {
        cancelled.wait();
        std::vector<std::string> order;
        withTaskCancellationHandler([&] { order.push_back("operation"); }, [&] { order.push_back("handler"); });
        return order;
    });
    task.cancel();
    cancelled.open();
    EXPECT_EQ(task.value(), (std::vector<std::string>{"handler", "operation"}));
}

// The operation parks on a continuation. The handler resumes that continuation with
// CancellationError, under the mutex that guards pending.
TEST(CancellationHandler, UnblocksAnOperationWaitingOnAContinuation) {
    // The shape of a transfer that cannot poll: the handler makes the callback side resume.
    std::atomic<bool> installed{false};
    std::mutex mutex;
    std::optional<Continuation<int>> pending;
    std::thread::id handlerThread;

    Task transfer([&] {
        return withTaskCancellationHandler(
            [&] {
                return withContinuation<int>([&](Continuation<int> continuation) {
                    std::lock_guard lock(mutex);
                    pending = continuation;
                    installed = true;
                });
            },
            [&] {
                std::lock_guard lock(mutex);
                handlerThread = std::this_thread::get_id();
                if (pending) pending->resumeThrowing(CancellationError());
                pending.reset();
            });
    });
    ASSERT_TRUE(concurrency_test::eventually([&] { return installed.load(); }));
    transfer.cancel();
    EXPECT_THROW(transfer.value(), CancellationError);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());  // the cancelling thread ran it
}

// Both handlers are removed before cancel, so nothing counts; the CancellationError comes from the
// sleep.
TEST(CancellationHandler, DoesNotRunAfterItsScopeEnded) {
    std::atomic<int> calls{0};
    Gate scopeEnded;
    Task task([&] {
        withTaskCancellationHandler([] {}, [&] { ++calls; });
        {
            CancellationHandler scoped([&] { ++calls; });
        }
        scopeEnded.open();
        platform::sleep(24h);
    });
    scopeEnded.wait();
    task.cancel();
    EXPECT_THROW(task.value(), CancellationError);
    EXPECT_EQ(calls.load(), 0);
}

// Two threads cancel at the same time, and the handler is still called once.
TEST(CancellationHandler, RunsOnceEvenWhenCancelledTwice) {
    std::atomic<int> calls{0};
    Gate installed, release;
    Task task([&] {
        CancellationHandler handler([&] { ++calls; });
        installed.open();
        release.wait();
    });
    installed.wait();
    std::thread other([&] { task.cancel(); });
    task.cancel();
    other.join();
    release.open();
    task.value();
    EXPECT_EQ(calls.load(), 1);
}

// The canceller runs the handler and blocks inside it while the operation returns.
// withTaskCancellationHandler must not return before the handler does, which is why the task's
// result is true.
TEST(CancellationHandler, RemovalWaitsForAHandlerRunningElsewhere) {
    // The handler refers to the operation's locals; leaving the scope must not race with it.
    Gate installed, handlerEntered, releaseHandler;
    std::atomic<bool> handlerReturned{false};
    std::atomic<bool> operationReturned{false};
    Task task([&] {
        withTaskCancellationHandler(
            [&] {
                installed.open();
                handlerEntered.wait();
                operationReturned = true;
            },
            [&] {
                handlerEntered.open();
                releaseHandler.wait();
                handlerReturned = true;
            });
        return handlerReturned.load();
    });
    installed.wait();
    std::thread canceller([&] { task.cancel(); });
    const bool returned = concurrency_test::eventually([&] { return operationReturned.load(); });
    std::this_thread::sleep_for(20ms);  // gives a faulty removal the time to run ahead
    releaseHandler.open();
    canceller.join();
    ASSERT_TRUE(returned);
    EXPECT_TRUE(task.value());
}

// Without a Task, the operation's result passes through and the handler is never called.
TEST(CancellationHandler, OutsideTasksTheHandlerNeverRuns) {
    bool ran = false;
    int result = withTaskCancellationHandler([] { return 4; }, [&] { ran = true; });
    EXPECT_EQ(result, 4);
    EXPECT_FALSE(ran);
}

// The task still ends with CancellationError from the sleep, not with the handler's runtime_error.
TEST(CancellationHandler, AHandlerErrorIsDropped) {
    Gate installed;
    Task task([&] {
        CancellationHandler handler([] { throw std::runtime_error("ignored"); });
        installed.open();
        platform::sleep(24h);
    });
    installed.wait();
    task.cancel();
    EXPECT_THROW(task.value(), CancellationError);
}
