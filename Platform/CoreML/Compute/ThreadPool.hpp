#pragma once
// The executor's worker threads.
//
// A job is split into chunks; the calling thread works on it too. Chunk c is meant for worker c (the
// caller is worker 0), so that with the same split every call a core meets the same data (its rows of
// a weight matrix stay in its cache); a worker that is late, because the machine is busy with other
// work, has its chunk taken by whoever is free. The caller waits only for chunks already being worked
// on, never for a worker that has not woken up: a busy machine costs parallelism, not stalls.
//
// Idle workers spin briefly (a decoder loop issues its next small job within microseconds) and then
// sleep. One job runs at a time: a call made while another thread's job is running, or from inside a
// chunk, runs all its chunks on the calling thread.
//
// Spinning only pays while this process has the cores to itself. A thread that finds it lost its core
// in the middle of a spin (the clock jumped between two looks at it) stops spinning: the machine has
// more runnable threads than cores, and every spin takes a core from one of them, perhaps the very
// worker being waited for. The same holds for the caller waiting for chunks that others have claimed:
// it spins about as long as its own share of the job took (a worker still computing finishes within
// that; longer when the job had to wake sleeping workers), then sleeps until the last chunk is done,
// giving its core to a worker that was descheduled in the middle of its chunk.
//
// Waking sleeping workers is a system call of microseconds. For a small job (a decoder step's) that
// would hold up the caller's own chunk, so the first awake worker to see the job wakes the sleepers
// instead; the caller does it only when every worker sleeps, or once its chunk is done should no
// worker have got to it (one that lost its core while spinning).
//
// Jobs with a fixed split (runFixed: few-row products, whose weight slices live in the cores' caches)
// give chunk c to thread c, the caller included, whatever the number of chunks; the caller takes over
// a chunk only once its thread has left it untouched for a moment after the caller's own (without a
// core; a little longer when the job had to wake sleeping workers), unless the chunks share their work
// out among themselves (then at once: nothing is left in them). Workers spin only briefly after such a
// job, so that a decode loop's calls keep them awake but its pauses do not hold every core.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace coreml::compute {

class ThreadPool {
public:
    using ChunkFunction = void (*)(void* context, int chunk);

    // The process's pool: SONARIC_COREML_THREADS, else OMP_NUM_THREADS, else the processors this
    // process may run on (read once).
    static ThreadPool& instance();

    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The calling thread's pool: the one bound to it (Binding), else the process's.
    static ThreadPool& current();

    // Share k of the process pool's threads split among `callers` (k < callers): made on first use
    // and kept, so that a split asked for again reuses its threads. The shares of one split number
    // the process pool's threads (at least one each).
    static ThreadPool& share(int callers, int k);
    // Threads of that share, the caller included.
    static int shareSize(int callers, int k) noexcept;

    struct Split;
    // What the calling thread computes on (current()).
    struct Bound {
        ThreadPool* pool = nullptr;  // a pool of its own, else the process's
        Split* split = nullptr;      // else a share of those callers of a split still active
        int k = 0;
        std::uint64_t seen = 0;  // the split's callers when `resolved` was chosen
        ThreadPool* resolved = nullptr;
    };

    // Makes `pool` the calling thread's pool for the binding's scope (none: the process's).
    class Binding {
    public:
        explicit Binding(ThreadPool* pool) noexcept;
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        Bound previous_;
    };

    // Caller k of `callers` side by side, for the binding's scope: the calling thread computes on
    // share(n, r), n the callers of the split still in such a scope and r its place among them, read
    // again at each job. While all take part that is share(callers, k); as callers finish, the ones
    // left take over their threads (the last alone computes on the whole process pool), so that the
    // tail of a batch of windows does not leave cores idle. A job cuts its work by the process pool
    // whatever share runs it, so results do not depend on when callers come and go.
    class SplitBinding {
    public:
        SplitBinding(int callers, int k);
        ~SplitBinding();
        SplitBinding(const SplitBinding&) = delete;
        SplitBinding& operator=(const SplitBinding&) = delete;

    private:
        Bound previous_;
    };

    // Threads working on a job, the caller included.
    int size() const noexcept { return static_cast<int>(workers_.size()) + 1; }

    // Runs fn(context, c) for every c in [0, chunks) and returns when all are done. An exception thrown
    // by a chunk is rethrown here once all chunks have finished (the first one, if several threw).
    // `chunks` must not exceed kMaxChunks. A `brief` job (little work: a decoder step's operation)
    // leaves the workers spinning only as briefly as after a fixed-split one.
    void run(int chunks, ChunkFunction fn, void* context, bool brief = false);

    // The same with chunk c on thread c (the caller is thread 0). More chunks than threads (a share
    // running a split made for the process pool) are shared out as by run(). `sharing`: the chunks
    // share their work out among themselves (a thread done with its own goes on with what others have
    // not started), so that a chunk still unclaimed when the caller's own chunk returns holds nothing
    // more: the caller claims it at once rather than giving its thread a moment. A job that is not
    // `brief` (a many-row product's, of milliseconds, its chunks sharing pieces of a tenth of that or
    // more) waits as run()'s general jobs do: the caller wakes sleeping workers itself, waits for the
    // last pieces about as long as two of its own took before it sleeps, and the workers spin after it
    // for the next operation.
    void runFixed(int chunks, ChunkFunction fn, void* context, bool sharing = false, bool brief = true);

    // Whether the calling thread is working on a chunk.
    static bool inChunk() noexcept;

    // Workers asleep until the next job (or about to be): once the process stops publishing jobs,
    // every worker gets there within a bounded spin and holds no core.
    int parkedWorkers() const noexcept;
    // Tells the pool that the calling thread finished one piece of work inside a chunk: chunks that
    // share their work out in pieces (a product's tasks) say so, so that the caller of a job knows
    // how long a piece takes. Once the caller is out of work, each chunk still running has at most
    // about a piece left, unless its thread lost its core: the caller spins about that long, then
    // sleeps and leaves its core to that thread.
    static void pieceDone() noexcept;

    static constexpr int kMaxChunks = 256;

    // For tests: points where a test may hold a thread to force an interleaving that timing alone
    // makes rare.
    enum class Seam {
        workerPickedUp,  // a worker has read the current job and not yet looked at its chunks
        publishing,      // a caller has written its next job but not yet reopened its chunks
        workerWoke,      // a worker has read the epoch that woke it and not yet the stop flag
        stopHalfTold,    // the destructor has made the first of its two writes that tell the workers to stop
        stopping,        // the destructor has told the workers to stop and not yet waited for them
        callerSleeping,  // a caller out of work has stopped spinning for chunks others hold, and sleeps
    };
    using SeamHook = void (*)(ThreadPool& pool, Seam seam);
    // Called at every pool's seams while set; none by default.
    static void setSeamHook(SeamHook hook) noexcept;

private:
    struct Job {
        ChunkFunction fn = nullptr;
        void* context = nullptr;
        int chunks = 0;
        std::atomic<int> done{0};
        std::atomic<bool> waiting{false};  // the caller sleeps on `done`: the last chunk wakes it
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // written by the chunk that set `failed` first
        // One cache line per chunk: the threads taking their chunks at the start of a job do not
        // queue for one line.
        struct alignas(64) Claim {
            std::atomic<std::uint8_t> taken{0};
        };
        Claim claimed[kMaxChunks];
        bool fixed = false;  // runFixed: chunk c is thread c's (set before publishing)
    };

    void workerLoop(int index, std::uint32_t seen);
    int work(Job& job, int preferred, bool scan);
    void awaitChunks(Job& job, std::int64_t spinNanoseconds);
    void publish(int chunks, ChunkFunction fn, void* context, bool fixed, bool brief);
    void wakeIfPending() noexcept;
    void finish(Job& job);

    std::vector<std::thread> workers_;
    std::mutex submit_;  // one job at a time
    Job job_;
    std::atomic<Job*> current_{nullptr};
    std::atomic<std::uint32_t> epoch_{0};
    // Per worker, on its own cache line: whether it may be looking at the job.
    struct alignas(64) Presence {
        std::atomic<int> inFlight{0};
    };
    std::unique_ptr<Presence[]> presence_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> spinMicroseconds_{0};  // how long idle workers spin after the last job
    std::atomic<int> sleeping_{0};                   // workers asleep (or about to be) until the next job
    std::atomic<bool> wakePending_{false};           // the sleepers are still to be woken for the job
};

}  // namespace coreml::compute
