#pragma once
// One transfer of a session. A task is created suspended, runs once after `resume()`, and ends
// exactly once: with the final response, or with a URL-domain error (cancellation included).

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Networking/HTTPURLResponse.hpp"
#include "Platform/Networking/URLRequest.hpp"

namespace platform {

class URLSession;
class URLSessionDataDelegate;
namespace detail {
struct SessionCore;
class CurlTransfer;
}  // namespace detail

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    enum class State { suspended, running, canceling, completed };

    virtual ~URLSessionTask();
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;

    std::uint64_t taskIdentifier() const noexcept { return identifier_; }
    const URLRequest& originalRequest() const noexcept { return request_; }
    State state() const;
    // The final response once its headers arrived.
    std::optional<HTTPURLResponse> response() const;
    // The error the task ended with, once completed.
    std::exception_ptr error() const;

    // Starts the transfer on a thread of its own; the delegate's callbacks run on that thread,
    // one after another.
    void resume();
    // Stops the transfer as soon as possible, from any thread (also from the task's own callbacks).
    // A task not yet finished then completes with the URL "cancelled" error.
    void cancel();

protected:
    URLSessionTask(std::shared_ptr<detail::SessionCore> session, URLRequest request,
                   std::shared_ptr<URLSessionDataDelegate> delegate);

private:
    friend class URLSession;
    friend class detail::CurlTransfer;

    // Runs the transfer on the calling thread until it completes.
    void run();

    std::shared_ptr<detail::SessionCore> session_;
    URLRequest request_;
    std::shared_ptr<URLSessionDataDelegate> delegate_;
    std::uint64_t identifier_;

    mutable std::mutex mutex_;
    State state_ = State::suspended;
    std::optional<HTTPURLResponse> response_;
    std::exception_ptr error_;
    std::atomic<bool> cancelRequested_{false};
    detail::CurlTransfer* transfer_ = nullptr;  // set while running, under mutex_
};

class URLSessionDataTask final : public URLSessionTask {
public:
    URLSessionDataTask(std::shared_ptr<detail::SessionCore> session, URLRequest request,
                       std::shared_ptr<URLSessionDataDelegate> delegate)
        : URLSessionTask(std::move(session), std::move(request), std::move(delegate)) {}
};

}  // namespace platform
