#include "Platform/Foundation/LockedTemporary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// A sweep of another process may take what was made in the moment between its making and its lock;
// each such loss costs one more name, and more than a few in a row means something else is wrong.
constexpr int makingAttempts = 8;

constexpr mode_t fileMode = S_IRUSR | S_IWUSR;
constexpr mode_t folderMode = S_IRWXU;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock, waiting while a sweep that holds it finishes. A file system without such locks
// refuses it: the owner goes on unlocked.
void lockExclusively(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Makes `path` and opens it: a file is made open, a folder is made and then opened. Throws when it
// cannot be made; -1 when a folder made cannot be opened (a sweep of another process took it).
int makeOne(LockedTemporary::Kind kind, const fs::path& path) {
    if (kind == LockedTemporary::Kind::file) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
        if (fd < 0) throw PlatformError::posix(errno, path.string());
        // Exactly owner-only, whatever the process's umask took away: the sweep knows it by its mode.
        (void)::fchmod(fd, fileMode);
        return fd;
    }
    if (::mkdir(path.c_str(), folderMode) != 0) throw PlatformError::posix(errno, path.string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) (void)::fchmod(fd, folderMode);
    return fd;
}

bool isMadeName(std::string_view name, const LockedTemporary::Abandoned& what) {
    if (!name.ends_with(what.suffix)) return false;
    name.remove_suffix(what.suffix.size());
    for (const auto& prefix : what.prefixes) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view identifier = name.substr(prefix.size());
        const auto uuid = UUID::fromString(identifier);
        // Only the exact form a maker writes: upper-case, as uuidString gives it.
        if (uuid && uuid->uuidString() == identifier) return true;
    }
    return false;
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

// Removes `name` of the open folder `parent` when it is what a maker makes and nobody owns it.
void sweepOne(int parent, const std::string& name, const LockedTemporary::Abandoned& what) {
    const bool folder = what.kind == LockedTemporary::Kind::folder;
    // Looked at before it is opened: opening a FIFO or a device may block or act on the device.
    struct stat named {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        (folder ? !S_ISDIR(named.st_mode) : !S_ISREG(named.st_mode)))
        return;
    const Descriptor opened(
        ::openat(parent, name.c_str(),
                 (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY) | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) return;
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0 || !sameFile(status, named) ||
        (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != (folder ? folderMode : fileMode))
        return;
    // A live owner holds its lock; failing to take it at once means it is in use.
    if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Still what was opened under that name (nothing swapped in meanwhile).
    struct stat now {};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, status)) return;
    if (!folder) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    if (what.removeWhole) {
        what.removeWhole(parent, name);
        return;
    }
    const auto entries = entryNames(opened.get());
    if (!entries) return;
    for (const auto& entry : *entries) {
        // Something its maker does not put there (a folder of a known name too): left as it is.
        struct stat inside {};
        if (std::find(what.contents.begin(), what.contents.end(), entry) == what.contents.end() ||
            ::fstatat(opened.get(), entry.c_str(), &inside, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(inside.st_mode))
            return;
    }
    for (const auto& entry : *entries) ::unlinkat(opened.get(), entry.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

LockedTemporary LockedTemporary::make(Kind kind, const fs::path& directory, std::string_view prefix,
                                      std::string_view suffix,
                                      const std::function<void(const fs::path&)>& afterMaking) {
    for (int attempt = 0; attempt < makingAttempts; ++attempt) {
        const fs::path path = directory / (std::string(prefix) + UUID().uuidString() + std::string(suffix));
        Descriptor made(makeOne(kind, path));
        if (afterMaking) afterMaking(path);
        if (made.get() < 0) continue;
        lockExclusively(made.get());
        // Still what that name holds once locked: a sweep that came first may have removed it, and the
        // lock was then taken on something that no longer has a name.
        struct stat opened {};
        struct stat named {};
        if (::fstat(made.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named))
            return LockedTemporary(path, made.release());
    }
    throw PlatformError(std::string(ErrorDomain::posix), EAGAIN,
                        "what was made in " + directory.string() + " was taken by a sweep " +
                            std::to_string(makingAttempts) + " times in a row before its lock",
                        nullptr, directory.string());
}

LockedTemporary::LockedTemporary(LockedTemporary&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

LockedTemporary& LockedTemporary::operator=(LockedTemporary&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

LockedTemporary::~LockedTemporary() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void LockedTemporary::sweep(const fs::path& directory, const Abandoned& what) noexcept {
    try {
        const Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return;
        const auto names = entryNames(parent.get());
        if (!names) return;
        for (const auto& name : *names)
            if (isMadeName(name, what)) sweepOne(parent.get(), name, what);
    } catch (...) {
        // A sweep that cannot finish leaves the rest for the next one; the caller goes on.
    }
}

}  // namespace platform
