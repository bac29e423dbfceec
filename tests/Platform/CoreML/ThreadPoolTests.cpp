// The executor's thread pool under stress: jobs published the moment a pool is made, by several
// pools at once, whose chunks can only finish when every thread of the pool takes part; fixed-split
// jobs after pauses that put the workers to sleep; callers side by side on their shares of the
// threads; and jobs back to back on the one job object a pool reuses.

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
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

TEST(ThreadPool, SmallJobsMeetingSomeWorkersAsleepAndOthersAwakeReachEveryWorker) {
    // Pauses around the workers' spin after a small job leave some of them asleep and others still
    // spinning (or just going to sleep) when the next job comes; the sleepers are woken by whichever
    // thread sees the job first, and every worker must still join every job, fixed or not.
    ThreadPool pool(4);
    std::atomic<bool> gaveUp{false};
    for (int job = 0; job < 240 && !gaveUp.load(); ++job) {
        Rendezvous all{pool.size(), {0}, &gaveUp};
        if (job % 2 == 0)
            pool.runFixed(pool.size(), Rendezvous::chunk, &all);
        else
            pool.run(pool.size(), Rendezvous::chunk, &all, true);
        ASSERT_EQ(all.started.load(), pool.size());
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(job % 12 * 10);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    EXPECT_FALSE(gaveUp.load()) << "a job waited for a sleeping worker that no one woke";
    // And once the jobs stop, they all go to sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool.parkedWorkers() < pool.size() - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.parkedWorkers(), pool.size() - 1) << "a worker kept spinning with no job to come";
}

TEST(ThreadPool, IdleWorkersParkAfterAnyRhythmOfSmallJobs) {
    // Small jobs back to back, with a decode loop's pauses between them, and with pauses past the
    // spin: once the jobs stop, every worker goes to sleep, and a job after that still reaches all of
    // them. No timing is asserted: the deadline only turns a
    // worker that never parks into a failure instead of a hang.
    ThreadPool pool(4);
    std::atomic<bool> gaveUp{false};
    for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(100),
                             std::chrono::microseconds(3000)}) {
        SCOPED_TRACE(pause.count());
        for (int job = 0; job < 30; ++job) {
            Rendezvous all{pool.size(), {0}, &gaveUp};
            if (job % 3 == 0)
                pool.run(pool.size(), Rendezvous::chunk, &all, true);
            else
                pool.runFixed(pool.size(), Rendezvous::chunk, &all);
            ASSERT_EQ(all.started.load(), pool.size());
            const auto until = std::chrono::steady_clock::now() + pause;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pool.parkedWorkers() < pool.size() - 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(pool.parkedWorkers(), pool.size() - 1) << "a worker kept spinning with no job to come";
    }
    Rendezvous all{pool.size(), {0}, &gaveUp};
    pool.runFixed(pool.size(), Rendezvous::chunk, &all);
    EXPECT_EQ(all.started.load(), pool.size());
    EXPECT_FALSE(gaveUp.load()) << "a job waited for a worker that never woke";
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
        // Every caller takes its share before any looks at its pool: a caller alone so far would
        // compute on more threads.
        std::latch allIn(callers);
        // ... and none leaves before every one has looked: the shares of callers still running grow
        // into the threads of one that left.
        std::latch allLooked(callers);
        for (int k = 0; k < callers; ++k)
            running.emplace_back([&, k] {
                const ExecutorThreadShare share(callers, k);
                allIn.arrive_and_wait();
                ThreadPool& pool = ThreadPool::current();
                EXPECT_EQ(pool.size(), ThreadPool::shareSize(callers, k));
                allLooked.arrive_and_wait();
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

// Processor time of the calling thread, or of the thread whose clock `clock` is.
std::chrono::nanoseconds threadProcessorTime(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A job whose chunk 1 is held for a long while by the thread that took it (a worker that lost its
// core in the middle of its chunk), the others quick. The caller, done with its own chunks, must not
// spin for the whole hold: it sleeps until the held chunk ends, and sees its effects and its failure.
struct HeldChunk {
    std::chrono::milliseconds hold;
    bool fail = false;
    std::atomic<int> ran[ThreadPool::kMaxChunks] = {};

    static void chunk(void* context, int c) {
        auto& job = *static_cast<HeldChunk*>(context);
        if (c == 1) {
            std::this_thread::sleep_for(job.hold);
            job.ran[c].fetch_add(1);
            if (job.fail) throw std::runtime_error("held chunk failed");
            return;
        }
        job.ran[c].fetch_add(1);
    }
};

TEST(ThreadPoolWaiting, ACallerWaitingForAHeldChunkSleepsAndStillSeesItsResultAndFailure) {
    const std::function<void(ThreadPool&, HeldChunk&, int)> runners[] = {
        [](ThreadPool& pool, HeldChunk& job, int chunks) { pool.run(chunks, HeldChunk::chunk, &job); },
        [](ThreadPool& pool, HeldChunk& job, int chunks) { pool.runFixed(chunks, HeldChunk::chunk, &job); },
    };
    struct Case {
        int threads, chunks;
    };
    // Fewer chunks than threads, as many, and more (the caller takes the rest before it waits).
    for (const Case c : {Case{4, 2}, Case{4, 4}, Case{2, 8}})
        for (std::size_t r = 0; r < std::size(runners); ++r) {
            ThreadPool pool(c.threads);
            // Wake the workers first, so that chunk 1 is taken by its own worker and not the caller.
            std::atomic<bool> gaveUp{false};
            Rendezvous warm{c.threads, {0}, &gaveUp};
            pool.run(c.threads, Rendezvous::chunk, &warm);
            HeldChunk job{std::chrono::milliseconds(150)};
            const auto processor = threadProcessorTime();
            runners[r](pool, job, c.chunks);
            const auto spent = threadProcessorTime() - processor;
            for (int k = 0; k < c.chunks; ++k) EXPECT_EQ(job.ran[k].load(), 1) << c.threads << " " << c.chunks << " " << k;
            // Had the caller held chunk 1 itself, it would have slept too: either way no spin of 150 ms.
            EXPECT_LT(spent, std::chrono::milliseconds(60)) << c.threads << " threads, " << c.chunks << " chunks, runner "
                                                            << r << ": the caller spun while the chunk was held";
            HeldChunk failing{std::chrono::milliseconds(20), true};
            EXPECT_THROW(runners[r](pool, failing, c.chunks), std::runtime_error);
            // The pool goes on after the failure, every worker included.
            Rendezvous after{c.threads, {0}, &gaveUp};
            pool.run(c.threads, Rendezvous::chunk, &after);
            EXPECT_FALSE(gaveUp.load());
        }
}

// Whether a caller out of work has gone to sleep since `reset`, for a thread to wait on.
struct CallerSleeps {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool slept = false;

    static void hook(ThreadPool&, ThreadPool::Seam seam) {
        if (seam != ThreadPool::Seam::callerSleeping) return;
        const std::lock_guard lock(mutex);
        slept = true;
        changed.notify_all();
    }
    static void reset() {
        const std::lock_guard lock(mutex);
        slept = false;
    }
    // False when no caller slept within `limit`.
    static bool await(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [] { return slept; });
    }
};

// A product's job on a share of two threads, cut for the whole process pool as the chunk workers'
// are: the first piece the other thread takes is held (it lost its core in the middle of the piece)
// until the caller, having worked through every other piece, has stopped spinning and gone to sleep. The caller must spin about two of
// its own pieces' time, not as long as its whole share took, before it sleeps and leaves its core to
// the held thread; the pieces each run once and the job returns only once the held one is done. How
// many pieces the caller runs follows the process pool's size (three of four chunks on four threads,
// seven of eight on eight), so the bound is counted in the pieces it ran, not in its share.
TEST(ThreadPoolWaiting, ACallerOutOfWorkWaitsForAHeldPieceAboutAPieceNotItsWholeShare) {
    if (maxThreads() < 4) GTEST_SKIP() << "needs a process pool of at least four threads";
    struct Case {
        const char* name;
        std::int64_t pieces;  // about a millisecond of the caller's processor time each
        std::function<void(WorkerRangeFunction)> run;
    };
    constexpr std::int64_t kCost = std::int64_t{1} << 30;
    const Case cases[] = {
        // Tasks shared out one by one: the caller's chunk runs most of them.
        {"tasks", 64, [](WorkerRangeFunction body) { parallelTasks(64, kCost, body); }},
        // Ranges as chunks of their own: the caller runs most of the chunks.
        {"ranges", 128, [](WorkerRangeFunction body) { parallelForWorkers(128, 1, kCost, body); }},
        // A many-row product's job: slices of tasks, each thread its own first, in one phase.
        {"phased tasks", 64,
         [](WorkerRangeFunction body) {
             static constexpr std::int64_t kFirstTask[] = {0, 32, 64};
             const std::int64_t* const phases[] = {kFirstTask};
             parallelFixedTaskPhases(2, phases, false, kCost, body, true);
         }},
    };
    ThreadPool pool(2);
    const ThreadPool::Binding binding(&pool);
    const std::thread::id caller = std::this_thread::get_id();
    clockid_t callerClock{};
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &callerClock), 0);
    struct Unhook {
        Unhook() { ThreadPool::setSeamHook(CallerSleeps::hook); }
        ~Unhook() { ThreadPool::setSeamHook(nullptr); }
    } unhook;
    for (const Case& c : cases) {
        // Wake the other thread first, so that it takes a piece before the caller has run them all.
        std::atomic<bool> gaveUp{false};
        Rendezvous warm{pool.size(), {0}, &gaveUp};
        pool.run(pool.size(), Rendezvous::chunk, &warm);
        CallerSleeps::reset();
        std::vector<std::atomic<int>> ran(static_cast<std::size_t>(c.pieces));
        std::atomic<bool> held{false}, heldDone{false};
        std::chrono::nanoseconds callerWork{0};
        std::int64_t callerPieces = 0;
        const auto wallBefore = std::chrono::steady_clock::now();
        auto callerDone = wallBefore;
        bool callerSlept = false;
        std::chrono::nanoseconds callerAtRelease{0};
        const auto before = threadProcessorTime();
        c.run([&](std::int64_t begin, std::int64_t end, int) {
            const bool hold = std::this_thread::get_id() != caller && !held.exchange(true);
            if (hold) {
                // A guard against a caller that never sleeps, far past any share's time: the spin
                // it measures then fails the bound below.
                callerSlept = CallerSleeps::await(std::chrono::seconds(10));
                // What the caller has spent by now is its pieces and its wait; what it spends once the
                // held piece is done (finishing the job on a busy machine) is no wait for it.
                callerAtRelease = threadProcessorTime(callerClock);
            }
            const auto started = threadProcessorTime();
            for (std::int64_t p = begin; p < end; ++p) {
                const auto until = threadProcessorTime() + std::chrono::milliseconds(1);
                while (threadProcessorTime() < until) {
                }
                ran[static_cast<std::size_t>(p)]++;
            }
            if (hold) heldDone = true;
            if (std::this_thread::get_id() == caller) {
                callerWork += threadProcessorTime() - started;
                ++callerPieces;
                callerDone = std::chrono::steady_clock::now();
            }
        });
        for (std::size_t p = 0; p < ran.size(); ++p) EXPECT_EQ(ran[p].load(), 1) << c.name << " piece " << p;
        if (!held.load()) continue;  // the other thread came too late to take any piece: no wait
        EXPECT_TRUE(heldDone.load()) << c.name << ": the job returned before the held piece was done";
        EXPECT_TRUE(callerSlept) << c.name << ": the caller never went to sleep while the piece was held";
        const auto waited = callerAtRelease - before - callerWork;
        // The pool times the caller's pieces by the clock on the wall and spins for two of them; a
        // spin is processor time only while the thread holds its core, so the clock's piece, which a
        // busy machine only lengthens, bounds it. Half a piece more covers the wait's own floor (well
        // under a millisecond) and going to sleep; spinning as long as the whole share took costs a piece more than that
        // on every core count the test runs on (three pieces or more).
        if (callerPieces < 3) {
            ADD_FAILURE() << c.name << ": the caller ran " << callerPieces << " pieces, too few to tell two from its share";
            continue;
        }
        const auto piece = (callerDone - wallBefore) / callerPieces;
        EXPECT_LT(waited, piece * 5 / 2) << c.name << ": the caller spun for "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                         << " ms waiting after " << callerPieces << " pieces of its own of "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(piece).count()
                                         << " ms each (" << std::chrono::duration_cast<std::chrono::milliseconds>(callerWork).count()
                                         << " ms of processor time)";
    }
}

// Chunks that count how often they run, with a little work each so that the threads overlap.
struct Counted {
    std::atomic<int> ran[ThreadPool::kMaxChunks] = {};
    static void chunk(void* context, int c) {
        auto& job = *static_cast<Counted*>(context);
        volatile double sink = 0;
        for (int i = 0; i < 2000; ++i) sink = sink + i * 0.5;
        job.ran[c].fetch_add(1);
    }
};

// More threads than the machine has cores, in several pools whose callers run side by side: threads
// lose their cores in the middle of spins and chunks. Every chunk still runs exactly once, jobs of
// every width complete, and the first job after a pause long enough to put the workers to sleep
// reaches them all.
TEST(ThreadPoolWaiting, PoolsOversubscribingTheCoresRunEveryChunkOnce) {
    const int cores = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    constexpr int kCallers = 3;
    std::atomic<bool> gaveUp{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < kCallers; ++k)
        callers.emplace_back([&, k] {
            ThreadPool pool(cores);
            for (int round = 0; round < 60 && !gaveUp.load(); ++round) {
                const int chunks = 1 + (round * 7 + k) % (2 * cores);
                Counted job;
                if (round % 3 == 2)
                    pool.runFixed(chunks, Counted::chunk, &job);
                else
                    pool.run(chunks, Counted::chunk, &job, round % 2 == 0);
                for (int c = 0; c < chunks; ++c)
                    if (job.ran[c].load() != 1) wrong.fetch_add(1);
                if (round % 20 == 19) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    Rendezvous all{pool.size(), {0}, &gaveUp};
                    pool.run(pool.size(), Rendezvous::chunk, &all);
                }
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "a chunk ran twice or not at all";
    EXPECT_FALSE(gaveUp.load()) << "the first job after a pause missed a sleeping worker";
}

TEST(ThreadPoolWaiting, APoolOfOneThreadRunsEveryChunkOnTheCaller) {
    ThreadPool pool(1);
    EXPECT_EQ(pool.size(), 1);
    for (const int chunks : {1, 2, 9}) {
        Counted job;
        pool.run(chunks, Counted::chunk, &job);
        pool.runFixed(chunks, Counted::chunk, &job);
        for (int c = 0; c < chunks; ++c) EXPECT_EQ(job.ran[c].load(), 2) << chunks << " " << c;
    }
    auto throwing = [](void*, int chunk) {
        if (chunk == 2) throw std::runtime_error("chunk failed");
    };
    EXPECT_THROW(pool.run(3, throwing, nullptr), std::runtime_error);
    EXPECT_THROW(pool.runFixed(3, throwing, nullptr), std::runtime_error);
}

// Callers 1 and 2 of three hold their shares on threads of their own until told to end them, and
// keep telling which pool they would compute on; caller 0 is the test's thread. As callers end their
// shares the ones left compute on the shares of the fewer callers, the last one alone on the process
// pool, and a caller that comes back takes its share again.
TEST(ThreadPoolShares, CallersStillComputingTakeOverTheThreadsOfSharesThatEnded) {
    if (ThreadPool::instance().size() < 3) GTEST_SKIP() << "needs three threads";
    struct Holder {
        explicit Holder(int caller) : k(caller) {}
        int k;
        std::atomic<bool> release{false};
        std::atomic<ThreadPool*> pool{nullptr};
        std::thread thread;
        void start() {
            thread = std::thread([this] {
                const ExecutorThreadShare share(3, k);
                while (!release.load()) {
                    pool.store(&ThreadPool::current());
                    std::this_thread::yield();
                }
            });
            while (pool.load() == nullptr) std::this_thread::yield();
        }
        void end() {
            release.store(true);
            thread.join();
            release.store(false);
            pool.store(nullptr);
        }
        // Whether the holder computes on `expected` within a few seconds.
        bool reaches(ThreadPool* expected) const {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (pool.load() != expected)
                if (std::chrono::steady_clock::now() > deadline) return false;
            return true;
        }
    };
    std::atomic<bool> gaveUp{false};
    const auto reachesEveryThread = [&] {
        ThreadPool& pool = ThreadPool::current();
        Rendezvous all{pool.size(), {0}, &gaveUp};
        pool.run(pool.size(), Rendezvous::chunk, &all);
        return !gaveUp.load();
    };
    Holder one(1), two(2);
    {
        const ExecutorThreadShare share(3, 0);
        one.start();
        two.start();
        EXPECT_EQ(&ThreadPool::current(), &ThreadPool::share(3, 0));
        EXPECT_TRUE(one.reaches(&ThreadPool::share(3, 1)));
        EXPECT_TRUE(two.reaches(&ThreadPool::share(3, 2)));
        EXPECT_TRUE(reachesEveryThread());

        // The middle caller ends: the last one moves up to the second share of two.
        one.end();
        EXPECT_EQ(&ThreadPool::current(), &ThreadPool::share(2, 0));
        EXPECT_TRUE(two.reaches(&ThreadPool::share(2, 1)));
        EXPECT_TRUE(reachesEveryThread());
        {
            // A pool bound inside the share holds for its own scope.
            ThreadPool own(2);
            const ThreadPool::Binding binding(&own);
            EXPECT_EQ(&ThreadPool::current(), &own);
        }
        EXPECT_EQ(&ThreadPool::current(), &ThreadPool::share(2, 0));

        // Alone: the whole process pool.
        two.end();
        EXPECT_EQ(&ThreadPool::current(), &ThreadPool::instance());
        EXPECT_TRUE(reachesEveryThread());

        // A caller back again takes its share again.
        two.start();
        EXPECT_EQ(&ThreadPool::current(), &ThreadPool::share(2, 0));
        EXPECT_TRUE(two.reaches(&ThreadPool::share(2, 1)));
        two.end();
    }
    EXPECT_EQ(&ThreadPool::current(), &ThreadPool::instance());
    // The last caller of the split, alone from the start.
    one.start();
    EXPECT_TRUE(one.reaches(&ThreadPool::instance()));
    one.end();
}

// One job's context: the job and function it was given, and how often each of its chunks ran. It is
// retired when the job's call returns, as a caller's frame would die: a chunk run with it after that,
// or by another function than its job's, counts as a stray.
struct Ledger {
    Ledger(int job, int function, std::atomic<int>* strays) : job(job), function(function), strays(strays) {}

    std::atomic<int> job;  // -1 once retired
    std::atomic<int> function;
    std::atomic<int>* strays;
    std::atomic<int> ran[ThreadPool::kMaxChunks] = {};
    std::atomic<int> finished{0};

    void retire() { job.store(-1); }
    // The chunks of a job of `chunks` each ran once, and no other.
    bool exact(int chunks) const {
        for (int c = 0; c < ThreadPool::kMaxChunks; ++c)
            if (ran[c].load() != (c < chunks ? 1 : 0)) return false;
        return true;
    }
};

template <int F>
void ledgerChunk(void* context, int c) {
    auto& ledger = *static_cast<Ledger*>(context);
    if (ledger.job.load() < 0 || ledger.function.load() != F) ledger.strays->fetch_add(1);
    // Chunk 1, a worker's own, ends last, so that its worker looks through the claims of a job its
    // caller has already gone on from; each function holds it for another while.
    if (c == 1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5 * (F + 1));
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    ledger.ran[c].fetch_add(1);
    ledger.finished.fetch_add(1);
}

constexpr ThreadPool::ChunkFunction kLedgerChunks[] = {ledgerChunk<0>, ledgerChunk<1>, ledgerChunk<2>};

// The ways of calling the pool; fixed splits wider than the pool are shared out as run()'s.
struct Runner {
    const char* name;
    void (*call)(ThreadPool& pool, int chunks, ThreadPool::ChunkFunction fn, void* context);
};
constexpr Runner kRunners[] = {
    {"run",
     [](ThreadPool& pool, int chunks, ThreadPool::ChunkFunction fn, void* context) { pool.run(chunks, fn, context); }},
    {"brief run", [](ThreadPool& pool, int chunks, ThreadPool::ChunkFunction fn,
                     void* context) { pool.run(chunks, fn, context, true); }},
    {"fixed", [](ThreadPool& pool, int chunks, ThreadPool::ChunkFunction fn,
                 void* context) { pool.runFixed(chunks, fn, context); }},
    {"sharing fixed", [](ThreadPool& pool, int chunks, ThreadPool::ChunkFunction fn,
                         void* context) { pool.runFixed(chunks, fn, context, true); }},
    {"long fixed", [](ThreadPool& pool, int chunks, ThreadPool::ChunkFunction fn,
                      void* context) { pool.runFixed(chunks, fn, context, false, false); }},
};

// A pool reuses one job object. A worker still looking at the previous job while the next is
// published can take a chunk of the next one before its claims are reopened: the chunk runs twice,
// and the job counts more chunks done than have run, so that its call may return before the last
// one has run, with a context that is gone by then. Jobs back to back on new pools, some wider than
// any before (their claims beyond the earlier jobs' have never been taken), with varying functions
// and contexts: every chunk runs once, with its own job's function and context, before the call
// returns.
TEST(ThreadPoolReuse, JobsBackToBackRunEachChunkOnceWithTheirOwnFunctionAndContext) {
    constexpr int kWidths[] = {2, 4, 3, 8, 16, 5, 32, 64, 12, 128, 256, 100};
    constexpr int kPools = 40;
    std::atomic<int> strays{0};
    int wrong = 0;
    std::string first;
    const auto check = [&](const Ledger& ledger, std::size_t job, int pool, int threads, const char* when) {
        const int chunks = kWidths[job];
        if (ledger.exact(chunks)) return;
        if (wrong++ == 0)
            first = "job " + std::to_string(job) + " of " + std::to_string(chunks) + " chunks, pool " +
                    std::to_string(pool) + " of " + std::to_string(threads) + " threads, " + when;
    };
    for (const int threads : {2, 4})
        for (int p = 0; p < kPools; ++p) {
            std::vector<std::unique_ptr<Ledger>> ledgers;
            {
                ThreadPool pool(threads);
                for (std::size_t j = 0; j < std::size(kWidths); ++j) {
                    const int function = static_cast<int>((p + j) % std::size(kLedgerChunks));
                    Ledger& ledger =
                        *ledgers.emplace_back(std::make_unique<Ledger>(static_cast<int>(j), function, &strays));
                    kRunners[(p + j) % std::size(kRunners)].call(pool, kWidths[j], kLedgerChunks[function], &ledger);
                    check(ledger, j, p, threads, "when the call returned");
                    ledger.retire();
                }
            }
            // The workers have left: a chunk run late has run by now.
            for (std::size_t j = 0; j < ledgers.size(); ++j) check(*ledgers[j], j, p, threads, "in the end");
        }
    EXPECT_EQ(wrong, 0) << "a chunk ran twice, or had not run when its call returned; first: " << first;
    EXPECT_EQ(strays.load(), 0) << "a chunk ran after its call returned or with another job's function";
}

// The same fault made certain: a worker is held right after it read the job, before it looks at the
// chunks, until its caller publishes the next job. A caller must wait for such a worker before it
// returns; then the hold gives up after a while, the worker finds the job over, and the caller goes
// on. A caller that does not publishes its next job under the held worker, which then takes chunks
// of that job while they are being reopened.
struct HeldWorker {
    enum State { kOff, kArmed, kHeld, kReleased, kGaveUp };
    static inline std::atomic<ThreadPool*> pool{nullptr};
    static inline std::atomic<int> state{kOff};
    static inline std::atomic<Ledger*> next{nullptr};

    static void hook(ThreadPool& at, ThreadPool::Seam seam) {
        if (&at != pool.load()) return;
        if (seam == ThreadPool::Seam::workerPickedUp) {
            int armed = kArmed;
            if (!state.compare_exchange_strong(armed, kHeld)) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (state.load() == kHeld && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            int held = kHeld;
            state.compare_exchange_strong(held, kGaveUp);
            return;
        }
        if (seam != ThreadPool::Seam::publishing) return;
        int held = kHeld;
        if (!state.compare_exchange_strong(held, kReleased)) return;
        // Give the released worker time to look at the job being published.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (next.load()->finished.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

    // The first job's chunk 0 goes on only once a worker is held on the job.
    static void firstChunk(void* context, int c) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (c == 0 && state.load() == kArmed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ledgerChunk<0>(context, c);
    }
};

TEST(ThreadPoolReuse, ACallerWaitsForAWorkerStillOnItsJobBeforeTheNextJobReusesIt) {
    struct Case {
        int threads;
        Runner first;
        int firstChunks;
        Runner next;
        int nextChunks;
    };
    const Case cases[] = {
        {2, kRunners[0], 2, kRunners[0], 8},
        {4, kRunners[1], 2, kRunners[2], 4},
        {4, kRunners[2], 2, kRunners[3], 3},
        {4, kRunners[3], 3, kRunners[1], 64},
    };
    struct Unhook {
        Unhook() { ThreadPool::setSeamHook(HeldWorker::hook); }
        ~Unhook() {
            ThreadPool::setSeamHook(nullptr);
            HeldWorker::pool.store(nullptr);
        }
    } unhook;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first.name) + " of " + std::to_string(c.firstChunks) + " then " + c.next.name +
                     " of " + std::to_string(c.nextChunks) + " on " + std::to_string(c.threads) + " threads");
        std::atomic<int> strays{0};
        // The next job is wider than the first, so that some of its claims have never been taken.
        Ledger first(0, 0, &strays), next(1, 1, &strays);
        {
            ThreadPool pool(c.threads);
            HeldWorker::pool.store(&pool);
            HeldWorker::next.store(&next);
            HeldWorker::state.store(HeldWorker::kArmed);
            c.first.call(pool, c.firstChunks, HeldWorker::firstChunk, &first);
            EXPECT_TRUE(first.exact(c.firstChunks));
            first.retire();
            c.next.call(pool, c.nextChunks, kLedgerChunks[1], &next);
            EXPECT_TRUE(next.exact(c.nextChunks)) << "a chunk had run twice, or not yet, when the call returned";
            next.retire();
            EXPECT_EQ(HeldWorker::state.load(), HeldWorker::kGaveUp)
                << "the caller published its next job while a worker was still on the previous one";
            HeldWorker::pool.store(nullptr);
        }
        for (int k = 0; k < c.nextChunks; ++k) EXPECT_EQ(next.ran[k].load(), 1) << "chunk " << k;
        EXPECT_TRUE(first.exact(c.firstChunks));
        EXPECT_EQ(strays.load(), 0) << "a chunk ran after its call returned";
    }
}

// A worker that wakes reads the epoch that woke it and the stop flag. Should the destructor's two
// writes (the flag, then the final epoch) fall between those reads, the worker must still see the
// flag: one that took the final epoch for one it has seen without seeing the flag would sleep until
// the epoch moves again, which it never does, and the destructor would wait for it for ever (a model
// load's preparation pool, destroyed after its one job). The worker is held between its two reads
// until the destructor has made both writes, or until it has made the first: then the worker goes on
// and the destructor makes its second write only once the worker has left, or gone to sleep having
// read the flag still unset.
struct WokenWorker {
    enum State { kOff, kArmed, kHeld, kReleased };
    static inline std::atomic<ThreadPool*> pool{nullptr};
    static inline std::atomic<int> state{kOff};
    static inline std::atomic<bool> halfway{false};  // released between the destructor's writes
    static inline std::atomic<bool> left{false};     // the held worker's thread has ended

    // Lives on the held worker's thread: its end is the worker leaving, which nothing else shows.
    struct LeaveMark {
        bool held = false;
        ~LeaveMark() {
            if (held) left.store(true);
        }
    };

    static void hook(ThreadPool& at, ThreadPool::Seam seam) {
        if (&at != pool.load()) return;
        if (seam == ThreadPool::Seam::workerWoke) {
            int armed = kArmed;
            if (!state.compare_exchange_strong(armed, kHeld)) return;
            thread_local LeaveMark mark;
            mark.held = true;
            // Released by the destructor, or by the test on its way out; the bound only keeps a
            // broken test from holding the thread for ever.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (state.load() == kHeld && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else if (seam == ThreadPool::Seam::stopHalfTold) {
            if (!halfway.load()) return;
            int held = kHeld;
            if (!state.compare_exchange_strong(held, kReleased)) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!left.load() && at.parkedWorkers() < at.size() - 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else if (seam == ThreadPool::Seam::stopping) {
            int held = kHeld;
            state.compare_exchange_strong(held, kReleased);
        }
    }
};

TEST(ThreadPoolLifetime, AWorkerWakingWhileThePoolIsDestroyedSeesTheStopAndLeaves) {
    struct Case {
        const char* name;
        int threads;
        bool asleep;   // the workers have gone to sleep before the job comes
        bool halfway;  // the held worker is let go between the destructor's two writes, not after them
    };
    const Case cases[] = {
        {"a worker woken from sleep by the last job", 2, true, false},
        {"workers meeting a job published right after the pool was made", 4, false, false},
        {"a worker woken from sleep by the last job, let go between the destructor's writes", 2, true, true},
        {"workers meeting a job published right after the pool was made, let go between the destructor's writes", 4,
         false, true},
    };
    struct Unhook {
        Unhook() { ThreadPool::setSeamHook(WokenWorker::hook); }
        ~Unhook() {
            ThreadPool::setSeamHook(nullptr);
            WokenWorker::state.store(WokenWorker::kOff);
            WokenWorker::pool.store(nullptr);
        }
    } unhook;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the heap and destroyed on a thread of its own: a destructor that never returns fails the
        // test, and the pool and that thread are left behind rather than the program hanging.
        auto* pool = new ThreadPool(c.threads);
        WokenWorker::state.store(WokenWorker::kOff);
        WokenWorker::halfway.store(c.halfway);
        WokenWorker::left.store(false);
        WokenWorker::pool.store(pool);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        if (c.asleep) {
            while (pool->parkedWorkers() < c.threads - 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (pool->parkedWorkers() != c.threads - 1) {
                delete pool;
                ADD_FAILURE() << "the workers never went to sleep";
                continue;
            }
        }
        WokenWorker::state.store(WokenWorker::kArmed);
        std::atomic<int> ran{0};
        pool->run(
            c.threads, [](void* context, int) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }, &ran);
        EXPECT_EQ(ran.load(), c.threads);
        // The caller does not wait for a worker that has not looked at the job: the held one is still
        // held once the job has returned.
        while (WokenWorker::state.load() == WokenWorker::kArmed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (WokenWorker::state.load() != WokenWorker::kHeld) {
            WokenWorker::state.store(WokenWorker::kReleased);
            delete pool;
            ADD_FAILURE() << "no worker woke for the job";
            continue;
        }
        auto destroyed = std::make_shared<std::promise<void>>();
        std::future<void> done = destroyed->get_future();
        std::thread([pool, destroyed] {
            delete pool;
            destroyed->set_value();
        }).detach();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            WokenWorker::pool.store(nullptr);
            WokenWorker::state.store(WokenWorker::kReleased);
            ADD_FAILURE() << "the pool's destructor hung for 20 s: a worker that woke while the pool was destroyed "
                             "went back to sleep on the final epoch instead of leaving (the pool and the thread "
                             "destroying it are left behind)";
            continue;
        }
        EXPECT_EQ(WokenWorker::state.load(), WokenWorker::kReleased)
            << "the worker was not held until the destructor had begun to tell the workers to stop";
        if (c.halfway) {
            EXPECT_TRUE(WokenWorker::left.load()) << "the held worker's thread did not end";
        }
        WokenWorker::pool.store(nullptr);
    }
}

}  // namespace
}  // namespace coreml::compute
