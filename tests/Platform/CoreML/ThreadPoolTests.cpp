// The executor's thread pool under stress: jobs published the moment a pool is made, by several
// pools at once, whose chunks can only finish when every thread of the pool takes part; fixed-split
// jobs after pauses that put the workers to sleep.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace coreml::compute
