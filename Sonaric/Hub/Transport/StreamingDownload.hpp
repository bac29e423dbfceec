#pragma once
// Resumable download of one file: the body streams straight into "<file>.partial", the server's
// validator is kept beside it in "<file>.partial.etag", and a later attempt asks only for the
// missing bytes (a transfer that failed for want of space keeps neither: the bytes it holds are
// what keeps the disk full). A watchdog cancels a transfer that stops making progress so that the retry
// loop can resume it. The finished file must pass the downloaded-file validation.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Concurrency/Continuation.hpp"
#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/Concurrency/TimerSource.hpp"
#include "Platform/Networking/HTTPURLResponse.hpp"
#include "Platform/Networking/URLRequest.hpp"
#include "Platform/Networking/URLSessionConfiguration.hpp"
#include "Platform/Networking/URLSessionDataDelegate.hpp"
#include "Platform/Networking/URLSessionTask.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"

namespace sonaric {

// (bytes of the file now on disk, expected full size or -1), after every piece written.
using FileProgressCallback = std::function<void(std::int64_t bytesWritten, std::int64_t expectedTotal)>;
using ResponseCallback = std::function<void(const platform::HTTPURLResponse&)>;

// The one queue, labelled "com.sonaric.download.stall-watchdog", that runs the stall checks of
// every transfer of the process.
const platform::SerialQueue& stallWatchdogQueue();

namespace detail {
// Every write of a transfer's bytes into its partial file goes through this function, the system's
// write(2) unless one is set. A test sets one that fails as a full disk does (ENOSPC), which no
// file system of a test machine does on demand; null puts write(2) back.
using PartialFileWriter = long (*)(int descriptor, const void* bytes, unsigned long count);
void setPartialFileWriter(PartialFileWriter writer) noexcept;
}  // namespace detail

class StreamingDownloadDelegate final : public platform::URLSessionDataDelegate,
                                        public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    struct State {
        std::optional<platform::Continuation<platform::HTTPURLResponse>> continuation;
        std::shared_ptr<platform::URLSessionDataTask> task;
        int handle = -1;  // the partial file, open for writing once a successful response arrived
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool finished = false;
        std::optional<platform::TimerSource> watchdog;
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        // A 206 answer whose range does not start where the partial file ends.
        std::exception_ptr rangeError;
    };

    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, FileProgressCallback onProgress,
                              ResponseCallback onResponse);
    ~StreamingDownloadDelegate() override;

    platform::ResponseDisposition didReceiveResponse(platform::URLSessionDataTask& task,
                                                     const platform::HTTPURLResponse& response) override;
    void didReceiveData(platform::URLSessionDataTask& task, std::span<const std::uint8_t> data) override;
    void didComplete(platform::URLSessionTask& task, std::exception_ptr error) override;

    // Stores the waiting caller and the transfer, and starts the stall watchdog.
    void install(platform::Continuation<platform::HTTPURLResponse> continuation,
                 std::shared_ptr<platform::URLSessionDataTask> task);
    // The cancellation handler of the caller's task (any thread).
    void cancel();
    // One watchdog tick.
    void checkForStall();

    const std::string& path() const noexcept { return path_; }

private:
    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const FileProgressCallback onProgress_;
    const ResponseCallback onResponse_;

    std::mutex lock_;
    State state_;
};

// Streams one response body into `to` (see the delegate); returns the final response or throws
// the transfer's error, DownloadError::stalled, or the file error that stopped it.
platform::HTTPURLResponse streamDownload(const platform::URLRequest& request, const std::filesystem::path& to,
                                         std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes,
                                         double stallWindow,
                                         const std::optional<platform::URLSessionConfiguration>& configuration,
                                         FileProgressCallback onProgress, ResponseCallback onResponse);

// One attempt at one file: resumes from the partial file when its validator allows, judges the
// response, validates the result and returns the partial file's location (the complete file).
// Refused while offline ("download(<path>)").
std::filesystem::path downloadFileAttempt(std::int64_t attempt, const std::string& path,
                                          const platform::URLRequest& request, const std::filesystem::path& partialURL,
                                          const std::filesystem::path& validatorURL, std::int64_t expectedSize,
                                          const DownloadConfig& config,
                                          const std::optional<platform::URLSessionConfiguration>& configuration,
                                          FileProgressCallback onProgress);

}  // namespace sonaric
