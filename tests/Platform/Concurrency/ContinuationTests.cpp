/*
 * Tests withContinuation, which runs a body with a Continuation handle and blocks the caller until
 * that handle is resumed with a value, an error or nothing, then returns or throws to match. The
 * tests resume from a SerialQueue, from a detached thread or from inside the body itself. They
 * check that errors keep their type, that move-only values pass through, and that dropping every
 * copy without resuming throws ContinuationDroppedError instead of blocking. Debug and release
 * builds expect different outcomes for a second resume.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "Platform/Concurrency/Continuation.hpp"
#include "Platform/Concurrency/SerialQueue.hpp"

using namespace platform;

namespace {
// A test-only error type, so EXPECT_THROW can tell it apart from anything the continuation
// machinery throws itself.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace

TEST(Continuation, ResumesTheWaiterFromAnotherThread) {
    SerialQueue callbacks("continuation.callbacks");
    // The queued block holds its own copy of done, so the continuation stays alive on the queue's
    // thread after the body has returned.
    auto text = withContinuation<std::string>(
        [&](Continuation<std::string> done) { callbacks.async([done] { done.resume("reply"); }); });
    EXPECT_EQ(text, "reply");

    bool ranVoid = false;
    withContinuation<void>([&](Continuation<void> done) {
        // ranVoid is written on the queue's thread and read once withContinuation returns; the
        // test relies on that return happening only after resume().
        callbacks.async([&, done] {
            ranVoid = true;
            done.resume();
        });
    });
    EXPECT_TRUE(ranVoid);
}

TEST(Continuation, ResumingInsideTheBodyIsFine) {
    EXPECT_EQ(withContinuation<int>([](Continuation<int> done) { done.resume(3); }), 3);
}

TEST(Continuation, ErrorsReachTheWaiterWithTheirType) {
    EXPECT_THROW(withContinuation<int>([](Continuation<int> done) {
                     std::thread([done] { done.resumeThrowing(Refused("no")); }).detach();
                 }),
                 Refused);
    // Passing an exception_ptr to resume is a second way to fail the waiter, and the rethrown
    // exception still has type Refused.
    EXPECT_THROW(
        withContinuation<void>([](Continuation<void> done) { done.resume(std::make_exception_ptr(Refused("no"))); }),
        Refused);
}

TEST(Continuation, MoveOnlyValues) {
    auto value = withContinuation<std::unique_ptr<int>>(
        [](Continuation<std::unique_ptr<int>> done) { done.resume(std::make_unique<int>(9)); });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 9);
}

TEST(Continuation, DroppedWithoutResumeFailsTheWaiterInsteadOfHanging) {
    // The body returns without resuming and the only copy dies with the parameter, so the waiter
    // throws straight away.
    EXPECT_THROW(withContinuation<int>([](Continuation<int>) {}), ContinuationDroppedError);
    // Dropped later, on another thread, after being stored by a callback.
    EXPECT_THROW(
        withContinuation<int>([](Continuation<int> done) { std::thread([kept = std::move(done)] {}).detach(); }),
        ContinuationDroppedError);
}

TEST(Continuation, AnErrorOfTheBodyPropagatesAtOnce) {
    std::optional<Continuation<int>> kept;
    // The body keeps a copy and then throws; withContinuation rethrows the body's error at once
    // instead of waiting for the kept copy.
    EXPECT_THROW(withContinuation<int>([&](Continuation<int> done) {
                     kept = done;
                     throw Refused("before resuming");
                 }),
                 Refused);
    kept->resume(1);  // nobody waits any more; harmless
    // isResumed reports true even though no waiter ever received the value.
    EXPECT_TRUE(kept->isResumed());
}

#ifndef NDEBUG
TEST(ContinuationDeathTest, SecondResumeIsReportedLoudly) {
    // The threadsafe death-test style reruns the test binary for the child instead of forking a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(withContinuation<int>([](Continuation<int> done) {
                     done.resume(1);
                     done.resume(2);
                 }),
                 "resumed more than once");
}
#else
TEST(Continuation, SecondResumeIsIgnoredInReleaseBuilds) {
    int value = withContinuation<int>([](Continuation<int> done) {
        done.resume(1);
        done.resume(2);
        // Neither the second resume nor the late error replaces the first value, so the waiter
        // gets 1.
        done.resumeThrowing(Refused("late"));
    });
    EXPECT_EQ(value, 1);
}
#endif
