#pragma once
// Running a callback the moment the current task is cancelled, for work that cannot poll: a
// blocking transfer, a wait on a continuation, a child process.
//
//   auto response = platform::withTaskCancellationHandler(
//       [&] { return transfer.run(); },           // the operation, on this thread
//       [&] { transfer.abort(); });               // runs at once, on the cancelling thread
//
// The handler runs at most once: immediately (before the operation starts) when the task is
// already cancelled, else on the thread that cancels the task, concurrently with the operation.
// When the operation has ended the handler is removed; if it is running on another thread at that
// moment, removal waits for it to return, so the handler may safely refer to the caller's locals.
// Outside any task the handler never runs. It must not throw (an error it throws is dropped).
//
// CancellationHandler is the same thing as a scope object, for code where a lambda is awkward:
//
//   platform::CancellationHandler onCancel([&] { socket.shutdown(); });
//   socket.readAll();

#include <cstdint>
#include <memory>
#include <utility>

#include "Platform/Concurrency/detail/TaskCore.hpp"
#include "Platform/Concurrency/detail/UniqueFunction.hpp"

namespace platform {

class CancellationHandler {
public:
    // Registers `handler` on the current task (does nothing outside tasks).
    explicit CancellationHandler(detail::UniqueFunction<void()> handler) {
        if (auto* task = detail::currentTask()) {
            node_ = task->shared_from_this();
            id_ = node_->addHandler(std::move(handler));
        }
    }
    ~CancellationHandler() { remove(); }
    CancellationHandler(const CancellationHandler&) = delete;
    CancellationHandler& operator=(const CancellationHandler&) = delete;

    // Unregisters now (waits for a handler running on another thread to return).
    void remove() noexcept {
        if (node_) node_->removeHandler(id_);
        node_ = nullptr;
    }

private:
    std::shared_ptr<detail::CancellationNode> node_;
    std::uint64_t id_ = 0;
};

template <typename Operation, typename OnCancel>
decltype(auto) withTaskCancellationHandler(Operation&& operation, OnCancel&& onCancel) {
    CancellationHandler handler{detail::UniqueFunction<void()>(std::forward<OnCancel>(onCancel))};
    return std::forward<Operation>(operation)();
}

}  // namespace platform
