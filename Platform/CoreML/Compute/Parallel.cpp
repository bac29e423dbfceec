#include "Platform/CoreML/Compute/Parallel.hpp"

#include <omp.h>

#include <algorithm>

namespace coreml::compute {

int maxThreads() noexcept {
    static const int threads = std::max(1, omp_get_max_threads());
    return threads;
}

bool inParallel() noexcept { return omp_in_parallel() != 0; }

void parallelForWorkers(std::int64_t n, std::int64_t grain, std::int64_t cost, WorkerRangeFunction body) {
    if (n <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t chunks = (n + grain - 1) / grain;
    int threads = static_cast<int>(std::min<std::int64_t>(maxThreads(), chunks));
    if (cost < kParallelThreshold || threads <= 1 || inParallel()) {
        body(0, n, 0);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        // Whole grains per thread, the remainder spread over the first threads. The team may be
        // smaller than asked for (thread limits), so split by the team actually running.
        const std::int64_t team = omp_get_num_threads();
        const std::int64_t per = chunks / team, extra = chunks % team;
        const int t = omp_get_thread_num();
        const std::int64_t firstChunk = t * per + std::min<std::int64_t>(t, extra);
        const std::int64_t count = per + (t < extra ? 1 : 0);
        const std::int64_t begin = firstChunk * grain;
        const std::int64_t end = std::min(n, (firstChunk + count) * grain);
        if (begin < end) body(begin, end, t);
    }
}

void parallelFor(std::int64_t n, std::int64_t grain, std::int64_t cost, RangeFunction body) {
    parallelForWorkers(n, grain, cost, [&](std::int64_t begin, std::int64_t end, int) { body(begin, end); });
}

void parallelRegion(int threads, void (*body)(void*, int, int), void* context) {
    threads = std::clamp(threads, 1, maxThreads());
    if (threads == 1 || inParallel()) {
        for (int t = 0; t < threads; ++t) body(context, t, threads);
        return;
    }
#pragma omp parallel num_threads(threads)
    body(context, omp_get_thread_num(), omp_get_num_threads());
}

}  // namespace coreml::compute
