/*
 * Holds a pool split binding for the share's lifetime; threads forwards to the pool's share size.
 */
#include "Platform/CoreML/ExecutorThreads.hpp"

namespace coreml {

ExecutorThreadShare::ExecutorThreadShare(int callers, int k)
    : binding_(callers, k) {}

int ExecutorThreadShare::threads(int callers, int k) noexcept {
    return compute::ThreadPool::shareSize(callers, k);
}

}  // namespace coreml
