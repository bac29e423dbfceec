#pragma once
// An HTTP client session on libcurl, in the manner of the platform's URL session: tasks with
// delegate callbacks, and blocking conveniences that fetch a body into memory or into a file.
// Connections and DNS answers are shared by the tasks of one session.
//
// The blocking calls run the transfer on the caller's thread and give up with the URL
// "cancelled" error as soon as the caller's task is cancelled.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Networking/HTTPURLResponse.hpp"
#include "Platform/Networking/TemporaryFile.hpp"
#include "Platform/Networking/URLRequest.hpp"
#include "Platform/Networking/URLSessionConfiguration.hpp"
#include "Platform/Networking/URLSessionDataDelegate.hpp"
#include "Platform/Networking/URLSessionTask.hpp"

namespace platform {

namespace detail {
struct SessionCore;
}

class URLSession {
public:
    struct DataResult {
        std::vector<std::uint8_t> data;
        HTTPURLResponse response;
    };
    struct DownloadResult {
        TemporaryFile file;  // removed when dropped, unless moved away first
        HTTPURLResponse response;
    };

    // `delegate` receives the events of tasks made without a delegate of their own.
    static std::shared_ptr<URLSession> create(
        URLSessionConfiguration configuration = URLSessionConfiguration::defaultConfiguration(),
        std::shared_ptr<URLSessionDataDelegate> delegate = nullptr);
    // The process-wide session with the default configuration.
    static std::shared_ptr<URLSession> shared();

    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    const URLSessionConfiguration& configuration() const noexcept;

    // A suspended data task; `delegate` (or else the session's) receives its events.
    std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                                 std::shared_ptr<URLSessionDataDelegate> delegate = nullptr);

    // Fetches the body into memory. Throws the URL-domain error of a failed transfer; any HTTP
    // status is a result, not an error.
    DataResult data(const URLRequest& request);
    // Streams the body into a new owner-only temporary file.
    DownloadResult download(const URLRequest& request);

    // Lets running tasks finish, then refuses new ones.
    void finishTasksAndInvalidate();
    // Cancels every running task and refuses new ones.
    void invalidateAndCancel();

private:
    explicit URLSession(std::shared_ptr<detail::SessionCore> core);
    // Runs a task to its end on the caller's thread; a cancellation of the caller's task cancels it.
    static void runOnCallingThread(URLSessionTask& task);
    std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace platform
