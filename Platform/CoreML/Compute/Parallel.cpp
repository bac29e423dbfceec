#include "Platform/CoreML/Compute/Parallel.hpp"

#include <algorithm>

#include "Platform/CoreML/Compute/ThreadPool.hpp"

namespace coreml::compute {

int maxThreads() noexcept {
    return ThreadPool::instance().size();
}

bool inParallel() noexcept {
    return ThreadPool::inChunk();
}

namespace {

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
    ThreadPool::instance().run(threads, runRange, &job);
}

void parallelFor(std::int64_t n, std::int64_t grain, std::int64_t cost, RangeFunction body) {
    parallelForWorkers(n, grain, cost, [&](std::int64_t begin, std::int64_t end, int) { body(begin, end); });
}

namespace {

void runItem(void* context, int chunk) {
    (*static_cast<const WorkerRangeFunction*>(context))(chunk, chunk + 1, chunk);
}

}  // namespace

void parallelItems(std::int64_t count, std::int64_t cost, WorkerRangeFunction body) {
    if (count <= 0) return;
    if (cost < kParallelThreshold || maxThreads() <= 1 || inParallel() || count > ThreadPool::kMaxChunks) {
        for (std::int64_t i = 0; i < count; ++i) body(i, i + 1, 0);
        return;
    }
    ThreadPool::instance().run(static_cast<int>(count), runItem, &body);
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
    ThreadPool::instance().run(threads, runRegion, &job);
}

}  // namespace coreml::compute
