/*
 * Builds sessions around a shared SessionCore and makes suspended tasks that are registered in it.
 * data and download each run one task on the calling thread, with a private delegate that gathers
 * the body in memory or writes it to a temporary file. They raise problems as exceptions after the
 * transfer, in this order: a write error, then the task's own error, then a missing response.
 * Invalidation sets the core's flag under its mutex and prunes the task list.
 */
#include "Platform/Networking/URLSession.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Networking/SessionCore.hpp"
#include "Platform/Networking/URLError.hpp"

namespace platform {

namespace {

class CollectingDelegate final : public URLSessionDataDelegate {
public:
    void didReceiveData(URLSessionDataTask&, std::span<const std::uint8_t> data) override {
        body.insert(body.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t> body;
};

class FileWritingDelegate final : public URLSessionDataDelegate {
public:
    explicit FileWritingDelegate(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileWritingDelegate() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // write may take fewer bytes than asked, so the loop advances by n until nothing is left, and
    // it retries on EINTR. Any other failure records a cannotWriteToFile error that wraps the
    // errno report, cancels the task so no more data arrives, and makes later pieces return at
    // once.
    void didReceiveData(URLSessionDataTask& task, std::span<const std::uint8_t> data) override {
        if (writeError) return;
        const std::uint8_t* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                writeError = std::make_exception_ptr(urlError(
                    URLErrorCode::cannotWriteToFile, std::make_exception_ptr(PlatformError::posix(errno, path_))));
                task.cancel();
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Closes the descriptor once and sets it to -1 so the destructor does not close it again; a
    // close failure counts only if no write failed before, so the first error is the one reported.
    std::exception_ptr finish() {
        if (fd_ >= 0 && ::close(fd_) != 0 && !writeError)
            writeError = std::make_exception_ptr(
                urlError(URLErrorCode::cannotWriteToFile, std::make_exception_ptr(PlatformError::posix(errno, path_))));
        fd_ = -1;
        return writeError;
    }
    std::exception_ptr writeError;

private:
    int fd_;
    std::string path_;
};

std::exception_ptr invalidatedError() {
    return std::make_exception_ptr(PlatformError(std::string(ErrorDomain::url), URLErrorCode::unknown,
                                                 "The session was invalidated; it takes no new tasks."));
}

}  // namespace

URLSession::URLSession(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::create(URLSessionConfiguration configuration,
                                               std::shared_ptr<URLSessionDataDelegate> delegate) {
    auto core = std::make_shared<detail::SessionCore>(std::move(configuration), std::move(delegate));
    // new is used because the constructor is private, which std::make_shared cannot reach.
    return std::shared_ptr<URLSession>(new URLSession(std::move(core)));
}

std::shared_ptr<URLSession> URLSession::shared() {
    // A function-local static is built once, on the first call, even when callers arrive
    // concurrently.
    static const std::shared_ptr<URLSession> session = create();
    return session;
}

const URLSessionConfiguration& URLSession::configuration() const noexcept {
    return core_->configuration;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request,
                                                         std::shared_ptr<URLSessionDataDelegate> delegate) {
    std::shared_ptr<URLSessionDataDelegate> effective = delegate;
    {
        std::lock_guard lock(core_->mutex);
        // Under the core's mutex, an invalidated session throws instead of making a task, and a
        // task given no delegate takes the session's, which may itself be null.
        if (core_->invalidated) std::rethrow_exception(invalidatedError());
        if (!effective) effective = core_->delegate;
    }
    auto task = std::make_shared<URLSessionDataTask>(core_, std::move(request), std::move(effective));
    core_->registerTask(task);
    return task;
}

URLSession::DataResult URLSession::data(const URLRequest& request) {
    auto collector = std::make_shared<CollectingDelegate>();
    auto task = dataTask(request, collector);
    runOnCallingThread(*task);
    // The task's error is checked before the response, so a failed transfer throws its own error
    // rather than badServerResponse.
    if (auto error = task->error()) std::rethrow_exception(error);
    auto response = task->response();
    if (!response) throw urlError(URLErrorCode::badServerResponse);
    // The body is moved out of the collector, which this function still holds after the task has
    // let go of its delegate.
    return DataResult{std::move(collector->body), std::move(*response)};
}

URLSession::DownloadResult URLSession::download(const URLRequest& request) {
    std::string pattern = (Directories::temporaryDirectory() / "sonaric-download-XXXXXX").string();
    // mkstemp creates the file exclusively and owner-only.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw urlError(URLErrorCode::cannotCreateFile, std::make_exception_ptr(PlatformError::posix(errno, pattern)));
    // Owning the path at once removes the file if anything below throws; only a successful return
    // hands it to the caller.
    TemporaryFile file{std::filesystem::path(pattern)};
    auto writer = std::make_shared<FileWritingDelegate>(fd, pattern);
    auto task = dataTask(request, writer);
    runOnCallingThread(*task);
    // The writer is closed and its error checked first because a failed write cancels the task,
    // whose own error would then be only "cancelled".
    auto writeError = writer->finish();
    if (writeError) std::rethrow_exception(writeError);
    if (auto error = task->error()) std::rethrow_exception(error);
    auto response = task->response();
    if (!response) throw urlError(URLErrorCode::badServerResponse);
    return DownloadResult{std::move(file), std::move(*response)};
}

void URLSession::runOnCallingThread(URLSessionTask& task) {
    withTaskCancellationHandler([&] { task.run(); }, [&task] { task.cancel(); });
}

void URLSession::finishTasksAndInvalidate() {
    std::lock_guard lock(core_->mutex);
    core_->invalidated = true;
    // Drops entries whose task is gone or completed; once none are left, the session's delegate is
    // released, since no new task can take it.
    std::erase_if(core_->tasks, [](const auto& weak) {
        auto task = weak.lock();
        return !task || task->state() == URLSessionTask::State::completed;
    });
    if (core_->tasks.empty()) core_->delegate.reset();
}

void URLSession::invalidateAndCancel() {
    std::vector<std::shared_ptr<URLSessionTask>> running;
    {
        std::lock_guard lock(core_->mutex);
        core_->invalidated = true;
        // Strong references are taken under the lock, but cancel runs after the lock is released,
        // because cancelling a suspended task calls its delegate and the core's taskEnded from
        // inside cancel.
        for (auto& weak : core_->tasks)
            if (auto task = weak.lock()) running.push_back(std::move(task));
    }
    for (auto& task : running) task->cancel();
    // Tasks that cancel completed at once are pruned here; tasks still canceling stay in the list.
    finishTasksAndInvalidate();
}

}  // namespace platform
