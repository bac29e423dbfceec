#include "Platform/CoreML/Compute/ThreadPool.hpp"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace coreml::compute {

namespace {

thread_local bool workingOnChunk = false;
thread_local std::int64_t piecesDone = 0;
thread_local ThreadPool::Bound bound;
// Set by tests only: one relaxed load per job published and per worker waking, two per pool destroyed.
std::atomic<ThreadPool::SeamHook> seamHook{nullptr};

inline void pause() noexcept {
#if defined(__x86_64__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

int configuredThreads() {
    for (const char* name : {"SONARIC_COREML_THREADS", "OMP_NUM_THREADS"}) {
        if (const char* value = std::getenv(name)) {
            char* end = nullptr;
            const long n = std::strtol(value, &end, 10);
            if (end != value && n >= 1) return static_cast<int>(std::min<long>(n, ThreadPool::kMaxChunks));
        }
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// How long an idle worker keeps checking for the next job before it sleeps: after a general job (the
// next operation of a large model follows within microseconds), and after a brief one (a decoder
// step's, or a fixed-split one unless its caller says it is long). A decode loop's calls follow each
// other within tens of microseconds (the caller's own work in between); a longer spin would only
// burn the cores while the caller does something else.
constexpr std::int64_t kSpinMicroseconds = 200;
constexpr std::int64_t kFixedSpinMicroseconds = 50;
// Spinning through a loop's longer pauses as well (up to 250 µs, where the caller's last pauses were
// all that short) was measured against this: in a loop doing 100 µs of its own work between steps
// it cost a tenth more processor time and made the loop slower, on a machine with more runnable
// threads than cores, where the spinning workers take cores from the caller.
// A fixed-split chunk is taken over by whoever is free once its thread has left it untouched this long
// after the caller finished its own chunk. An awake worker takes its chunk within a microsecond or two
// of the job's start, long before any chunk worth splitting is done; one that has not by then is
// asleep or has lost its core to other work, and waiting for it would cost more than reading its slice
// from a farther cache.
constexpr auto kFixedGrace = std::chrono::microseconds(3);
// The same when the job had to wake sleeping workers (a decode loop's first call after a pause): a
// thread takes tens of microseconds to get going from sleep, less than its slice would cost the
// caller from another core's cache.
constexpr auto kWakingGrace = std::chrono::microseconds(30);
// A spinning thread looks at the clock every few microseconds; a gap this long between two looks
// means it was descheduled: the machine has more runnable threads than cores.
constexpr std::int64_t kDescheduledNanoseconds = 50'000;
// The caller waiting for chunks claimed by others spins at least this long (a chunk an awake worker
// has just claimed ends soon), else about as long as two of the pieces of work it ran itself took
// (a chunk, or a task of a chunk that shares its work out), then sleeps; this much longer when the
// job had to wake sleeping workers, whose chunks start late. A wait for more than that is a thread
// that lost its core in the middle of its piece: spinning through it, as long as the caller's whole
// share of a large product, held a core that thread, or another caller's, was waiting for.
constexpr std::int64_t kMinimumWaitNanoseconds = 50'000;
constexpr std::int64_t kPiecesWaited = 2;
constexpr std::int64_t kWakingWaitNanoseconds = 100'000;

std::int64_t nanosecondsNow() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ThreadPool& ThreadPool::instance() {
    // Never destroyed: workers may still be sleeping when static destructors run.
    static ThreadPool* pool = new ThreadPool(configuredThreads());
    return *pool;
}

// The callers of one split that are in a SplitBinding: bit k while caller k is (splits of up to 64
// callers; wider ones keep their fixed shares).
struct ThreadPool::Split {
    static constexpr int kMaxCallers = 64;
    std::atomic<std::uint64_t> active{0};
    std::mutex mutex;
    int bindings[kMaxCallers] = {};  // the same caller may be bound on several threads at once

    static Split& of(int callers) {
        // Never destroyed, as the pools.
        static std::mutex mutex;
        static auto* splits = new std::map<int, std::unique_ptr<Split>>();
        const std::lock_guard lock(mutex);
        auto& split = (*splits)[callers];
        if (!split) split = std::make_unique<Split>();
        return *split;
    }
    void enter(int k) {
        const std::lock_guard lock(mutex);
        if (bindings[k]++ == 0) active.fetch_or(std::uint64_t{1} << k, std::memory_order_release);
    }
    void leave(int k) {
        const std::lock_guard lock(mutex);
        if (--bindings[k] == 0) active.fetch_and(~(std::uint64_t{1} << k), std::memory_order_release);
    }
};

ThreadPool& ThreadPool::current() {
    if (bound.split != nullptr) {
        const std::uint64_t active = bound.split->active.load(std::memory_order_acquire);
        if (bound.resolved == nullptr || active != bound.seen) {
            const int callers = std::popcount(active);
            const int place = std::popcount(active & ((std::uint64_t{1} << bound.k) - 1));
            bound.resolved = &share(std::max(callers, 1), std::min(place, std::max(callers, 1) - 1));
            bound.seen = active;
        }
        return *bound.resolved;
    }
    return bound.pool != nullptr ? *bound.pool : instance();
}

int ThreadPool::shareSize(int callers, int k) noexcept {
    const int threads = instance().size();
    callers = std::max(callers, 1);
    return std::max(1, threads / callers + (k < threads % callers ? 1 : 0));
}

ThreadPool& ThreadPool::share(int callers, int k) {
    callers = std::max(callers, 1);
    k = std::clamp(k, 0, callers - 1);
    if (callers == 1) return instance();
    // Never destroyed, as the process pool. Splits into more shares than threads are all of one
    // thread, which needs no pool of its own beyond the first such one.
    static std::mutex mutex;
    static auto* shares = new std::map<std::pair<int, int>, std::unique_ptr<ThreadPool>>();
    const int size = shareSize(callers, k);
    const std::pair key = size == 1 ? std::pair{0, 0} : std::pair{callers, k};
    const std::lock_guard lock(mutex);
    auto& pool = (*shares)[key];
    if (!pool) pool = std::make_unique<ThreadPool>(size);
    return *pool;
}

ThreadPool::Binding::Binding(ThreadPool* pool) noexcept : previous_(bound) {
    bound = Bound{pool};
}

ThreadPool::Binding::~Binding() {
    bound = previous_;
}

ThreadPool::SplitBinding::SplitBinding(int callers, int k) : previous_(bound) {
    callers = std::max(callers, 1);
    k = std::clamp(k, 0, callers - 1);
    if (callers > Split::kMaxCallers) {
        bound = Bound{&share(callers, k)};
        return;
    }
    Split& split = Split::of(callers);
    split.enter(k);
    bound = Bound{nullptr, &split, k};
}

ThreadPool::SplitBinding::~SplitBinding() {
    if (bound.split != nullptr) bound.split->leave(bound.k);
    bound = previous_;
}

ThreadPool::ThreadPool(int threads) {
    for (auto& c : job_.claimed) c.taken.store(0, std::memory_order_relaxed);
    presence_ = std::make_unique<Presence[]>(static_cast<std::size_t>(std::max(threads, 1)));
    // Workers start from the epoch before any job: one that starts after a job is published must
    // still see that job, or the job runs on the caller alone.
    const std::uint32_t start = epoch_.load();
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i, start] { workerLoop(i, start); });
}

ThreadPool::~ThreadPool() {
    // The flag first: a worker that sees the epoch move sees the flag too (workerLoop reads them in the
    // other order). A worker between its count of sleepers and its wait is not missed: the wait
    // compares the epoch with the one it has seen, and returns at once if this bump came first.
    stop_.store(true, std::memory_order_seq_cst);
    if (const SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(*this, Seam::stopHalfTold);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    epoch_.notify_all();
    if (const SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(*this, Seam::stopping);
    for (auto& t : workers_) t.join();
}

bool ThreadPool::inChunk() noexcept {
    return workingOnChunk;
}

void ThreadPool::pieceDone() noexcept {
    ++piecesDone;
}

void ThreadPool::setSeamHook(SeamHook hook) noexcept {
    seamHook.store(hook, std::memory_order_release);
}

namespace {

struct ChunkScope {
    bool was = workingOnChunk;
    ChunkScope() noexcept { workingOnChunk = true; }
    ~ChunkScope() { workingOnChunk = was; }
};

void runHere(int chunks, ThreadPool::ChunkFunction fn, void* context) {
    ChunkScope scope;
    for (int c = 0; c < chunks; ++c) fn(context, c);
}

}  // namespace

int ThreadPool::work(Job& job, int preferred, bool scan) {
    ChunkScope scope;
    int ran = 0;
    auto attempt = [&](int c) {
        if (job.claimed[c].taken.exchange(1, std::memory_order_acq_rel) == 0) {
            ++ran;
            try {
                job.fn(job.context, c);
            } catch (...) {
                if (!job.failed.exchange(true)) job.error = std::current_exception();
            }
            // seq_cst here and in awaitChunks: either the caller sees this chunk done or this thread
            // sees the caller asleep.
            if (job.done.fetch_add(1, std::memory_order_seq_cst) + 1 == job.chunks &&
                job.waiting.load(std::memory_order_seq_cst))
                job.done.notify_all();
        }
    };
    if (preferred < job.chunks) attempt(preferred);
    if (scan)
        for (int c = 0; c < job.chunks; ++c)
            if (job.claimed[c].taken.load(std::memory_order_relaxed) == 0) attempt(c);
    return ran;
}

void ThreadPool::run(int chunks, ChunkFunction fn, void* context, bool brief) {
    if (chunks <= 0) return;
    // Decided before the lock where no other thread could take part: callers of a pool of one thread
    // (each chunk worker's share when the executor runs one thread per prediction) all meet at this
    // pool, and a try-lock of its mutex at every operation passed the mutex's cache line between
    // their cores.
    if (chunks == 1 || workers_.empty() || workingOnChunk) {
        runHere(chunks, fn, context);
        return;
    }
    std::unique_lock lock(submit_, std::try_to_lock);
    if (!lock.owns_lock()) {
        runHere(chunks, fn, context);
        return;
    }
    const bool waking = sleeping_.load(std::memory_order_relaxed) > 0;
    publish(chunks, fn, context, false, brief);
    Job& job = job_;

    if (chunks < size()) {
        // Fewer chunks than threads: chunk c belongs to worker c + 1 (whose cache holds its data from
        // the previous call); the caller only takes what is still unclaimed after a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        auto unclaimed = [&] {
            for (int c = 0; c < chunks; ++c)
                if (job.claimed[c].taken.load(std::memory_order_relaxed) == 0) return true;
            return false;
        };
        while (unclaimed() && std::chrono::steady_clock::now() < until) pause();
    }
    const std::int64_t started = nanosecondsNow();
    const std::int64_t piecesBefore = piecesDone;
    const int chunksRan = work(job, chunks < size() ? size() : 0, true);
    wakeIfPending();
    // A chunk that shares its work out counts its pieces, not itself.
    const std::int64_t pieces = std::max<std::int64_t>({piecesDone - piecesBefore, chunksRan, 1});
    const std::int64_t piece = (nanosecondsNow() - started) / pieces;
    awaitChunks(job, kPiecesWaited * piece + (waking ? kWakingWaitNanoseconds : 0));
    finish(job);
}

void ThreadPool::awaitChunks(Job& job, std::int64_t spinNanoseconds) {
    // Only chunks someone has claimed remain. A worker computing one finishes within about the time
    // the caller's own share took; one that has not by then, or a caller that lost its core while
    // spinning, means the machine is short of cores: sleep rather than hold one.
    std::int64_t last = nanosecondsNow();
    const std::int64_t until = last + std::max(spinNanoseconds, kMinimumWaitNanoseconds);
    for (int spins = 1;; ++spins) {
        if (job.done.load(std::memory_order_acquire) == job.chunks) return;
        if (spins % 16 == 0) {
            const std::int64_t now = nanosecondsNow();
            if (now > until || now - last > kDescheduledNanoseconds) break;
            last = now;
        }
        pause();
    }
    if (const SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(*this, Seam::callerSleeping);
    job.waiting.store(true, std::memory_order_seq_cst);
    for (int done; (done = job.done.load(std::memory_order_seq_cst)) < job.chunks;)
        job.done.wait(done, std::memory_order_acquire);
}

int ThreadPool::parkedWorkers() const noexcept {
    return sleeping_.load(std::memory_order_acquire);
}

void ThreadPool::publish(int chunks, ChunkFunction fn, void* context, bool fixed, bool brief) {
    Job& job = job_;
    job.fn = fn;
    job.context = context;
    job.chunks = chunks;
    job.fixed = fixed;
    job.done.store(0, std::memory_order_relaxed);
    job.waiting.store(false, std::memory_order_relaxed);
    job.failed.store(false, std::memory_order_relaxed);
    job.error = nullptr;
    if (const SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(*this, Seam::publishing);
    for (int c = 0; c < chunks; ++c) job.claimed[c].taken.store(0, std::memory_order_relaxed);
    spinMicroseconds_.store(brief ? kFixedSpinMicroseconds : kSpinMicroseconds, std::memory_order_relaxed);
    // Set before the job is seen: every worker not counted asleep here either sees the flag with the
    // job or is asleep when a worker that sees it wakes everyone. A large job's workers are woken at
    // once by the caller, so that none waits on another's reaction.
    const int asleep = sleeping_.load(std::memory_order_seq_cst);
    const bool delegated = brief && asleep > 0 && asleep < static_cast<int>(workers_.size());
    if (delegated) wakePending_.store(true, std::memory_order_seq_cst);
    current_.store(&job, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (!delegated)
        epoch_.notify_all();
    else if (sleeping_.load(std::memory_order_seq_cst) == static_cast<int>(workers_.size()))
        wakeIfPending();  // the awake ones went to sleep before the job came: no one else is left to see it
    // Otherwise a worker not asleep now is one that sees the job, or goes to sleep after it and so
    // sees it all the same (its count and its look at the epoch are ordered with these two).
}

void ThreadPool::wakeIfPending() noexcept {
    if (wakePending_.load(std::memory_order_relaxed) && wakePending_.exchange(false, std::memory_order_acq_rel))
        epoch_.notify_all();
}

void ThreadPool::finish(Job& job) {
    // Late workers must be done looking at the job before it is reused.
    current_.store(nullptr, std::memory_order_seq_cst);
    // A worker is only ever a moment from leaving, unless it lost its core in that moment: then let
    // it have this one.
    const std::int64_t yieldAfter = nanosecondsNow() + kMinimumWaitNanoseconds;
    for (std::size_t w = 1; w <= workers_.size(); ++w)
        for (int spins = 1; presence_[w].inFlight.load(std::memory_order_seq_cst) != 0; ++spins)
            if (spins % 16 == 0 && nanosecondsNow() > yieldAfter)
                std::this_thread::yield();
            else
                pause();
    if (job.failed.load(std::memory_order_acquire)) std::rethrow_exception(std::exchange(job.error, nullptr));
}

void ThreadPool::runFixed(int chunks, ChunkFunction fn, void* context, bool sharing, bool brief) {
    if (chunks <= 0) return;
    if (chunks > size() && !workers_.empty()) {
        run(chunks, fn, context, brief);
        return;
    }
    if (chunks == 1 || workers_.empty() || workingOnChunk) {
        runHere(chunks, fn, context);
        return;
    }
    std::unique_lock lock(submit_, std::try_to_lock);
    if (!lock.owns_lock()) {
        runHere(chunks, fn, context);
        return;
    }
    const bool waking = sleeping_.load(std::memory_order_relaxed) > 0;
    publish(chunks, fn, context, true, brief);
    Job& job = job_;
    const std::int64_t started = nanosecondsNow();
    const std::int64_t piecesBefore = piecesDone;
    work(job, 0, false);
    const std::int64_t own = nanosecondsNow() - started;
    wakeIfPending();
    if (sharing) {
        // The caller's chunk returned once no work was left unstarted: the chunks no thread has
        // claimed are empty, and those claimed are finishing their last piece of work, within about
        // one piece's time unless their thread lost its core (then sleep rather than hold this one).
        // A brief job's pieces take microseconds; a long one's, as long as run()'s pieces: its caller
        // slept at the end of most of an encoder window's products, and its wake-up was the product's
        // last step.
        work(job, chunks, true);
        const std::int64_t pieces = std::max<std::int64_t>(piecesDone - piecesBefore, 1);
        awaitChunks(job, brief ? 0 : kPiecesWaited * own / pieces + (waking ? kWakingWaitNanoseconds : 0));
        finish(job);
        return;
    }
    const auto takeOverAt = std::chrono::steady_clock::now() + (waking ? kWakingGrace : kFixedGrace);
    for (int spins = 1; job.done.load(std::memory_order_acquire) < chunks; ++spins) {
        if (spins % 8 == 0 && std::chrono::steady_clock::now() > takeOverAt) {
            // Whatever no thread has started by now runs here.
            work(job, chunks, true);
            break;
        }
        pause();
    }
    awaitChunks(job, own + (waking ? kWakingWaitNanoseconds : 0));
    finish(job);
}

void ThreadPool::workerLoop(int index, std::uint32_t seen) {
    for (;;) {
        // Spin for a while, then sleep until the epoch moves; sleep at once after losing the core
        // in the middle of the spin.
        std::int64_t last = nanosecondsNow();
        const std::int64_t until = last + spinMicroseconds_.load(std::memory_order_relaxed) * 1000;
        for (int spins = 1; epoch_.load(std::memory_order_acquire) == seen; ++spins) {
            if (spins % 64 == 0) {
                const std::int64_t now = nanosecondsNow();
                if (now > until || now - last > kDescheduledNanoseconds) {
                    sleeping_.fetch_add(1, std::memory_order_seq_cst);
                    epoch_.wait(seen, std::memory_order_seq_cst);
                    sleeping_.fetch_sub(1, std::memory_order_relaxed);
                    break;
                }
                last = now;
            }
            pause();
        }
        // The epoch before the stop flag: the destructor sets the flag before it moves the epoch, so a
        // worker that reads the final epoch sees the flag. Read the other way round, the destructor's
        // two writes could fall between the reads: the worker would take the final epoch for one it
        // has seen, and sleep on it with no one left to move it.
        seen = epoch_.load(std::memory_order_seq_cst);
        if (const SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(*this, Seam::workerWoke);
        if (stop_.load(std::memory_order_seq_cst)) return;
        wakeIfPending();
        presence_[static_cast<std::size_t>(index)].inFlight.store(1, std::memory_order_seq_cst);
        if (Job* job = current_.load(std::memory_order_seq_cst)) {
            if (const SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(*this, Seam::workerPickedUp);
            work(*job, job->chunks < size() && !job->fixed ? index - 1 : index, true);
        }
        presence_[static_cast<std::size_t>(index)].inFlight.store(0, std::memory_order_seq_cst);
    }
}

}  // namespace coreml::compute
