/*
 * Drives a task from suspended to running (through resume's detached thread, or by a direct run),
 * to canceling on cancel, and on to completed, after which the delegate gets didComplete and the
 * session's taskEnded is called. A mutex guards the state, response, error and transfer pointer,
 * and an atomic flag carries a cancel that arrives before the transfer exists.
 */
#include "Platform/Networking/URLSessionTask.hpp"

#include <thread>

#include "Platform/Networking/CurlTransfer.hpp"
#include "Platform/Networking/SessionCore.hpp"
#include "Platform/Networking/URLError.hpp"
#include "Platform/Networking/URLSessionDataDelegate.hpp"

namespace platform {

URLSessionTask::URLSessionTask(std::shared_ptr<detail::SessionCore> session, URLRequest request,
                               std::shared_ptr<URLSessionDataDelegate> delegate)
    : session_(std::move(session)),
      request_(std::move(request)),
      delegate_(std::move(delegate)),
      identifier_(session_->nextIdentifier.fetch_add(1)) {}

URLSessionTask::~URLSessionTask() = default;

URLSessionTask::State URLSessionTask::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<HTTPURLResponse> URLSessionTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::exception_ptr URLSessionTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void URLSessionTask::resume() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::suspended) return;
        state_ = State::running;
    }
    // The thread holds a shared_ptr to the task, which keeps the task alive while the thread is
    // detached; this needs the task to be owned by a shared_ptr, as dataTask arranges.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void URLSessionTask::cancel() {
    // The flag is set before the lock is taken, so a run that has not yet published its transfer
    // still sees the request.
    cancelRequested_.store(true);
    bool completeNow = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::suspended) {
            // Never started: it ends here, without touching the network.
            state_ = State::completed;
            error_ = std::make_exception_ptr(urlError(URLErrorCode::cancelled));
            completeNow = true;
        } else if (state_ == State::running) {
            state_ = State::canceling;
            if (transfer_ != nullptr) transfer_->wakeUp();
        }
    }
    // The delegate is called outside the lock because didComplete may call state() or error(),
    // which lock mutex_ again.
    if (completeNow) {
        auto delegate = std::move(delegate_);
        if (delegate) delegate->didComplete(*this, error());
        session_->taskEnded();
    }
}

void URLSessionTask::run() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::completed) return;
        if (state_ == State::suspended) state_ = State::running;
    }
    std::exception_ptr error;
    {
        detail::CurlTransfer transfer(*this);
        {
            std::lock_guard lock(mutex_);
            transfer_ = &transfer;
        }
        // This covers a cancel that came before transfer_ was published, when there was no
        // transfer to wake.
        if (cancelRequested_.load()) {
            error = std::make_exception_ptr(urlError(URLErrorCode::cancelled));
        } else {
            error = transfer.perform();
        }
        std::lock_guard lock(mutex_);
        // Cleared before the CurlTransfer is destroyed, so cancel never wakes a destroyed
        // transfer.
        transfer_ = nullptr;
    }
    {
        // The state and error are set before didComplete, so the delegate sees the task as
        // completed.
        std::lock_guard lock(mutex_);
        state_ = State::completed;
        error_ = error;
    }
    // The delegate is let go after its last callback, which breaks any cycle through a delegate
    // that holds its task.
    auto delegate = std::move(delegate_);
    if (delegate) delegate->didComplete(*this, error);
    delegate.reset();
    session_->taskEnded();
}

}  // namespace platform
