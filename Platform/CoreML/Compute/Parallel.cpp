#include "Platform/CoreML/Compute/Parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/CoreML/Compute/InlineArray.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"

namespace coreml::compute {

bool nextPassBackwards(const void* weights) noexcept {
    struct Remembered {
        std::array<const void*, kPassDirectionsRemembered> weights{};
        std::array<unsigned, kPassDirectionsRemembered> passes{};
        std::size_t replaced = 0;  // the oldest entry, given to weights met afresh
    };
    thread_local Remembered remembered;
    std::size_t at = 0;
    while (at < kPassDirectionsRemembered && remembered.weights[at] != weights) ++at;
    if (at == kPassDirectionsRemembered) {
        at = remembered.replaced;
        remembered.replaced = (remembered.replaced + 1) % kPassDirectionsRemembered;
        remembered.weights[at] = weights;
        remembered.passes[at] = 0;
    }
    return (remembered.passes[at]++ & 1U) != 0;
}

int maxThreads() noexcept {
    return ThreadPool::instance().size();
}

bool inParallel() noexcept {
    return ThreadPool::inChunk();
}

namespace {

// Jobs of less work than this (scalar operations, a few hundred microseconds on one core) are a small
// model's, such as a decoder step's: the workers spin only briefly after them (ThreadPool::run).
constexpr std::int64_t kBriefJobCost = std::int64_t{1} << 22;

struct RangeJob {
    std::int64_t n, grain, chunks, perChunk, extra;
    const WorkerRangeFunction* body;
};

void runRange(void* context, int chunk) {
    const auto& job = *static_cast<const RangeJob*>(context);
    // Whole grains per chunk, the remainder spread over the first chunks.
    const std::int64_t c = chunk;
    const std::int64_t first = c * job.perChunk + std::min(c, job.extra);
    const std::int64_t count = job.perChunk + (c < job.extra ? 1 : 0);
    const std::int64_t begin = first * job.grain;
    const std::int64_t end = std::min(job.n, (first + count) * job.grain);
    if (begin < end) (*job.body)(begin, end, chunk);
}

}  // namespace

void parallelForWorkers(std::int64_t n, std::int64_t grain, std::int64_t cost, WorkerRangeFunction body) {
    if (n <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t grains = (n + grain - 1) / grain;
    const int threads = static_cast<int>(std::min<std::int64_t>(maxThreads(), grains));
    if (cost < kParallelThreshold || threads <= 1 || inParallel()) {
        body(0, n, 0);
        return;
    }
    RangeJob job{n, grain, threads, grains / threads, grains % threads, &body};
    ThreadPool::current().run(threads, runRange, &job, cost < kBriefJobCost);
}

void parallelFor(std::int64_t n, std::int64_t grain, std::int64_t cost, RangeFunction body) {
    parallelForWorkers(n, grain, cost, [&](std::int64_t begin, std::int64_t end, int) { body(begin, end); });
}

namespace {

// One thread's run of tasks: [next, end) packed in one word, so that its owner (taking from the front)
// and thieves (taking from the back) agree on every task with a single compare-and-swap.
struct alignas(64) TaskRun {
    std::atomic<std::uint64_t> bounds{0};

    static std::uint64_t pack(std::uint32_t next, std::uint32_t end) { return (std::uint64_t{end} << 32) | next; }
    static std::uint32_t next(std::uint64_t b) { return static_cast<std::uint32_t>(b); }
    static std::uint32_t end(std::uint64_t b) { return static_cast<std::uint32_t>(b >> 32); }

    // The next task from the front, or -1.
    std::int64_t takeFront() {
        std::uint64_t b = bounds.load(std::memory_order_relaxed);
        while (next(b) < end(b))
            if (bounds.compare_exchange_weak(b, pack(next(b) + 1, end(b)), std::memory_order_acq_rel)) return next(b);
        return -1;
    }
    // The last task, or -1.
    std::int64_t takeBack() {
        std::uint64_t b = bounds.load(std::memory_order_relaxed);
        while (next(b) < end(b))
            if (bounds.compare_exchange_weak(b, pack(next(b), end(b) - 1), std::memory_order_acq_rel))
                return end(b) - 1;
        return -1;
    }
    std::int64_t take(bool front) { return front ? takeFront() : takeBack(); }
    std::uint32_t left() const {
        const std::uint64_t b = bounds.load(std::memory_order_relaxed);
        return next(b) < end(b) ? end(b) - next(b) : 0;
    }
};

struct TaskJob {
    std::unique_ptr<TaskRun[]> runs;
    int threads;
    const WorkerRangeFunction* body;
};

// Run `chunk`'s own tasks (from the front, or the back when `backwards`), then the others' from their
// far ends, the run with the most left first.
void runTaskRuns(TaskRun* runs, int count, const WorkerRangeFunction& body, int chunk, bool backwards) {
    auto run = [&](std::int64_t t) {
        body(t, t + 1, chunk);
        ThreadPool::pieceDone();
    };
    for (std::int64_t t; (t = runs[chunk].take(!backwards)) >= 0;) run(t);
    for (;;) {
        int victim = -1;
        std::uint32_t most = 0;
        for (int r = 0; r < count; ++r)
            if (const std::uint32_t left = runs[r].left(); left > most) {
                most = left;
                victim = r;
            }
        if (victim < 0) return;
        if (const std::int64_t t = runs[victim].take(backwards); t >= 0) run(t);
    }
}

void runTasks(void* context, int chunk) {
    auto& job = *static_cast<TaskJob*>(context);
    runTaskRuns(job.runs.get(), job.threads, *job.body, chunk, false);
}

}  // namespace

void parallelTasks(std::int64_t count, std::int64_t cost, WorkerRangeFunction body) {
    if (count <= 0) return;
    const int threads = static_cast<int>(std::min<std::int64_t>(maxThreads(), count));
    if (cost < kParallelThreshold || threads <= 1 || inParallel() || count > INT32_MAX) {
        for (std::int64_t t = 0; t < count; ++t) body(t, t + 1, 0);
        return;
    }
    TaskJob job{std::make_unique<TaskRun[]>(static_cast<std::size_t>(threads)), threads, &body};
    for (int r = 0; r < threads; ++r)
        job.runs[r].bounds.store(TaskRun::pack(static_cast<std::uint32_t>(count * r / threads),
                                               static_cast<std::uint32_t>(count * (r + 1) / threads)),
                                 std::memory_order_relaxed);
    ThreadPool::current().run(threads, runTasks, &job, cost < kBriefJobCost);
}

namespace {

struct FixedJob {
    const WorkerRangeFunction* body;
};

void runFixedSlice(void* context, int chunk) {
    (*static_cast<FixedJob*>(context)->body)(chunk, chunk + 1, chunk);
}

}  // namespace

void parallelFixed(int slices, std::int64_t cost, WorkerRangeFunction body) {
    if (slices <= 0) return;
    if (cost < kParallelThreshold || slices == 1 || inParallel() || slices > maxThreads()) {
        for (int s = 0; s < slices; ++s) body(s, s + 1, 0);
        return;
    }
    FixedJob job{&body};
    ThreadPool::current().runFixed(slices, runFixedSlice, &job);
}

namespace {

struct FixedTaskJob {
    TaskRun* runs;
    int slices;
    bool backwards;
    const WorkerRangeFunction* body;
};

void runFixedTasks(void* context, int chunk) {
    auto& job = *static_cast<FixedTaskJob*>(context);
    runTaskRuns(job.runs, job.slices, *job.body, chunk, job.backwards);
}

// Whether tasks cut into `slices` by `firstTask` run on the calling thread alone.
bool fixedTasksRunHere(int slices, const std::int64_t* firstTask, std::int64_t cost) {
    return cost < kParallelThreshold || slices == 1 || inParallel() || slices > maxThreads() || firstTask[0] < 0 ||
           firstTask[slices] > INT32_MAX;
}

// The task runs of a fixed-split job. A decoder makes such a job for every step: those of the usual
// pool sizes live on the stack.
using FixedRuns = InlineArray<TaskRun, 32>;

// Runs [0, slices) from `at` on: slice s's tasks.
void fillRuns(FixedRuns& runs, std::size_t at, int slices, const std::int64_t* firstTask) {
    for (int s = 0; s < slices; ++s)
        runs[at + static_cast<std::size_t>(s)].bounds.store(
            TaskRun::pack(static_cast<std::uint32_t>(firstTask[s]), static_cast<std::uint32_t>(firstTask[s + 1])),
            std::memory_order_relaxed);
}

}  // namespace

void parallelFixedTasks(int slices, const std::int64_t* firstTask, bool backwards, std::int64_t cost,
                        WorkerRangeFunction body) {
    if (slices <= 0) return;
    if (fixedTasksRunHere(slices, firstTask, cost)) {
        for (std::int64_t t = firstTask[0]; t < firstTask[slices]; ++t) body(t, t + 1, 0);
        return;
    }
    FixedRuns runs(static_cast<std::size_t>(slices));
    fillRuns(runs, 0, slices, firstTask);
    FixedTaskJob job{runs.data(), slices, backwards, &body};
    ThreadPool::current().runFixed(slices, runFixedTasks, &job, true);
}

namespace {

// A thread at the end of a phase waits this long for the tasks others are still running before it
// sleeps: a task of a decoder's step takes a few microseconds, so a wait longer than this is a thread
// that lost its core in the middle of one, and the waiting threads had better give theirs up.
constexpr std::int64_t kPhaseSpinNanoseconds = 50'000;
// A gap this long between two looks at the clock means the waiting thread was descheduled itself.
constexpr std::int64_t kDescheduledNanoseconds = 50'000;

std::int64_t nanosecondsNow() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How many tasks of a phase have finished, on a cache line of its own.
struct alignas(64) PhaseEnd {
    std::atomic<std::int32_t> finished{0};
    std::atomic<bool> sleeping{false};  // a thread sleeps on `finished`: the last task wakes it

    void taskDone(std::int32_t tasks) noexcept {
        // seq_cst here and in await: either the waiter sees the last task done or that task sees it asleep.
        if (finished.fetch_add(1, std::memory_order_seq_cst) + 1 == tasks && sleeping.load(std::memory_order_seq_cst))
            finished.notify_all();
    }
    void await(std::int32_t tasks) noexcept {
        std::int64_t last = nanosecondsNow();
        const std::int64_t until = last + kPhaseSpinNanoseconds;
        for (int spins = 1;; ++spins) {
            if (finished.load(std::memory_order_acquire) == tasks) return;
            if (spins % 16 == 0) {
                const std::int64_t now = nanosecondsNow();
                if (now > until || now - last > kDescheduledNanoseconds) break;
                last = now;
            }
#if defined(__x86_64__)
            _mm_pause();
#endif
        }
        sleeping.store(true, std::memory_order_seq_cst);
        for (std::int32_t done; (done = finished.load(std::memory_order_seq_cst)) < tasks;)
            finished.wait(done, std::memory_order_acquire);
    }
};

struct PhasedTaskJob {
    TaskRun* runs;  // phase p's at runs + p·slices
    int slices, phases;
    bool backwards;
    PhaseEnd ends[kMaxTaskPhases];
    std::int32_t tasks[kMaxTaskPhases];  // per phase
    std::int64_t base[kMaxTaskPhases];   // the tasks of the phases before
    const WorkerRangeFunction* body;
};

void runPhasedTasks(void* context, int chunk) {
    auto& job = *static_cast<PhasedTaskJob*>(context);
    for (int p = 0; p < job.phases; ++p) {
        // Phase p - 1's tasks are all taken by now (this thread took what it found left), but some may
        // still be running on other threads.
        if (p > 0) job.ends[p - 1].await(job.tasks[p - 1]);
        PhaseEnd& end = job.ends[p];
        const std::int32_t tasks = job.tasks[p];
        const std::int64_t base = job.base[p];
        const WorkerRangeFunction& body = *job.body;
        auto counted = [&](std::int64_t t, std::int64_t, int worker) {
            // Counted even should it throw: the threads waiting for the phase must not wait forever.
            struct Count {
                PhaseEnd& end;
                std::int32_t tasks;
                ~Count() { end.taskDone(tasks); }
            } count{end, tasks};
            body(base + t, base + t + 1, worker);
        };
        runTaskRuns(job.runs + static_cast<std::ptrdiff_t>(p) * job.slices, job.slices, counted, chunk, job.backwards);
    }
}

}  // namespace

void parallelFixedTaskPhases(int slices, std::span<const std::int64_t* const> firstTasks, bool backwards,
                             std::int64_t cost, WorkerRangeFunction body, bool longJob) {
    if (slices <= 0 || firstTasks.empty()) return;
    if (firstTasks.size() > static_cast<std::size_t>(kMaxTaskPhases)) {
        std::int64_t base = 0;
        for (std::size_t at = 0; at < firstTasks.size(); at += kMaxTaskPhases) {
            const auto part = firstTasks.subspan(at, std::min<std::size_t>(kMaxTaskPhases, firstTasks.size() - at));
            const auto shifted = [&](std::int64_t t, std::int64_t end, int worker) {
                body(base + t, base + end, worker);
            };
            parallelFixedTaskPhases(slices, part, backwards, cost, shifted, longJob);
            for (const std::int64_t* first : part) base += first[slices] - first[0];
        }
        return;
    }
    bool here = false;
    for (const std::int64_t* first : firstTasks) here = here || fixedTasksRunHere(slices, first, cost);
    std::int64_t base = 0;
    if (here) {
        for (const std::int64_t* first : firstTasks) {
            for (std::int64_t t = first[0]; t < first[slices]; ++t) body(base + t, base + t + 1, 0);
            base += first[slices] - first[0];
        }
        return;
    }
    const int phases = static_cast<int>(firstTasks.size());
    FixedRuns runs(static_cast<std::size_t>(phases * slices));
    PhasedTaskJob job{runs.data(), slices, phases, backwards, {}, {}, {}, &body};
    for (int p = 0; p < phases; ++p) {
        const std::int64_t* first = firstTasks[static_cast<std::size_t>(p)];
        fillRuns(runs, static_cast<std::size_t>(p) * static_cast<std::size_t>(slices), slices, first);
        job.tasks[p] = static_cast<std::int32_t>(first[slices] - first[0]);
        job.base[p] = base;
        base += first[slices] - first[0];
    }
    ThreadPool::current().runFixed(slices, runPhasedTasks, &job, true, !longJob || cost < kBriefJobCost);
}

namespace {

struct RegionJob {
    void (*body)(void*, int, int);
    void* context;
    int threads;
};

void runRegion(void* context, int chunk) {
    auto& job = *static_cast<RegionJob*>(context);
    job.body(job.context, chunk, job.threads);
}

}  // namespace

void parallelRegion(int threads, void (*body)(void*, int, int), void* context) {
    threads = std::clamp(threads, 1, maxThreads());
    RegionJob job{body, context, threads};
    ThreadPool::current().run(threads, runRegion, &job);
}

}  // namespace coreml::compute
