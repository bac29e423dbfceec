/*
 * Tests platform::sleep and sleepUntil on the suspending and continuous clocks. Cancelling the
 * enclosing Task ends even a very long or out-of-range sleep with CancellationError, and a
 * cancelled task throws even for a zero or negative duration. Without cancellation, a non-positive
 * or NaN duration returns at once, and a positive one lasts at least its length on both clocks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Support.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Names each case so SCOPED_TRACE shows which one failed.
struct LongSleep {
    const char* name;
    std::function<void()> sleep;
};

}  // namespace

TEST(Sleep, CancellationEndsALongSleepEarly) {
    // The last two durations lie far beyond what the clocks can represent; they must still sleep
    // until cancelled rather than return at once.
    const LongSleep cases[] = {
        {"suspending", [] { platform::sleep(24h); }},
        {"continuous", [] { platform::sleep(24h, ContinuousClock{}); }},
        {"until suspending deadline", [] { platform::sleepUntil(SuspendingClock::now() + 24h); }},
        {"until continuous deadline", [] { platform::sleepUntil(ContinuousClock::now() + 24h); }},
        {"duration beyond the clock", [] { platform::sleep(std::chrono::duration<double>(1e300)); }},
        {"hours::max", [] { platform::sleep(std::chrono::hours::max(), ContinuousClock{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> started{false};
        Task sleeper([&] {
            started = true;
            c.sleep();
        });
        // The cancel lands either during the sleep or just before it starts; both must end in
        // CancellationError.
        ASSERT_TRUE(concurrency_test::eventually([&] { return started.load(); }));
        sleeper.cancel();
        EXPECT_THROW(sleeper.value(), CancellationError);
    }
}

TEST(Sleep, ACancelledTaskThrowsEvenForNoWait) {
    concurrency_test::Gate cancelled;
    Task task([&] {
        // The gate holds the body until cancel, so every sleep call runs in an already cancelled
        // task.
        cancelled.wait();
        int thrown = 0;
        for (std::chrono::nanoseconds duration : {0ns, std::chrono::nanoseconds(-5s), 1ns}) {
            try {
                platform::sleep(duration);
            } catch (const CancellationError&) {
                ++thrown;
            }
        }
        return thrown;
    });
    task.cancel();
    cancelled.open();
    // All three durations throw: 0 ns, -5 s and 1 ns.
    EXPECT_EQ(task.value(), 3);
}

TEST(Sleep, NonPositiveDurationsReturnAtOnce) {
    EXPECT_NO_THROW(platform::sleep(0s));
    EXPECT_NO_THROW(platform::sleep(-1h));
    // NaN compares false against zero, yet it is expected simply to return, neither sleeping nor
    // throwing.
    EXPECT_NO_THROW(platform::sleep(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_NO_THROW(platform::sleepUntil(ContinuousClock::now() - 1s));
}

TEST(Sleep, SleepsAtLeastTheDuration) {
    for (bool continuous : {false, true}) {
        const auto start = ContinuousClock::now();
        const auto startSteady = SuspendingClock::now();
        if (continuous)
            platform::sleep(20ms, ContinuousClock{});
        else
            platform::sleep(20ms);
        // Both clocks are checked for each variant.
        EXPECT_GE(ContinuousClock::now() - start, 20ms);
        EXPECT_GE(SuspendingClock::now() - startSteady, 20ms);
    }
}
