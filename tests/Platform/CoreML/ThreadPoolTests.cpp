// The executor's thread pool under stress: jobs published the moment a pool is made, by several
// pools at once, whose chunks can only finish when every thread of the pool takes part; fixed-split
// jobs after pauses that put the workers to sleep; and the spin window idle workers learn from the
// gaps between small jobs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "Platform/CoreML/Compute/ThreadPool.hpp"

namespace coreml::compute {
namespace {

// Chunks that each wait until all of the job's chunks have started: the job completes only if every
// worker of the pool joins it. A wait gives up after a deadline so that a fault fails the test
// instead of hanging it.
struct Rendezvous {
    int chunks;
    std::atomic<int> started{0};
    std::atomic<bool>* gaveUp;

    static void chunk(void* context, int) {
        auto& r = *static_cast<Rendezvous*>(context);
        r.started.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (r.started.load() < r.chunks && !r.gaveUp->load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                r.gaveUp->store(true);
                return;
            }
            std::this_thread::yield();
        }
    }
};

TEST(ThreadPool, AJobPublishedRightAfterThePoolIsMadeReachesEveryWorker) {
    constexpr int kThreads = 4;
    constexpr int kPoolsPerCreator = 40;
    constexpr int kCreators = 2;
    std::atomic<bool> gaveUp{false};
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c)
        creators.emplace_back([&] {
            for (int i = 0; i < kPoolsPerCreator && !gaveUp.load(); ++i) {
                ThreadPool pool(kThreads);
                Rendezvous job{kThreads, {0}, &gaveUp};
                pool.run(kThreads, Rendezvous::chunk, &job);
                // The pool stays usable: a second job right after the first.
                Rendezvous again{kThreads, {0}, &gaveUp};
                pool.run(kThreads, Rendezvous::chunk, &again);
            }
        });
    for (auto& t : creators) t.join();
    EXPECT_FALSE(gaveUp.load()) << "a chunk waited for a worker that never joined the job";
}

TEST(ThreadPool, FewerChunksThanThreadsAndExceptionsStillComplete) {
    ThreadPool pool(4);
    for (int chunks : {1, 2, 3, 4}) {
        std::atomic<bool> gaveUp{false};
        Rendezvous job{chunks, {0}, &gaveUp};
        pool.run(chunks, Rendezvous::chunk, &job);
        EXPECT_EQ(job.started.load(), chunks);
        EXPECT_FALSE(gaveUp.load()) << chunks;
    }
    auto throwing = [](void*, int chunk) {
        if (chunk == 1) throw std::runtime_error("chunk failed");
    };
    EXPECT_THROW(pool.run(3, throwing, nullptr), std::runtime_error);
    std::atomic<bool> gaveUp{false};
    Rendezvous after{4, {0}, &gaveUp};
    pool.run(4, Rendezvous::chunk, &after);
    EXPECT_FALSE(gaveUp.load());
}

TEST(ThreadPool, FixedJobsAfterPausesLongerThanTheSpinReachEveryWorker) {
    // Bursts of back-to-back fixed jobs teach the pool a short spin; the pauses between bursts then
    // put the workers to sleep, and the first job of the next burst must still wake every one of them.
    ThreadPool pool(4);
    std::atomic<bool> gaveUp{false};
    for (int burst = 0; burst < 6; ++burst) {
        for (int job = 0; job < 20; ++job) {
            Rendezvous all{pool.size(), {0}, &gaveUp};
            pool.runFixed(pool.size(), Rendezvous::chunk, &all);
            ASSERT_EQ(all.started.load(), pool.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(burst % 2 == 0 ? 1 : 20));
    }
    EXPECT_FALSE(gaveUp.load()) << "a fixed job waited for a worker that never woke";
}

constexpr std::int64_t kMicrosecond = 1000;

TEST(IdleSpin, TheWindowCoversTheGapsWithinBurstsButNotThePausesBetweenThem) {
    IdleSpin spin;
    // Nothing learnt yet: the longest window.
    EXPECT_EQ(spin.windowNanoseconds(), IdleSpin::kLongestNanoseconds);
    struct Case {
        const char* pattern;
        std::vector<std::int64_t> gaps;  // repeated
        std::int64_t longestShortGap;     // the longest gap a spin should bridge
    } cases[] = {
        {"back-to-back jobs", {2 * kMicrosecond}, 2 * kMicrosecond},
        {"two operations, then the caller's work", {3 * kMicrosecond, 100 * kMicrosecond}, 3 * kMicrosecond},
        {"operations, then a long pause", {1 * kMicrosecond, 4 * kMicrosecond, 10'000 * kMicrosecond},
         4 * kMicrosecond},
        {"gaps just below the longest window", {40 * kMicrosecond}, 40 * kMicrosecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        IdleSpin learnt;
        for (int round = 0; round < 60; ++round)
            for (std::int64_t gap : c.gaps) learnt.jobStarted(gap);
        for (std::int64_t gap : c.gaps) {
            learnt.jobStarted(gap);
            const std::int64_t window = learnt.windowNanoseconds();
            EXPECT_GE(window, IdleSpin::kShortestNanoseconds);
            EXPECT_LE(window, IdleSpin::kLongestNanoseconds);
            // Every gap within a burst is bridged with room to spare...
            EXPECT_GE(window, std::min(2 * c.longestShortGap, IdleSpin::kLongestNanoseconds)) << "after " << gap;
            // ...and the pauses do not hold the cores for the longest window.
            if (c.longestShortGap <= 4 * kMicrosecond) {
                EXPECT_LE(window, IdleSpin::kShortestNanoseconds + 4 * c.longestShortGap) << "after " << gap;
            }
        }
    }
}

TEST(IdleSpin, OneLongerGapWidensTheWindowAtOnceAndDecaysAfterwards) {
    IdleSpin spin;
    for (int i = 0; i < 60; ++i) spin.jobStarted(2 * kMicrosecond);
    const std::int64_t settled = spin.windowNanoseconds();
    // The next gap is longer than the window: workers slept through it, so the next one must be wider.
    spin.jobStarted(30 * kMicrosecond);
    EXPECT_EQ(spin.windowNanoseconds(), IdleSpin::kLongestNanoseconds);
    for (int i = 0; i < 40; ++i) spin.jobStarted(2 * kMicrosecond);
    EXPECT_EQ(spin.windowNanoseconds(), settled);
    // Gaps the clock cannot give (negative, or the longest a duration holds) change nothing but the decay.
    for (std::int64_t odd : {std::int64_t{-5}, std::numeric_limits<std::int64_t>::max()}) {
        spin.jobStarted(odd);
        EXPECT_GE(spin.windowNanoseconds(), IdleSpin::kShortestNanoseconds);
        EXPECT_LE(spin.windowNanoseconds(), settled);
    }
}

}  // namespace
}  // namespace coreml::compute
