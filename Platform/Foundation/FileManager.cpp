/*
 * Thin wrappers over POSIX calls and std::filesystem that turn every failure into a PlatformError
 * built by fail from the errno value and the path. Queries use lstat, so a final symbolic link is
 * reported as itself rather than followed. itemExists and attributesOfItemIfExists treat a missing
 * item as an answer, not an error, while createDirectory, removeItem and moveItem throw. The
 * functions share no state and need no call order.
 */
#include "Platform/Foundation/FileManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform::FileManager {

namespace {

// Every throwing function here ends in this, so callers get the POSIX-domain error with the path
// as text.
[[noreturn]] void fail(int errnum, const std::filesystem::path& path) {
    throw PlatformError::posix(errnum, path.string());
}

std::filesystem::file_type fileType(mode_t mode) noexcept {
    using std::filesystem::file_type;
    if (S_ISREG(mode)) return file_type::regular;
    if (S_ISDIR(mode)) return file_type::directory;
    if (S_ISLNK(mode)) return file_type::symlink;
    if (S_ISFIFO(mode)) return file_type::fifo;
    if (S_ISSOCK(mode)) return file_type::socket;
    if (S_ISCHR(mode)) return file_type::character;
    if (S_ISBLK(mode)) return file_type::block;
    return file_type::unknown;
}

}  // namespace

std::string_view kindName(mode_t mode) noexcept {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    // Character devices, block devices and any mode not matched above all land here.
    return "a device";
}

bool itemExists(const std::filesystem::path& path) noexcept {
    struct stat info {};
    // Any lstat failure, a permission error included, reads as absent.
    return ::lstat(path.c_str(), &info) == 0;
}

void createDirectory(const std::filesystem::path& directory, bool withIntermediates) {
    if (!withIntermediates) {
        if (::mkdir(directory.c_str(), 0777) != 0) fail(errno, directory);
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) fail(error.value(), directory);
    // create_directories accepts a symbolic link to a directory and reports nothing for a file that
    // is in the way on some library versions; the result must be a directory.
    if (!std::filesystem::is_directory(directory, error)) fail(ENOTDIR, directory);
}

void removeItem(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // A missing item counts as success, so ENOENT from remove_all is passed over rather than
    // thrown.
    if (error && error != std::errc::no_such_file_or_directory) fail(error.value(), path);
}

bool createEmptyFile(const std::filesystem::path& path) noexcept {
    // With O_CREAT, O_EXCL makes the open fail when anything already stands at the path, a
    // dangling symbolic link included. The descriptor is needed only to create the file, so it is
    // closed at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, to);
}

std::optional<ItemAttributes> attributesOfItemIfExists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // A path through a file ("a/b" where "a" is a file) names nothing, like a missing one.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail(errno, path);
    }
    return ItemAttributes{fileType(info.st_mode), static_cast<std::int64_t>(info.st_size)};
}

}  // namespace platform::FileManager
