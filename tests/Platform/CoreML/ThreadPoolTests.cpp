// The executor's thread pool under stress: jobs published the moment a pool is made, by several
// pools at once, whose chunks can only finish when every thread of the pool takes part; fixed-split
// jobs after pauses that put the workers to sleep; and callers side by side on their shares of the
// threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"
#include "Platform/CoreML/ExecutorThreads.hpp"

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
    // Bursts of back-to-back fixed jobs keep the workers spinning; the pauses between bursts put them
    // to sleep, and the first job of the next burst must still wake every one of them.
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

TEST(ThreadPoolShares, TheSharesOfASplitNumberTheProcessPoolsThreadsAtLeastOneEach) {
    const int threads = ThreadPool::instance().size();
    EXPECT_EQ(&ThreadPool::share(1, 0), &ThreadPool::instance());
    for (int callers = 1; callers <= threads + 2; ++callers) {
        int total = 0, largest = 0, smallest = threads;
        for (int k = 0; k < callers; ++k) {
            const int size = ThreadPool::shareSize(callers, k);
            EXPECT_EQ(ThreadPool::share(callers, k).size(), size) << callers << " " << k;
            EXPECT_EQ(ExecutorThreadShare::threads(callers, k), size);
            total += size;
            largest = std::max(largest, size);
            smallest = std::min(smallest, size);
        }
        EXPECT_EQ(total, std::max(threads, callers)) << callers;
        EXPECT_LE(largest - smallest, 1) << callers;  // as even as whole threads allow
        // Asked again, a split reuses its pools.
        EXPECT_EQ(&ThreadPool::share(callers, callers - 1), &ThreadPool::share(callers, callers - 1));
    }
}

TEST(ThreadPoolShares, ABindingHoldsForItsScopeOnTheCallingThreadOnly) {
    ThreadPool& process = ThreadPool::instance();
    ThreadPool first(2), second(3);
    EXPECT_EQ(&ThreadPool::current(), &process);
    {
        const ThreadPool::Binding outer(&first);
        EXPECT_EQ(&ThreadPool::current(), &first);
        ThreadPool* elsewhere = nullptr;
        std::thread([&] { elsewhere = &ThreadPool::current(); }).join();
        EXPECT_EQ(elsewhere, &process);
        {
            const ThreadPool::Binding inner(&second);
            EXPECT_EQ(&ThreadPool::current(), &second);
        }
        EXPECT_EQ(&ThreadPool::current(), &first);
        {
            const ThreadPool::Binding none(nullptr);
            EXPECT_EQ(&ThreadPool::current(), &process);
        }
    }
    EXPECT_EQ(&ThreadPool::current(), &process);
}

// Callers that each hold their share run jobs at the same time: each job needs every thread of its
// share (a rendezvous), so a share that lent a thread to another, or a caller that waited for another
// share's job, would make a rendezvous give up. The threads that ran each share's chunks are disjoint.
TEST(ThreadPoolShares, CallersOnTheirSharesRunSideBySideOnDisjointThreads) {
    const int threads = ThreadPool::instance().size();
    for (const int callers : {2, 3}) {
        if (threads < callers) continue;
        std::atomic<bool> gaveUp{false};
        std::vector<std::set<std::thread::id>> seen(static_cast<std::size_t>(callers));
        std::mutex seenMutex;
        struct Recorded {
            Rendezvous rendezvous;
            std::set<std::thread::id>* seen;
            std::mutex* mutex;
            static void chunk(void* context, int c) {
                auto& r = *static_cast<Recorded*>(context);
                {
                    const std::lock_guard lock(*r.mutex);
                    r.seen->insert(std::this_thread::get_id());
                }
                Rendezvous::chunk(&r.rendezvous, c);
            }
        };
        std::vector<std::thread> running;
        for (int k = 0; k < callers; ++k)
            running.emplace_back([&, k] {
                const ExecutorThreadShare share(callers, k);
                ThreadPool& pool = ThreadPool::current();
                EXPECT_EQ(pool.size(), ThreadPool::shareSize(callers, k));
                for (int round = 0; round < 50 && !gaveUp.load(); ++round) {
                    Recorded job{{pool.size(), {0}, &gaveUp}, &seen[static_cast<std::size_t>(k)], &seenMutex};
                    pool.run(pool.size(), Recorded::chunk, &job);
                }
            });
        for (auto& t : running) t.join();
        EXPECT_FALSE(gaveUp.load()) << callers << " callers: a share's job waited for a thread it does not have";
        for (int a = 0; a < callers; ++a)
            for (int b = a + 1; b < callers; ++b)
                for (const auto& id : seen[static_cast<std::size_t>(a)])
                    EXPECT_FALSE(seen[static_cast<std::size_t>(b)].contains(id)) << "shares " << a << " and " << b;
    }
}

TEST(ThreadPoolShares, AFixedSplitWiderThanThePoolRunsEveryChunkOnceAndReportsItsFailure) {
    ThreadPool pool(2);
    std::vector<std::atomic<int>> runs(8);
    pool.runFixed(8, [](void* context, int c) { (*static_cast<std::vector<std::atomic<int>>*>(context))[c]++; }, &runs);
    for (std::size_t c = 0; c < runs.size(); ++c) EXPECT_EQ(runs[c].load(), 1) << c;
    auto throwing = [](void*, int chunk) {
        if (chunk == 7) throw std::runtime_error("last chunk failed");
    };
    EXPECT_THROW(pool.runFixed(8, throwing, nullptr), std::runtime_error);
}

// Work is cut by the process pool whatever share runs it: the same ranges, with the same numbers,
// so per-range buffers and sums come out the same.
TEST(ThreadPoolShares, ASplitIsCutTheSameOnAShareAsOnTheProcessPool) {
    using Ranges = std::set<std::tuple<std::int64_t, std::int64_t, int>>;
    const auto cut = [](std::int64_t n, std::int64_t grain) {
        Ranges ranges;
        std::mutex mutex;
        parallelForWorkers(n, grain, std::int64_t{1} << 24, [&](std::int64_t b, std::int64_t e, int w) {
            const std::lock_guard lock(mutex);
            ranges.insert({b, e, w});
        });
        parallelFixed(maxThreads(), std::int64_t{1} << 24, [&](std::int64_t b, std::int64_t e, int w) {
            const std::lock_guard lock(mutex);
            ranges.insert({-b - 1, -e - 1, w});
        });
        return ranges;
    };
    for (const auto& [n, grain] : {std::pair<std::int64_t, std::int64_t>{1000, 16}, {37, 1}, {4096, 64}}) {
        const Ranges whole = cut(n, grain);
        for (const int callers : {2, 3, ThreadPool::instance().size() + 1}) {
            const ExecutorThreadShare share(callers, callers - 1);
            EXPECT_EQ(cut(n, grain), whole) << n << " " << grain << " on share " << callers - 1 << " of " << callers;
        }
    }
}

}  // namespace
}  // namespace coreml::compute
