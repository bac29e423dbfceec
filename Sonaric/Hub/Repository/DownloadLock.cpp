#include "Sonaric/Hub/Repository/DownloadLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"

namespace sonaric::ModelHub {

namespace {

constexpr std::string_view lockSuffix = ".sonaric-lock";

// Short enough that the second installer starts soon after the first ends, long enough to cost
// nothing while a download of minutes runs.
constexpr auto pollInterval = std::chrono::milliseconds(100);

// Set by tests only: one relaxed load per lock taken or refused.
std::atomic<DownloadLock::SeamHook> seamHook{nullptr};

void atSeam(const std::filesystem::path& file, DownloadLock::Seam seam) {
    if (const DownloadLock::SeamHook hook = seamHook.load(std::memory_order_relaxed)) hook(file, seam);
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::filesystem::path downloadLockFile(const std::filesystem::path& folder) {
    std::filesystem::path normal = std::filesystem::absolute(folder).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // a trailing separator
    if (!normal.has_filename()) return normal / std::string(lockSuffix);
    return normal.parent_path() / ("." + normal.filename().string() + std::string(lockSuffix));
}

bool isDownloadLockName(std::string_view fileName) noexcept {
    return fileName.size() >= lockSuffix.size() && fileName.front() == '.' && fileName.ends_with(lockSuffix);
}

DownloadLock::DownloadLock(const std::filesystem::path& folder) : file_(downloadLockFile(folder)) {
    platform::FileManager::createDirectory(file_.parent_path());
    bool announced = false;
    for (;;) {
        platform::Task<>::checkCancellation();
        // Non-blocking for the open only, so that a FIFO planted at the name is refused, not waited on.
        const int descriptor =
            ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
        if (descriptor < 0) {
            const int error = errno;
            // A folder where no file can be made can take no download's files either: nothing to
            // guard, and an install that is complete there still succeeds.
            if (error == EROFS || error == EACCES) {
                hubLogger().warning("Cannot make the download lock " + file_.string() + " (" +
                                    platform::PlatformError::posix(error).errorDescription() +
                                    "); going on without it");
                return;
            }
            // Something other than a file at the lock's name (a folder, a link) would leave the
            // folder unguarded: the download stops and says what is in the way.
            if (const auto kind = nonFileKind(file_)) throw notAFileInTheWay(file_, *kind, error);
            throw platform::PlatformError::posix(error, file_.string());
        }
        struct stat opened {};
        if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(descriptor);
            if (const auto kind = nonFileKind(file_)) throw notAFileInTheWay(file_, *kind, EINVAL);
            throw platform::PlatformError::notRegularFile(file_.string());
        }
        for (;;) {
            if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) break;
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK) {
                ::close(descriptor);
                throw platform::PlatformError::posix(error, file_.string());
            }
            atSeam(file_, Seam::refused);
            if (!announced) {
                hubLogger().info("Waiting for another download into " + folder.string() + " to finish");
                announced = true;
            }
            try {
                platform::sleep(pollInterval);
            } catch (...) {
                ::close(descriptor);
                throw;
            }
        }
        atSeam(file_, Seam::locked);
        // The holder before this one removes the file as it lets go: a lock on a file no longer at
        // the name excludes no one, so the file that stands there now is locked instead.
        struct stat current {};
        if (::lstat(file_.c_str(), &current) == 0 && sameFile(current, opened)) {
            descriptor_ = descriptor;
            return;
        }
        ::close(descriptor);
    }
}

void DownloadLock::setSeamHook(SeamHook hook) noexcept {
    seamHook.store(hook, std::memory_order_release);
}

DownloadLock::~DownloadLock() {
    if (descriptor_ < 0) return;
    // Removed while still held, so that whoever opened it meanwhile finds it gone once it gets the
    // lock, and locks the next file instead.
    struct stat held {};
    struct stat current {};
    if (::fstat(descriptor_, &held) == 0 && ::lstat(file_.c_str(), &current) == 0 && sameFile(held, current))
        ::unlink(file_.c_str());
    ::close(descriptor_);
}

std::vector<std::filesystem::path> DownloadLocks::lockedFolders(const std::filesystem::path& top,
                                                                const std::filesystem::path& folder) {
    const std::filesystem::path outer = std::filesystem::absolute(top).lexically_normal();
    const std::filesystem::path inner = std::filesystem::absolute(folder).lexically_normal();
    const std::filesystem::path way = inner.lexically_relative(outer);
    if (way.empty() || *way.begin() == "..") return {folder};
    std::vector<std::filesystem::path> folders{outer};
    std::filesystem::path current = outer;
    for (const auto& piece : way) {
        if (piece.empty() || piece == ".") continue;
        current /= piece;
        folders.push_back(current);
    }
    return folders;
}

DownloadLocks::DownloadLocks(const std::filesystem::path& top, const std::filesystem::path& folder) {
    for (const auto& each : lockedFolders(top, folder)) held_.push_back(std::make_unique<DownloadLock>(each));
}

DownloadLocks::~DownloadLocks() {
    while (!held_.empty()) held_.pop_back();
}

}  // namespace sonaric::ModelHub
