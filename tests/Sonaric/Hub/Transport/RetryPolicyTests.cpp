/*
 * Tests RetryPolicy::withRetry and the two classifiers it relies on, isRetryable and
 * isCancellation. The loop calls an operation with attempt numbers starting at 1. Between failures
 * it waits, and the waits it asks for are read back from the fixture's sleeps list rather than
 * slept, except in the one test that restores the real wait. Warnings are read from a CaptureSink.
 * The cases pin down the doubling backoff, the server's Retry-After delay and its cap, which
 * errors end the loop at once, and cancellation during a wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "HubTestSupport.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Networking/URLError.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"

using namespace sonaric;
using platform::logging::CaptureSink;
using platform::logging::LogType;

namespace {

class RetryPolicyTest : public hubtest::HubTest {
protected:
    // Runs an operation that fails with the given errors in turn, then succeeds with its attempt.
    std::int64_t runFailing(std::vector<std::exception_ptr> failures, std::int64_t maxAttempts, double minBackoff,
                            int* calls) {
        // Each call checks that the attempt number equals the number of calls so far. Attempts up
        // to failures.size() rethrow the matching failure, and later ones return their number, so
        // one failure means a result of 2.
        return RetryPolicy::withRetry("a/b.bin", maxAttempts, minBackoff, hubLogger(), [&](std::int64_t attempt) {
            ++*calls;
            EXPECT_EQ(attempt, *calls);
            if (static_cast<std::size_t>(attempt) <= failures.size()) std::rethrow_exception(failures[attempt - 1]);
            return attempt;
        });
    }
    // A stalled error whose window is 120 s.
    static std::exception_ptr stalled() { return std::make_exception_ptr(DownloadError::stalled("a/b.bin", 120)); }
    // Wraps a 503 rateLimited error in a hint that asks for the given delay.
    static std::exception_ptr hint(double seconds) {
        return std::make_exception_ptr(
            RetryPolicy::RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(
                                            503, "Rate limited while downloading a/b.bin (HTTP 503)")),
                                        seconds));
    }
};

TEST_F(RetryPolicyTest, ExponentialBackOffThenTheLastErrorIsThrown) {
    CaptureSink sink;
    int calls = 0;
    try {
        // With four attempts and a minimum backoff of 1 s, the waits double as 1, 2 and 4. There
        // is no wait after the last attempt, and its error is rethrown unwrapped.
        runFailing({stalled(), stalled(), stalled(), stalled()}, 4, 1.0, &calls);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::stalled);
    }
    EXPECT_EQ(calls, 4);
    EXPECT_THAT(*sleeps, ::testing::ElementsAre(1.0, 2.0, 4.0));
    auto warnings = messages(sink, LogType::error);  // the unified log records warnings as errors
    ASSERT_EQ(warnings.size(), 3u);
    // The warning quotes the error's own message and then the delay with one decimal place.
    EXPECT_EQ(warnings[0],
              "Download attempt 1 for a/b.bin failed: Download of a/b.bin stalled (no meaningful "
              "progress for 120s); cancelled for retry.. Retrying in 1.0s.");
    EXPECT_THAT(warnings[2], ::testing::HasSubstr("Retrying in 4.0s."));
}

TEST_F(RetryPolicyTest, ServerDelayIsHonouredAndCapped) {
    struct Case {
        double hint;
        double expectedDelay;
        bool suffix;
    };
    // A hint of 12 is honoured. A hint of 300 is capped at 30. A hint of 0.5 is raised to the 1 s
    // backoff. The suffix appears only when the server's delay exceeds the backoff, so a hint
    // equal to the backoff (1.0) gets none.
    const Case cases[] = {{12, 12.0, true}, {300, 30.0, true}, {0.5, 1.0, false}, {1.0, 1.0, false}};
    for (const auto& c : cases) {
        CaptureSink sink;
        // The sleeps list is shared across the loop's cases, so it is emptied for each one.
        sleeps->clear();
        int calls = 0;
        EXPECT_EQ(runFailing({hint(c.hint)}, 4, 1.0, &calls), 2);
        ASSERT_EQ(sleeps->size(), 1u);
        EXPECT_DOUBLE_EQ(sleeps->front(), c.expectedDelay) << c.hint;
        auto records = sink.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().message.ends_with(" (server Retry-After)."), c.suffix) << records.back().message;
    }
}

TEST_F(RetryPolicyTest, WhatIsRetried) {
    using platform::URLErrorCode::cancelled;
    auto http = [](int code) {
        return std::make_exception_ptr(
            DownloadError::downloadFailed("f", std::make_exception_ptr(platform::PlatformError::httpStatus(code))));
    };
    auto url = [](std::int64_t code) { return std::make_exception_ptr(platform::urlError(code)); };
    struct Case {
        std::exception_ptr error;
        bool retryable;
    };
    // Server-side statuses, transient network errors, a bad artifact and rate limiting are
    // retried. A 404, a cancellation, a bad URL, disabled networking, an invalid response, a full
    // disk and unknown exception types are not.
    const Case cases[] = {
        {http(500), true},
        {http(502), true},
        {http(404), false},
        {url(platform::URLErrorCode::timedOut), true},
        {url(platform::URLErrorCode::networkConnectionLost), true},
        {url(platform::URLErrorCode::secureConnectionFailed), true},
        {url(cancelled), false},
        {url(platform::URLErrorCode::badURL), false},
        {std::make_exception_ptr(DownloadError::invalidArtifact("f", "empty file")), true},
        {std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true},
        {std::make_exception_ptr(DownloadError::networkDisabled("x")), false},
        {std::make_exception_ptr(DownloadError::invalidResponse()), false},
        {std::make_exception_ptr(platform::CancellationError()), false},
        {std::make_exception_ptr(platform::PlatformError::posix(ENOSPC, "/x")), false},
        {std::make_exception_ptr(std::runtime_error("other")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable) << platform::describing(c.error);

    // A 404 is thrown after the first attempt, without a warning or a wait.
    CaptureSink sink;
    int calls = 0;
    // A failure that is not retryable ends the loop at the first attempt.
    EXPECT_THROW(runFailing({http(404)}, 4, 1.0, &calls), DownloadError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sleeps->empty());
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(RetryPolicyTest, CancellationIsRecognisedThroughWrappers) {
    auto urlCancelled = std::make_exception_ptr(platform::urlError(platform::URLErrorCode::cancelled));
    EXPECT_TRUE(RetryPolicy::isCancellation(urlCancelled));
    // Cancellation is found even when a URL cancellation is the underlying error of another
    // PlatformError.
    EXPECT_TRUE(
        RetryPolicy::isCancellation(std::make_exception_ptr(platform::PlatformError("Other", 1, "", urlCancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(std::make_exception_ptr(platform::CancellationError())));
    EXPECT_FALSE(RetryPolicy::isCancellation(std::make_exception_ptr(DownloadError::stalled("f", 1))));
}

TEST_F(RetryPolicyTest, SingleAttemptAndFewerThanOne) {
    // A maximum below 1 still runs the operation exactly once, and since nothing is retried,
    // nothing is logged.
    for (std::int64_t max : {1, 0, -3}) {
        CaptureSink sink;
        int calls = 0;
        EXPECT_THROW(runFailing({stalled()}, max, 1.0, &calls), DownloadError);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(sink.records().empty());
    }
}

TEST_F(RetryPolicyTest, CancelledWaitEndsTheLoopWithTheCancellationError) {
    // The fake sleep is removed, so the loop really waits 3600 s, and only the task's cancellation
    // can end that wait.
    sonaric::RetryPolicy::setSleepFunction(nullptr);  // the real, cancellable wait
    std::atomic<int> calls{0};
    platform::Task<bool> task([&] {
        try {
            // Every attempt throws a retryable stall, so the loop always reaches its wait after
            // the first call.
            RetryPolicy::withRetry("f", 4, 3600.0, hubLogger(), [&](std::int64_t) -> int {
                ++calls;
                throw DownloadError::stalled("f", 1);
            });
        } catch (const platform::CancellationError&) {
            return true;
        } catch (...) {
        }
        return false;
    });
    while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task.cancel();
    EXPECT_TRUE(task.value());
    // A single call shows that the cancelled wait ended the loop instead of starting a second
    // attempt.
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
