#include "Platform/Networking/SessionCore.hpp"

#include <mutex>

#include "Platform/Networking/URLSessionTask.hpp"

namespace platform::detail {

namespace {
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SessionCore*>(user)->shareLocks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<SessionCore*>(user)->shareLocks[data].unlock();
}
}  // namespace

void ensureCurlInitialised() {
    // Global set-up is not thread-safe in every libcurl build; it runs once, and never cleans up,
    // so that no static destructor pulls the library from under a transfer still ending.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SessionCore::SessionCore(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate)
    : configuration(std::move(configuration)), delegate(std::move(delegate)) {
    ensureCurlInitialised();
    share = curl_share_init();
    if (share != nullptr) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
}

SessionCore::~SessionCore() {
    // Every task holds the core, so no transfer uses the share any more.
    if (share != nullptr) curl_share_cleanup(share);
}

void SessionCore::registerTask(const std::shared_ptr<URLSessionTask>& task) {
    std::lock_guard lock(mutex);
    std::erase_if(tasks, [](const auto& weak) { return weak.expired(); });
    tasks.push_back(task);
}

void SessionCore::taskEnded() {
    std::lock_guard lock(mutex);
    std::erase_if(tasks, [](const auto& weak) {
        auto task = weak.lock();
        return !task || task->state() == URLSessionTask::State::completed;
    });
    if (invalidated && tasks.empty()) delegate.reset();
}

}  // namespace platform::detail
