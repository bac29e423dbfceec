#pragma once
// What the tasks of one session share (internal to the networking layer).

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Networking/URLSessionConfiguration.hpp"

namespace platform {
class URLSessionDataDelegate;
class URLSessionTask;
}  // namespace platform

namespace platform::detail {

struct SessionCore {
    explicit SessionCore(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate);
    ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    const URLSessionConfiguration configuration;
    std::shared_ptr<URLSessionDataDelegate> delegate;  // dropped once the session is invalidated and idle

    // Connection cache, DNS answers and cookies shared between the session's transfers.
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];

    std::mutex mutex;
    bool invalidated = false;
    std::vector<std::weak_ptr<URLSessionTask>> tasks;
    std::atomic<std::uint64_t> nextIdentifier{1};

    void registerTask(const std::shared_ptr<URLSessionTask>& task);
    void taskEnded();
};

// Called once before the first transfer of the process.
void ensureCurlInitialised();

}  // namespace platform::detail
