#pragma once
// What the runtime remembers about the calling thread. Private to the library's sources.

#include <memory>

namespace platform::detail {

class TaskCore;
struct LocalBinding;
struct QueueFrame;

struct ThreadContext {
    TaskCore* task = nullptr;
    std::shared_ptr<const LocalBinding> locals;
    const QueueFrame* queues = nullptr;  // the serial queues this thread is running blocks of, innermost first
    int serialLocks = 0;
};

ThreadContext& threadContext() noexcept;

}  // namespace platform::detail
