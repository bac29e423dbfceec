#pragma once
// Work sharing for the executor's kernels, on the executor's thread pool (ThreadPool.hpp).
//
// Large operations run on all cores; small ones stay on the calling thread, so that the many tiny
// predictions of a decoder loop pay no hand-off. Calls made from inside a parallel range run serially
// on the calling thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace coreml::compute {

// A non-owning reference to a callable `void(std::int64_t begin, std::int64_t end)`.
class RangeFunction {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeFunction>>>
    RangeFunction(F&& f) noexcept  // NOLINT: implicit on purpose, like std::function_ref
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, std::int64_t b, std::int64_t e) { (*static_cast<std::remove_reference_t<F>*>(o))(b, e); }) {
    }
    void operator()(std::int64_t begin, std::int64_t end) const { call_(object_, begin, end); }

private:
    void* object_;
    void (*call_)(void*, std::int64_t, std::int64_t);
};

// The same with the range's number: body(begin, end, range), range < maxThreads(); no two calls with
// the same number run at once, so that each can use its own part of a buffer made beforehand.
class WorkerRangeFunction {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, WorkerRangeFunction>>>
    WorkerRangeFunction(F&& f) noexcept  // NOLINT: implicit on purpose
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, std::int64_t b, std::int64_t e, int w) {
              (*static_cast<std::remove_reference_t<F>*>(o))(b, e, w);
          }) {}
    void operator()(std::int64_t begin, std::int64_t end, int worker) const { call_(object_, begin, end, worker); }

private:
    void* object_;
    void (*call_)(void*, std::int64_t, std::int64_t, int);
};

// Threads a large operation may use (the cores, or OMP_NUM_THREADS).
int maxThreads() noexcept;
// Whether the caller already runs inside a parallel region.
bool inParallel() noexcept;

// Work below this many scalar operations is not worth waking other cores for.
inline constexpr std::int64_t kParallelThreshold = 1 << 15;

// Calls body(begin, end) on disjoint ranges covering [0, n), each a whole number of `grain`s (except
// the last), on up to maxThreads() threads when `cost` (total scalar operations) passes the threshold.
// The split depends only on n and grain, and range i is meant for worker i: with the same n and grain
// a core meets the same part of a weight matrix every call. Exceptions must not escape `body`.
void parallelFor(std::int64_t n, std::int64_t grain, std::int64_t cost, RangeFunction body);
void parallelForWorkers(std::int64_t n, std::int64_t grain, std::int64_t cost, WorkerRangeFunction body);

// Calls body(t, t + 1, worker) for each of `count` tasks: each thread owns a contiguous run of tasks
// and works through it in order (so consecutive tasks that share data share a cache), then takes
// tasks from the far end of the longest run still left. A thread the machine is slow to run costs one
// task's worth of waiting, not its whole share. `worker` is as in parallelForWorkers.
void parallelTasks(std::int64_t count, std::int64_t cost, WorkerRangeFunction body);

// Calls body(s, s + 1, s) for each slice s < slices (slices <= maxThreads()), slice s always on thread s
// (the caller is thread 0), when `cost` passes the threshold; on the calling thread otherwise. For work
// whose data is cut once into per-thread slices that should stay in one core's cache from call to call
// (ThreadPool::runFixed). Exceptions must not escape `body`.
void parallelFixed(int slices, std::int64_t cost, WorkerRangeFunction body);

// Whether the calling thread's next pass over `weights` (any address that names them) runs backwards:
// a thread's passes over the same weights alternate, so that each starts on the panels the last one
// left in its core's caches. Kept per thread: callers predicting side by side on one model each keep
// their own alternation, and no counter shared between their cores is written on every call. A
// thread remembers the last kPassDirectionsRemembered weights it met (a decoder step passes over a
// handful); weights it has forgotten start forwards again.
inline constexpr std::size_t kPassDirectionsRemembered = 32;
bool nextPassBackwards(const void* weights) noexcept;

// parallelFixed for slices cut into tasks: slice s is tasks [firstTask[s], firstTask[s + 1]), and
// body(t, t + 1, worker) is called once for each task t < firstTask[slices]. Thread s works through its
// own slice (from the end when `backwards`), then takes tasks from the far end of the slice with the
// most left: a thread the machine is slow to wake or run costs the others its tasks, not a wait.
// Tasks must not depend on each other's order. Exceptions must not escape `body`.
void parallelFixedTasks(int slices, const std::int64_t* firstTask, bool backwards, std::int64_t cost,
                        WorkerRangeFunction body);

// Work in phases, each cut like parallelFixedTasks's (phase p's slices by firstTasks[p], the same
// number of slices in every phase), in one job: no task of phase p starts before every task of phase
// p - 1 has finished, whichever thread ran it, so that a phase may read what the one before it wrote.
// Thread s works through its slice of each phase in turn and takes over what is left of the others'
// as parallelFixedTasks does; between phases it waits for the tasks still running (spinning briefly,
// then asleep). One job with such barriers costs one hand-off to the workers where a job per phase
// costs one each. Task t of phase p is passed as body(b + t, b + t + 1, worker), b the number of
// tasks of the phases before it. At most kMaxTaskPhases phases share a job (more run as several).
// Exceptions must not escape `body`. A `longJob` (a many-row product's, its tasks a tenth of a
// millisecond or more) of more than a decoder step's `cost` waits for its last tasks and leaves the
// workers spinning as parallelTasks's large jobs do; others as a decoder step's (ThreadPool::runFixed).
inline constexpr int kMaxTaskPhases = 8;
void parallelFixedTaskPhases(int slices, std::span<const std::int64_t* const> firstTasks, bool backwards,
                             std::int64_t cost, WorkerRangeFunction body, bool longJob = false);

// Runs body(context, i, threads) for each i < threads (threads <= maxThreads()), side by side.
void parallelRegion(int threads, void (*body)(void* context, int thread, int threads), void* context);

}  // namespace coreml::compute
