#pragma once
// How callers that run predictions side by side share the executor's threads.
//
// A prediction splits its large operations over the executor's threads. When several threads each
// run predictions at once (the chunk workers of a file transcription), the first to start an
// operation would get every thread and the others would compute alone, more threads than cores in
// all. Instead each caller takes its share for a scope: caller k of n computes on its own group of
// the threads, the groups disjoint and together as many as the executor's. A caller whose scope ends
// (a worker out of windows) leaves its threads to the callers still computing: the shares are those
// of the callers left, taken up at their next operation. Results do not depend on the share: every
// operation is cut exactly as on the whole pool, only run by fewer threads.

#include "Platform/CoreML/Compute/ThreadPool.hpp"

namespace coreml {

class ExecutorThreadShare {
public:
    // Share `k` of `callers` (k in [0, callers)) for predictions made on the calling thread until the
    // share ends. One caller gets every thread, and so does the last one left.
    ExecutorThreadShare(int callers, int k);
    ~ExecutorThreadShare() = default;
    ExecutorThreadShare(const ExecutorThreadShare&) = delete;
    ExecutorThreadShare& operator=(const ExecutorThreadShare&) = delete;

    // The threads share `k` of `callers` computes on, the caller's own included (at least one).
    static int threads(int callers, int k) noexcept;

private:
    compute::ThreadPool::SplitBinding binding_;
};

}  // namespace coreml
