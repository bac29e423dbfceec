#pragma once
// The one work queue of the process: every job's model work runs here, one at a time, in the order
// the jobs reached the queue. A job that failed or was cancelled never holds up the jobs behind it.

#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/Task.hpp"

namespace halvane::speech {

class OfflineSpeechWorkQueue {
public:
    // Runs `operation` once every job queued before it has ended, and returns its result or throws
    // its error. A caller cancelled while it waits still keeps its place: when its turn comes it
    // throws CancellationError at once without running the operation. Cancelling the caller while
    // the operation runs cancels the operation's task, which notices at its own checkpoints.
    template <typename Operation>
    std::invoke_result_t<std::decay_t<Operation>&> run(Operation&& operation) {
        using Result = std::invoke_result_t<std::decay_t<Operation>&>;
        platform::Task<Result> job;
        {
            // Reading the tail, starting the job and storing its marker form one step, so that
            // concurrent callers are chained exactly in the order they took the lock.
            std::lock_guard lock(mutex_);
            job = platform::Task<Result>(
                [previous = tail_, operation = std::forward<Operation>(operation)]() mutable -> Result {
                    // Not cut short by cancellation: a cancelled job still waits for its turn.
                    if (previous) previous.wait();
                    platform::Task<>::checkCancellation();
                    return operation();
                });
            tail_ = platform::Task<>::detached([job] { job.wait(); });
            ++queued_;
        }
        platform::CancellationHandler handler([job] { job.cancel(); });
        return job.value();
    }

    // How many jobs have been chained so far (for diagnostics and tests).
    std::size_t queuedCount() const {
        std::lock_guard lock(mutex_);
        return queued_;
    }

private:
    mutable std::mutex mutex_;
    platform::Task<> tail_;
    std::size_t queued_ = 0;
};

}  // namespace halvane::speech
