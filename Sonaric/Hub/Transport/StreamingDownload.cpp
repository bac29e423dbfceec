/*
 * Streams one hub file into a partial file on disk, resuming where an earlier attempt stopped and
 * giving up on stalled transfers. downloadFileAttempt uses the partial file and its stored
 * validator to choose between starting over, resuming with Range and If-Range, or only re-checking
 * a complete file. It then calls streamDownload, which runs a data task on a private session with
 * a StreamingDownloadDelegate and waits on a continuation. The delegate checks the response and
 * appends each chunk under its lock, while a watchdog timer cancels slow transfers; didComplete
 * resumes the continuation at most once.
 */
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Platform/Networking/URLSession.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"

namespace sonaric {

namespace {

// Longest validator text taken from disk; a real entity tag or date is far shorter.
constexpr std::size_t kMaximumValidatorLength = 4096;

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Gives 0 for a missing path or anything not a regular file, so such a path is never resumed.
std::int64_t fileSize(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

// The validator text, trimmed; none when the file cannot be read as UTF-8 text (absent, not a
// regular file, longer than any validator).
std::optional<std::string> readValidator(const std::filesystem::path& path) {
    // Three outcomes the caller tells apart: none when no validator is readable, or the trimmed
    // text. An empty string means one exists but is blank or unusable, and the partial file is
    // then discarded too.
    std::string text;
    try {
        text = platform::FileIO::readRegularFile(path, kMaximumValidatorLength);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
    if (!platform::Unicode::isValidUTF8(text)) return std::nullopt;
    auto trimmed = platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines());
    // The text goes back to the server as a header value: anything a header cannot carry makes
    // the validator unusable rather than part of the request. In valid UTF-8 these bytes are
    // always the control characters themselves.
    for (char c : trimmed)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::string();
    return std::string(trimmed);
}

// Replaces ::write when set through detail::setPartialFileWriter; null means the real call. Being
// atomic, setting it while another thread writes is defined.
std::atomic<detail::PartialFileWriter> partialFileWriter{nullptr};

// Loops because one write may take fewer bytes than asked. EINTR is retried, and any other error
// returns false with errno left for the caller's error.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    const detail::PartialFileWriter writer = partialFileWriter.load();
    while (size > 0) {
        ssize_t n = writer ? writer(fd, data, size) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The full size from "Content-Range": the last non-empty "/"-separated piece, as an integer.
std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    // Empty pieces are skipped, so a trailing slash does not hide the total. Example: "bytes
    // 100-199/1000" gives 1000.
    std::string_view last;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto slash = value.find('/', start);
        auto piece =
            std::string_view(value).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) last = piece;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return platform::NumberText::parseInt(last);
}

// The first byte of "bytes <first>-<last>/<total>".
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    std::string_view text = value;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.size() < 6) return std::nullopt;
    std::string unit(text.substr(0, 5));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit != "bytes") return std::nullopt;
    text.remove_prefix(5);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return platform::NumberText::parseInt(text.substr(0, dash));
}

platform::SerialQueue::Clock::duration windowDuration(double seconds) {
    // Bounded so that the conversion cannot overflow; a window of decades never fires anyway.
    double bounded = std::min(seconds, 1e9);
    return std::chrono::duration_cast<platform::SerialQueue::Clock::duration>(std::chrono::duration<double>(bounded));
}

// No room for the file's bytes: the disk, or the user's quota, is full.
bool isOutOfSpace(const std::exception_ptr& error) {
    using platform::ErrorDomain::posix;
    return platform::chainContains(error, posix, ENOSPC) || platform::chainContains(error, posix, EDQUOT) ||
           platform::chainContains(error, platform::ErrorDomain::cocoa, platform::CocoaErrorCode::fileWriteOutOfSpace);
}

}  // namespace

namespace detail {
void setPartialFileWriter(PartialFileWriter writer) noexcept {
    partialFileWriter.store(writer);
}
}  // namespace detail

// One serial queue serves every delegate's watchdog and is made on first use, so stall checks run
// one at a time.
const platform::SerialQueue& stallWatchdogQueue() {
    static const platform::SerialQueue queue("com.sonaric.download.stall-watchdog");
    return queue;
}

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     std::string path, std::int64_t minStallBytes, double stallWindow,
                                                     FileProgressCallback onProgress, ResponseCallback onResponse)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      path_(std::move(path)),
      minStallBytes_(minStallBytes),
      stallWindow_(stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    if (state_.handle >= 0) ::close(state_.handle);
    if (state_.watchdog) state_.watchdog->cancel();
}

// Runs inside withContinuation before the task is resumed. A cancel that came first marks the
// delegate finished and throws the cancellation into the continuation here, so didComplete later
// finds nothing to resume. The watchdog needs positive minStallBytes and stallWindow, and its
// handler holds only a weak pointer.
void StreamingDownloadDelegate::install(platform::Continuation<platform::HTTPURLResponse> continuation,
                                        std::shared_ptr<platform::URLSessionDataTask> task) {
    {
        std::unique_lock lock(lock_);
        if (state_.cancelled) {
            // The caller gave up before the transfer started.
            state_.finished = true;
            lock.unlock();
            task->cancel();
            continuation.resumeThrowing(platform::CancellationError());
            return;
        }
        state_.continuation = std::move(continuation);
        state_.task = std::move(task);
    }
    if (minStallBytes_ < 1 || !(stallWindow_ > 0)) return;

    platform::TimerSource timer(stallWatchdogQueue());
    {
        std::unique_lock lock(lock_);
        if (state_.finished) {
            lock.unlock();
            timer.cancel();
            return;
        }
        state_.watchdog = timer;
    }
    std::weak_ptr<StreamingDownloadDelegate> weak = weak_from_this();
    timer.setEventHandler([weak] {
        if (auto delegate = weak.lock()) delegate->checkForStall();
    });
    auto window = windowDuration(stallWindow_);
    timer.schedule(platform::SerialQueue::Clock::now() + window, window);
    timer.resume();
}

// cancelled is set before the task is read, so an install still to come sees it and cancels on its
// own.
void StreamingDownloadDelegate::cancel() {
    std::shared_ptr<platform::URLSessionDataTask> task;
    {
        std::lock_guard lock(lock_);
        state_.cancelled = true;
        task = state_.task;
    }
    if (task) task->cancel();
}

// Compares the bytes written since the previous tick with minStallBytes. Example: with 1000
// required and 50 written, the transfer is marked stalled and the task cancelled. didComplete then
// reports stalled rather than the cancellation, and later ticks return early.
void StreamingDownloadDelegate::checkForStall() {
    std::shared_ptr<platform::URLSessionDataTask> task;
    {
        std::lock_guard lock(lock_);
        if (state_.finished || state_.stalled || !state_.task) return;
        std::int64_t progress = state_.bytesWritten - state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = state_.bytesWritten;
        if (progress >= minStallBytes_) return;
        state_.stalled = true;
        task = state_.task;
    }
    double whole = std::trunc(std::min(stallWindow_, 9.2e18));
    hubLogger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                        std::to_string(static_cast<std::int64_t>(whole)) + "s); cancelling for retry.");
    task->cancel();
}

// Sets the file up before any body byte arrives. A non-2xx body is allowed but stores no handle,
// so none of it is written. A 2xx opens the destination and truncates it to 0; for 206 it
// truncates to resumeOffset, after checking that Content-Range starts there and the file is that
// long. A refusal stores an error and returns cancel.
platform::ResponseDisposition StreamingDownloadDelegate::didReceiveResponse(platform::URLSessionDataTask&,
                                                                            const platform::HTTPURLResponse& response) {
    if (onResponse_) onResponse_(response);
    const int status = response.statusCode;
    if (status < 200 || status > 299) return platform::ResponseDisposition::allow;  // the error page is dropped

    auto fail = [&](std::exception_ptr error, bool asWriteError) {
        std::lock_guard lock(lock_);
        (asWriteError ? state_.writeError : state_.rangeError) = std::move(error);
        return platform::ResponseDisposition::cancel;
    };

    std::int64_t written = 0;
    if (status == 206) {
        // Bytes that do not continue the partial file exactly cannot be appended to it.
        auto range = response.value("Content-Range");
        auto start = range ? contentRangeStart(*range) : std::nullopt;
        // Example: resumeOffset 4096 with "bytes 4096-9999/10000" passes; "bytes 0-9999/10000"
        // fails with "server resumed at 0 instead of byte 4096".
        if (!start || *start != resumeOffset_) {
            std::string got = start ? std::to_string(*start) : std::string("no range");
            return fail(std::make_exception_ptr(DownloadError::invalidArtifact(
                            path_, "server resumed at " + got + " instead of byte " + std::to_string(resumeOffset_))),
                        false);
        }
        written = resumeOffset_;
    }

    // Partial files are owner-only, whoever made them first.
    int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(std::make_exception_ptr(platform::PlatformError::posix(errno, destination_.string())), true);
    bool ok = ::fchmod(fd, 0600) == 0;
    if (ok && status == 206) {
        struct stat st {};
        ok = ::fstat(fd, &st) == 0;
        if (ok && st.st_size < resumeOffset_) {
            ::close(fd);
            return fail(std::make_exception_ptr(DownloadError::invalidArtifact(
                            path_, "partial file shrank below byte " + std::to_string(resumeOffset_))),
                        false);
        }
    }
    // For 200 this drops stale bytes. For 206 it cuts anything past resumeOffset, and the seek
    // places the next write right after it.
    ok = ok && ::ftruncate(fd, written) == 0 && ::lseek(fd, written, SEEK_SET) == written;
    if (!ok) {
        int saved = errno;
        ::close(fd);
        return fail(std::make_exception_ptr(platform::PlatformError::posix(saved, destination_.string())), true);
    }

    // -1 means unknown. A Content-Range total wins, else the body length is added to the start.
    // Example: resuming at 4096 with Content-Length 5904 and no total gives 10000.
    std::int64_t expected = -1;
    auto rangeHeader = response.value("Content-Range");
    auto total = rangeHeader ? contentRangeTotal(*rangeHeader) : std::nullopt;
    if (total) {
        expected = *total;
    } else if (auto length = response.expectedContentLength(); length >= 0) {
        expected = written + length;
    }
    std::lock_guard lock(lock_);
    state_.handle = fd;
    state_.bytesWritten = written;
    state_.expectedTotal = expected;
    return platform::ResponseDisposition::allow;
}

// Writing under the lock keeps chunks in order and bytesWritten in step with successful writes.
// The first failed write is stored and the task cancelled, and later chunks are dropped. Progress
// is reported outside the lock, with -1 as an unknown total.
void StreamingDownloadDelegate::didReceiveData(platform::URLSessionDataTask& task, std::span<const std::uint8_t> data) {
    bool wrote = false;
    bool failed = false;
    std::int64_t written = 0, expected = -1;
    {
        std::lock_guard lock(lock_);
        if (state_.handle >= 0 && !state_.writeError) {
            if (writeAll(state_.handle, data.data(), data.size())) {
                state_.bytesWritten += static_cast<std::int64_t>(data.size());
                wrote = true;
            } else {
                state_.writeError =
                    std::make_exception_ptr(platform::PlatformError::posix(errno, destination_.string()));
            }
        }
        if (!wrote && state_.writeError) {
            state_.cancelled = true;
            failed = true;
        }
        written = state_.bytesWritten;
        expected = state_.expectedTotal;
    }
    if (wrote && onProgress_) onProgress_(written, expected);
    if (failed) task.cancel();
}

// State is taken out under the lock, and finished makes a repeat completion do nothing but stop
// the timer. The result follows a fixed priority: a stall comes first, since the watchdog's own
// cancel would otherwise surface as a cancellation. Then come a write error or a range error,
// ahead of the cancellation they caused, then the transport error, then the response.
void StreamingDownloadDelegate::didComplete(platform::URLSessionTask& task, std::exception_ptr error) {
    auto response = task.response();
    std::optional<platform::TimerSource> watchdog;
    std::optional<platform::Continuation<platform::HTTPURLResponse>> continuation;
    std::exception_ptr writeError, rangeError;
    bool stalled = false;
    {
        std::lock_guard lock(lock_);
        watchdog = std::move(state_.watchdog);
        state_.watchdog.reset();
        if (!state_.finished && state_.continuation) {
            state_.finished = true;
            continuation = std::move(state_.continuation);
            state_.continuation.reset();
            state_.task.reset();
            if (state_.handle >= 0) ::close(state_.handle);  // a close failure changes nothing written
            state_.handle = -1;
            writeError = state_.writeError;
            rangeError = state_.rangeError;
            stalled = state_.stalled;
        }
    }
    if (watchdog) watchdog->cancel();
    if (!continuation) return;
    if (stalled) return continuation->resumeThrowing(DownloadError::stalled(path_, stallWindow_));
    if (writeError) return continuation->resume(writeError);
    if (rangeError) return continuation->resume(rangeError);
    if (error) return continuation->resume(error);
    if (response) return continuation->resume(*response);
    continuation->resumeThrowing(DownloadError::invalidResponse());
}

// Each call gets its own session with the delegate attached, built from the given configuration or
// the shared hub session's. Invalidate finishes and invalidates that session on every exit, a
// throw included. Cancelling the calling task reaches delegate->cancel, which works before and
// after install.
platform::HTTPURLResponse streamDownload(const platform::URLRequest& request, const std::filesystem::path& to,
                                         std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes,
                                         double stallWindow,
                                         const std::optional<platform::URLSessionConfiguration>& configuration,
                                         FileProgressCallback onProgress, ResponseCallback onResponse) {
    auto delegate = std::make_shared<StreamingDownloadDelegate>(to, resumeOffset, path, minStallBytes, stallWindow,
                                                                std::move(onProgress), std::move(onResponse));
    auto session =
        platform::URLSession::create(configuration ? *configuration : ModelHub::session()->configuration(), delegate);
    struct Invalidate {
        std::shared_ptr<platform::URLSession>& session;
        ~Invalidate() { session->finishTasksAndInvalidate(); }
    } invalidate{session};
    return platform::withTaskCancellationHandler(
        [&] {
            return platform::withContinuation<platform::HTTPURLResponse>(
                [&](platform::Continuation<platform::HTTPURLResponse> continuation) {
                    auto task = session->dataTask(request);
                    delegate->install(std::move(continuation), task);
                    task->resume();
                });
        },
        [delegate] { delegate->cancel(); });
}

// The partial file and its validator decide the start. No readable validator drops any partial
// bytes, and an unusable one drops both files. A partial at least expectedSize long is validated
// and returned, or dropped when that fails; otherwise a non-empty partial is resumed from its
// size. attempt only appears in the log.
std::filesystem::path downloadFileAttempt(std::int64_t attempt, const std::string& path,
                                          const platform::URLRequest& request, const std::filesystem::path& partialURL,
                                          const std::filesystem::path& validatorURL, std::int64_t expectedSize,
                                          const DownloadConfig& config,
                                          const std::optional<platform::URLSessionConfiguration>& configuration,
                                          FileProgressCallback onProgress) {
    ModelHub::checkOnline("download", path);
    platform::URLRequest attemptRequest = request;
    const std::int64_t partialSize = fileSize(partialURL);
    const auto validator = readValidator(validatorURL);

    auto removeBoth = [&] {
        removeQuietly(partialURL);
        removeQuietly(validatorURL);
    };

    std::int64_t start = 0;
    if (!validator) {
        if (partialSize >= 1) removeBoth();
    } else if (partialSize == 0) {
        // Nothing to resume, nothing to delete.
    } else if (validator->empty()) {
        removeBoth();
    } else if (expectedSize >= 1 && partialSize >= expectedSize) {
        // An earlier attempt received everything; only the check is left.
        try {
            validateDownloadedFile(partialURL, nullptr, path, expectedSize);
            removeQuietly(validatorURL);
            return partialURL;
        } catch (const DownloadError&) {
            removeBoth();
        }
    } else {
        // Example: 4096 bytes on disk and ETag "abc" send Range: bytes=4096- and If-Range: "abc".
        // If the server's copy changed, it answers 200 and the delegate rewrites the file from
        // byte 0.
        attemptRequest.setValue("bytes=" + std::to_string(partialSize) + "-", "Range");
        attemptRequest.setValue(*validator, "If-Range");
        hubLogger().info("Resuming " + path + " from byte " + std::to_string(partialSize) + " (attempt " +
                         std::to_string(attempt) + ")");
        start = partialSize;
    }

    // The validator rule: remember what identifies the server's copy whose bytes we are about to
    // write; a copy without a strong validator can never be resumed.
    ResponseCallback rememberValidator = [validatorURL](const platform::HTTPURLResponse& response) {
        // 206 keeps the validator of the copy being resumed, and error responses leave it alone;
        // any other 2xx replaces it. A weak ETag (W/) falls back to Last-Modified. With neither,
        // the old file is removed so no later attempt resumes against it.
        const int status = response.statusCode;
        if (status == 206 || status < 200 || status > 299) return;
        std::optional<std::string> value;
        if (auto etag = response.value("ETag"); etag && !etag->starts_with("W/"))
            value = etag;
        else if (auto modified = response.value("Last-Modified"))
            value = modified;
        if (!value) {
            removeQuietly(validatorURL);
            return;
        }
        try {
            platform::FileIO::writeFile(validatorURL, *value, {.atomic = true, .ownerOnly = true});
        } catch (const platform::PlatformError&) {
            // Without a stored validator the next attempt starts over; the transfer itself goes on.
        }
    };

    platform::HTTPURLResponse response;
    try {
        response = streamDownload(attemptRequest, partialURL, start, path, config.minStallBytes, config.stallWindow,
                                  configuration, std::move(onProgress), std::move(rememberValidator));
    } catch (const DownloadError& e) {
        // A range that does not continue the partial file: start over from byte 0 next time.
        if (e.errorCase() == DownloadError::Case::invalidArtifact) removeBoth();
        throw;
    } catch (...) {
        // The bytes received so far are what fills the disk; kept for a resume, they would keep it
        // full, and every other file of the machine short of space, until a later run.
        if (isOutOfSpace(std::current_exception())) {
            removeBoth();
            hubLogger().warning("No space left for " + path + "; its partial download is removed");
        }
        throw;
    }

    const int status = response.statusCode;
    // Rate limits go through rateLimitError so a Retry-After delay reaches the retry loop.
    if (status == 429 || status == 503) std::rethrow_exception(rateLimitError(response, "downloading " + path));
    // 416 means the requested range lies outside the server's copy. Both files go, and
    // invalidArtifact is retryable, so the next attempt starts from byte 0.
    if (status == 416) {
        removeBoth();
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299)
        throw DownloadError::downloadFailed(path, std::make_exception_ptr(platform::PlatformError::httpStatus(status)));
    // Failed content drops both files, so the next attempt downloads afresh instead of resuming
    // bad bytes.
    try {
        validateDownloadedFile(partialURL, &response, path, expectedSize);
    } catch (...) {
        removeBoth();
        throw;
    }
    removeQuietly(validatorURL);
    return partialURL;
}

}  // namespace sonaric
