#include "Platform/CoreML/Compute/Parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/CoreML/Compute/ThreadPool.hpp"

namespace coreml::compute {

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
    for (std::int64_t t; (t = runs[chunk].take(!backwards)) >= 0;) body(t, t + 1, chunk);
    for (;;) {
        int victim = -1;
        std::uint32_t most = 0;
        for (int r = 0; r < count; ++r)
            if (const std::uint32_t left = runs[r].left(); left > most) {
                most = left;
                victim = r;
            }
        if (victim < 0) return;
        if (const std::int64_t t = runs[victim].take(backwards); t >= 0) body(t, t + 1, chunk);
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

}  // namespace

void parallelFixedTasks(int slices, const std::int64_t* firstTask, bool backwards, std::int64_t cost,
                        WorkerRangeFunction body) {
    if (slices <= 0) return;
    const std::int64_t tasks = firstTask[slices];
    if (cost < kParallelThreshold || slices == 1 || inParallel() || slices > maxThreads() || tasks > INT32_MAX) {
        for (std::int64_t t = firstTask[0]; t < tasks; ++t) body(t, t + 1, 0);
        return;
    }
    // A decoder makes such a job for every step: the runs of the usual pool sizes live on the stack.
    constexpr int kInline = 32;
    TaskRun inlineRuns[kInline];
    std::unique_ptr<TaskRun[]> heapRuns;
    TaskRun* runs = inlineRuns;
    if (slices > kInline) runs = (heapRuns = std::make_unique<TaskRun[]>(static_cast<std::size_t>(slices))).get();
    for (int s = 0; s < slices; ++s)
        runs[s].bounds.store(
            TaskRun::pack(static_cast<std::uint32_t>(firstTask[s]), static_cast<std::uint32_t>(firstTask[s + 1])),
            std::memory_order_relaxed);
    FixedTaskJob job{runs, slices, backwards, &body};
    ThreadPool::current().runFixed(slices, runFixedTasks, &job, true);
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
