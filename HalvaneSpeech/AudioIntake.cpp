#include "HalvaneSpeech/AudioIntake.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool sameContentStamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void throwIfCancelled() {
    if (platform::Task<>::isCancelled()) throw platform::CancellationError();
}

std::string systemText(int code) {
    return std::system_category().message(code);
}

std::string wholeNumber(double value) {
    return std::to_string(static_cast<std::int64_t>(value));
}

}  // namespace

void copyClientAudio(int sourceDescriptor, const fs::path& destination) {
    detail::copyClientAudio(sourceDescriptor, destination, nullptr);
}

void detail::copyClientAudio(int sourceDescriptor, const fs::path& destination,
                             const std::function<void(std::int64_t)>& afterBlock) {
    struct stat before {};
    if (::fstat(sourceDescriptor, &before) != 0)
        throw OfflineSpeechError::invalidAudio("the client's file cannot be examined: " + systemText(errno));
    if (!S_ISREG(before.st_mode)) throw OfflineSpeechError::invalidAudio("the client's file is not a regular file");
    const int flags = ::fcntl(sourceDescriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
        throw OfflineSpeechError::invalidAudio("the client's file is not open for reading only");
    if (before.st_size < IntakeLimits::minimumBytes)
        throw OfflineSpeechError::invalidAudio("the client's file is empty");
    if (before.st_size > IntakeLimits::maximumBytes)
        throw OfflineSpeechError::invalidAudio("the client's file holds " + std::to_string(before.st_size) +
                                               " bytes, over the limit of " +
                                               std::to_string(IntakeLimits::maximumBytes) + " bytes (512 MiB)");

    Descriptor target(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (target.get() < 0) throw OfflineSpeechError::failed("the job's copy cannot be made: " + systemText(errno));

    std::vector<char> buffer(IntakeLimits::copyBufferBytes, 0);
    const auto size = static_cast<std::int64_t>(before.st_size);
    std::int64_t offset = 0;
    while (offset < size) {
        throwIfCancelled();
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - offset));
        ssize_t got;
        do {
            got = ::pread(sourceDescriptor, buffer.data(), wanted, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            throw OfflineSpeechError::invalidAudio("the client's file cannot be read at byte " +
                                                   std::to_string(offset) + ": " + systemText(errno));
        if (got == 0)
            throw OfflineSpeechError::invalidAudio("the client's file ended at byte " + std::to_string(offset) +
                                                   " of the " + std::to_string(size) + " it had");

        for (ssize_t written = 0; written < got;) {
            throwIfCancelled();
            const ssize_t put = ::write(target.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 1)
                throw OfflineSpeechError::failed("the job's copy cannot be written: " +
                                                 systemText(put < 0 ? errno : EIO));
            written += put;
        }
        offset += got;
        if (afterBlock) afterBlock(offset);
    }

    struct stat after {};
    if (::fstat(sourceDescriptor, &after) != 0 || !sameContentStamp(before, after))
        throw OfflineSpeechError::invalidAudio("the client's file changed while it was copied");
}

double audioDuration(const fs::path& copy) {
    platform::AudioFile file(copy);
    const auto& format = file.processingFormat();
    const double rate = format.sampleRate();
    if (!std::isfinite(rate) || rate < IntakeLimits::minimumSampleRate || rate > IntakeLimits::maximumSampleRate ||
        format.channelCount() < 1 || format.channelCount() > IntakeLimits::maximumChannels || file.length() < 0)
        throw OfflineSpeechError::invalidAudio(
            "the recording's format is outside the bounds of " + wholeNumber(IntakeLimits::minimumSampleRate) + " to " +
            wholeNumber(IntakeLimits::maximumSampleRate) + " Hz and 1 to " +
            std::to_string(IntakeLimits::maximumChannels) + " channels: " + platform::NumberText::description(rate) +
            " Hz, channels " + std::to_string(format.channelCount()) + ", frames " + std::to_string(file.length()));
    const double duration = static_cast<double>(file.length()) / rate;
    if (!std::isfinite(duration) || duration > IntakeLimits::maximumDuration)
        throw OfflineSpeechError::limit("the recording lasts " + platform::NumberText::description(duration) +
                                        " s, over the limit of " + wholeNumber(IntakeLimits::maximumDuration) +
                                        " s (4 hours)");
    return duration;
}

namespace {

// A sweep of another service may take a folder in the moment between its making and its lock; each
// such loss costs one more folder, and more than a few in a row means something else is wrong.
constexpr int jobDirectoryAttempts = 8;

bool isJobDirectoryName(std::string_view name) {
    for (const std::string_view prefix : {JobDirectory::transcriptionPrefix, JobDirectory::dictationPrefix}) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view identifier = name.substr(prefix.size());
        const auto uuid = platform::UUID::fromString(identifier);
        // Only the exact form a job writes: upper-case, as uuidString gives it.
        return uuid && uuid->uuidString() == identifier;
    }
    return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock, waiting while a sweep that holds it finishes. A file system without such locks
// (some network ones) refuses it: the job goes on unlocked, and a sweep there, refused the same way,
// keeps every folder.
void lockExclusively(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// The names in the open folder `fd`, "." and ".." left out; nullopt when it cannot be read.
std::optional<std::vector<std::string>> entryNames(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// Removes the job folder `name` of the open temporary folder `parent` when nobody owns it.
void sweepOne(int parent, const std::string& name) {
    const Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return;
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != S_IRWXU)
        return;
    // A live job holds its lock; failing to take it at once means the folder is in use.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Still the folder that was opened under that name (nothing swapped in meanwhile).
    struct stat named {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, status)) return;
    const auto entries = entryNames(folder.get());
    if (!entries) return;
    for (const auto& entry : *entries)
        if (entry != JobDirectory::audioCopyName) return;  // something a job does not make: left as it is
    if (!entries->empty()) ::unlinkat(folder.get(), std::string(JobDirectory::audioCopyName).c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void sweepAbandonedJobDirectories() noexcept {
    try {
        const Descriptor parent(
            ::open(platform::Directories::temporaryDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return;
        const auto names = entryNames(parent.get());
        if (!names) return;
        for (const auto& name : *names)
            if (isJobDirectoryName(name)) sweepOne(parent.get(), name);
    } catch (...) {
        // A sweep that cannot finish leaves folders for the next one; the job goes on.
    }
}

JobDirectory::JobDirectory(std::string_view prefix) : JobDirectory(prefix, nullptr) {}

JobDirectory::JobDirectory(std::string_view prefix, const std::function<void(const fs::path&)>& afterMaking) {
    sweepAbandonedJobDirectories();
    const fs::path temporary = platform::Directories::temporaryDirectory();
    for (int attempt = 0; attempt < jobDirectoryAttempts; ++attempt) {
        const fs::path path = temporary / (std::string(prefix) + platform::UUID().uuidString());
        if (::mkdir(path.c_str(), S_IRWXU) != 0)
            throw OfflineSpeechError::failed("the job's folder cannot be made in " + temporary.string() + ": " +
                                             systemText(errno));
        Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (afterMaking) afterMaking(path);
        if (folder.get() < 0) continue;
        lockExclusively(folder.get());
        // Still the folder at that name once locked: a sweep that came first may have removed it,
        // and the lock was then taken on a folder that no longer is.
        struct stat opened {};
        struct stat named {};
        if (::fstat(folder.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
            path_ = path;
            lock_ = folder.release();
            return;
        }
    }
    throw OfflineSpeechError::failed("the job's folder was taken by a sweep " + std::to_string(jobDirectoryAttempts) +
                                     " times in a row");
}

JobDirectory::~JobDirectory() {
    // Removed while still locked, so that no sweep takes part in the removal.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    if (lock_ >= 0) ::close(lock_);
}

}  // namespace halvane::speech
