/*
 * Tests TaskGroup, ThrowingTaskGroup and the forEachConcurrently and mapConcurrently helpers.
 * Gates and a ConcurrencyMeter make the order and overlap of child tasks observable. next returns
 * results in completion order and nullopt once the group is empty, and errors and cancellation
 * come out of next or waitForAll. Leaving a withTaskGroup scope waits for the children, and on an
 * error cancels them first. The helper tests check that the concurrency limit is reached but not
 * exceeded, that results keep item order, how errors and cancellation are handled, and that a zero
 * limit is rejected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/Concurrency/TaskLocal.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Support.hpp"

using namespace platform;
using namespace std::chrono_literals;
using concurrency_test::Gate;

namespace {

using concurrency_test::Failed;

// Records how many calls run at once.
struct ConcurrencyMeter {
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    // Raises peak to the new active count with a compare-exchange loop, so concurrent entries
    // never lower it. On failure compare_exchange_weak reloads seen, and the loop stops once peak
    // is at least now.
    void enter() {
        ++started;
        int now = ++active;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    // Lowers active but never peak.
    void leave() {
        --active;
        ++ended;
    }
};

}  // namespace

TEST(TaskGroup, ResultsComeInCompletionOrder) {
    std::array<Gate, 3> gates;
    withTaskGroup<int>([&](TaskGroup<int>& group) {
        for (int i = 0; i < 3; ++i)
            group.addTask([&gates, i] {
                gates[i].wait();
                return i;
            });
        // Opening 2, then 0, then 1, each next returns the child just released, which shows
        // completion order rather than add order.
        for (int i : {2, 0, 1}) {
            gates[i].open();
            EXPECT_EQ(group.next(), i);
        }
        EXPECT_EQ(group.next(), std::nullopt);
        EXPECT_TRUE(group.isEmpty());
        return 0;
    });
}

TEST(TaskGroup, VoidGroupsReportEachCompletion) {
    std::atomic<int> ran{0};
    withTaskGroup<void>([&](TaskGroup<void>& group) {
        // next is truthy once per completed child, so the loop counts to 5.
        for (int i = 0; i < 5; ++i) group.addTask([&] { ++ran; });
        int completions = 0;
        while (group.next()) ++completions;
        EXPECT_EQ(completions, 5);
    });
    EXPECT_EQ(ran.load(), 5);
}

TEST(TaskGroup, NextRethrowsAChildsErrorAndOthersCarryOn) {
    Gate failFirst;
    withThrowingTaskGroup<int>([&](ThrowingTaskGroup<int>& group) {
        // One child throws and one returns; next rethrows the first child's error and still yields
        // the other's value, in whichever order they finish.
        group.addTask([]() -> int { throw Failed("child"); });
        group.addTask([] { return 1; });
        int values = 0, errors = 0;
        for (;;) {
            try {
                auto value = group.next();
                if (!value) break;
                ++values;
            } catch (const Failed&) {
                ++errors;
            }
        }
        EXPECT_EQ(values, 1);
        EXPECT_EQ(errors, 1);
        return 0;
    });
}

namespace {

// Goes when the last task holding it does: a child's task-local values are let go only after the
// child's result (or error) is in its group.
struct ChildGone {
    // Refers to the test's flag, which must outlive every ChildGone.
    std::atomic<bool>& gone;
    ~ChildGone() { gone = true; }
};
// Only the first child below is added while a marker is bound.
const TaskLocal<std::shared_ptr<ChildGone>> childMarker;

}  // namespace

TEST(TaskGroup, WaitForAllRethrowsTheFirstErrorAfterEveryChildEnded) {
    std::atomic<int> ended{0};
    std::atomic<bool> firstGone{false};
    Gate laterChild;
    TaskGroup<void> group;
    // Only the child added inside withValue holds the marker, so firstGone tracks that child
    // alone.
    childMarker.withValue(std::make_shared<ChildGone>(firstGone), [&] {
        group.addTask([&] {
            ++ended;
            throw Failed("first");
        });
    });
    // Its count alone is not enough: the error must be in the group before the later children's.
    ASSERT_TRUE(concurrency_test::eventually([&] { return firstGone.load(); }));
    // The first child has ended before the others are added, so its error comes first.
    ASSERT_EQ(ended.load(), 1);
    group.addTask([&] {
        laterChild.wait();
        ++ended;
        throw std::logic_error("second");
    });
    group.addTask([&] {
        laterChild.wait();
        ++ended;
    });
    laterChild.open();
    // The rethrown error is Failed, not the second child's logic_error, and it comes only after
    // every child ended and the group is empty.
    EXPECT_THROW(group.waitForAll(), Failed);
    EXPECT_EQ(ended.load(), 3);
    EXPECT_TRUE(group.isEmpty());
}

TEST(TaskGroup, CancelAllReachesRunningAndLaterChildren) {
    std::atomic<int> started{0};
    withTaskGroup<std::string>([&](TaskGroup<std::string>& group) {
        for (int i = 0; i < 3; ++i)
            group.addTask([&]() -> std::string {
                ++started;
                // A sleep that only cancellation can end.
                platform::sleep(24h);
                return "woke";
            });
        EXPECT_TRUE(concurrency_test::eventually([&] { return started.load() == 3; }));
        group.cancelAll();
        EXPECT_TRUE(group.isCancelled());
        // Added after cancelAll, this child runs already cancelled and reports it.
        group.addTask([] { return std::string(Task<>::isCancelled() ? "cancelled" : "running"); });
        // Returns false and adds nothing, so "never" does not appear among the values.
        EXPECT_FALSE(group.addTaskUnlessCancelled([] { return std::string("never"); }));
        int cancellations = 0;
        std::vector<std::string> values;
        for (;;) {
            try {
                auto value = group.next();
                if (!value) break;
                values.push_back(*value);
            } catch (const CancellationError&) {
                ++cancellations;
            }
        }
        // The 3 sleepers throw CancellationError, and the late child returns normally.
        EXPECT_EQ(cancellations, 3);
        EXPECT_EQ(values, std::vector<std::string>{"cancelled"});
        return 0;
    });
}

TEST(TaskGroup, CancellingTheOwningTaskCancelsTheChildren) {
    std::atomic<int> started{0};
    Task owner([&] {
        return withTaskGroup<int>([&](TaskGroup<int>& group) {
            for (int i = 0; i < 4; ++i)
                group.addTask([&] {
                    ++started;
                    platform::sleep(24h);
                    return 1;
                });
            int cancelled = 0;
            for (;;) {
                try {
                    if (!group.next()) break;
                } catch (const CancellationError&) {
                    ++cancelled;
                }
            }
            return cancelled;
        });
    });
    ASSERT_TRUE(concurrency_test::eventually([&] { return started.load() == 4; }));
    // Cancelling the owner cancels the group inside it; the body still collects all four errors
    // and returns 4.
    owner.cancel();
    EXPECT_EQ(owner.value(), 4);
}

TEST(TaskGroup, LeavingTheScopeWaitsForChildren) {
    std::atomic<int> finished{0};
    Gate release;
    Task<void> releaser;
    withTaskGroup<void>([&](TaskGroup<void>& group) {
        for (int i = 0; i < 4; ++i)
            group.addTask([&] {
                release.wait();
                ++finished;
            });
        // Release is opened from a detached task, so the body returns without waiting and the
        // scope exit must do the waiting.
        releaser = Task<>::detached([&] { release.open(); });
    });
    EXPECT_EQ(finished.load(), 4);  // no child result was taken, yet all ended before the return
    // Waits for the releaser too, so nothing uses release after the test returns.
    releaser.wait();
}

TEST(TaskGroup, LeavingTheScopeByAnErrorCancelsChildrenFirst) {
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    EXPECT_THROW(withTaskGroup<void>([&](TaskGroup<void>& group) {
                     for (int i = 0; i < 3; ++i)
                         group.addTask([&] {
                             ++started;
                             try {
                                 platform::sleep(24h);
                             } catch (const CancellationError&) {
                                 ++cancelled;
                                 throw;
                             }
                         });
                     while (started.load() < 3) std::this_thread::yield();
                     // Thrown only once all three children have started, so the cancellation
                     // reaches every sleep.
                     throw Failed("body");
                 }),
                 Failed);
    // All three children were cancelled before withTaskGroup rethrew Failed.
    EXPECT_EQ(cancelled.load(), 3);
}

TEST(ConcurrentHelpers, RunAtMostNAtOnceAndReachN) {
    constexpr int limit = 3;
    ConcurrencyMeter meter;
    std::vector<int> items(20);
    std::iota(items.begin(), items.end(), 0);
    std::mutex mutex;
    std::vector<int> seen;
    // 20 items, at most 3 at once.
    forEachConcurrently(items, limit, [&](int item) {
        meter.enter();
        // The first `limit` calls wait for each other: they only all proceed if they run together.
        if (item < limit)
            while (meter.started.load() < limit) std::this_thread::yield();
        {
            std::lock_guard lock(mutex);
            seen.push_back(item);
        }
        meter.leave();
    });
    // Peak is exactly 3: the first three calls wait for each other, so the limit is reached, and
    // it is never exceeded.
    EXPECT_EQ(meter.peak.load(), limit);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, items);
}

TEST(ConcurrentHelpers, FirstErrorCancelsTheRestAndIsRethrownAfterAllEnded) {
    ConcurrencyMeter meter;
    std::vector<int> items(50);
    std::iota(items.begin(), items.end(), 0);
    std::atomic<int> cancelledChildren{0};
    try {
        // With a limit of 4, items 0 to 3 start; item 2 waits until all four have started and then
        // throws.
        forEachConcurrently(items, 4, [&](int item) {
            meter.enter();
            // Leave runs on the way out whether the call returns or throws, so ended counts every
            // call.
            struct Leave {
                ConcurrencyMeter& meter;
                ~Leave() { meter.leave(); }
            } leave{meter};
            if (item == 2) {
                while (meter.started.load() < 4) std::this_thread::yield();
                throw Failed("item 2");
            }
            try {
                platform::sleep(24h);
            } catch (const CancellationError&) {
                ++cancelledChildren;
                throw;
            }
        });
        FAIL() << "the error was not rethrown";
    } catch (const Failed& error) {
        EXPECT_STREQ(error.what(), "item 2");
    }
    EXPECT_EQ(meter.started.load(), 4);  // nothing new started after the failure
    EXPECT_EQ(meter.ended.load(), meter.started.load());
    // The three other started calls (0, 1 and 3) each ended by cancellation.
    EXPECT_EQ(cancelledChildren.load(), 3);
}

TEST(ConcurrentHelpers, MapKeepsTheOrderOfItems) {
    std::vector<std::string> words{"a", "bb", "ccc", "dddd", "eeeee", "ffffff"};
    auto lengths = mapConcurrently(words, 2, [](const std::string& word) {
        // Yielding on odd lengths varies the finish order, yet the result still follows item
        // order.
        if (word.size() % 2) std::this_thread::yield();
        return word.size();
    });
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
    // Empty input gives an empty result.
    EXPECT_TRUE(mapConcurrently(std::vector<int>{}, 3, [](int v) { return v; }).empty());
}

TEST(ConcurrentHelpers, CancelledCallerStopsStartingAndThrowsCancellation) {
    std::atomic<int> started{0};
    Gate firstStarted;
    std::vector<int> items(100);
    Task caller([&] {
        forEachConcurrently(items, 2, [&](int) {
            if (++started == 1) firstStarted.open();
            platform::sleep(24h);
        });
    });
    firstStarted.wait();
    caller.cancel();
    EXPECT_THROW(caller.value(), CancellationError);
    // With a limit of 2, no more than two calls start before the cancellation stops the rest.
    EXPECT_LE(started.load(), 2);
}

TEST(ConcurrentHelpers, ZeroLimitIsRejected) {
    std::vector<int> items{1};
    // A limit of 0 throws invalid_argument from both helpers.
    EXPECT_THROW(forEachConcurrently(items, 0, [](int) {}), std::invalid_argument);
    EXPECT_THROW(mapConcurrently(items, 0, [](int v) { return v; }), std::invalid_argument);
}
