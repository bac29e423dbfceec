/*
 * Thin POSIX and std::filesystem wrappers for the repository cache. A failing step throws
 * PlatformError::posix with the errno value and the path. The exceptions are itemExists and
 * createEmptyFile, which report through their return value and never throw.
 */
#include "Sonaric/Hub/Repository/FileOperations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric::fileops {

void throwFileError(const std::error_code& error, const std::filesystem::path& path) {
    throw platform::PlatformError::posix(error.value(), path.string());
}

void throwFileError(int errnum, const std::filesystem::path& path) {
    throw platform::PlatformError::posix(errnum, path.string());
}

bool itemExists(const std::filesystem::path& path) noexcept {
    struct stat info {};
    // lstat, not stat, so a symbolic link counts as existing even when its target is gone; any
    // lstat failure, not only ENOENT, reads as absent.
    return ::lstat(path.c_str(), &info) == 0;
}

void createDirectories(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throwFileError(error, directory);
    // create_directories accepts a symbolic link to a directory and reports nothing for a file that
    // is in the way on some library versions; the result must be a directory.
    if (!std::filesystem::is_directory(directory, error)) throwFileError(ENOTDIR, directory);
}

void removeItem(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // A vanished item is not an error, so removing twice, or removing a path that never existed,
    // succeeds.
    if (error && error != std::errc::no_such_file_or_directory) throwFileError(error, path);
}

bool createEmptyFile(const std::filesystem::path& path) noexcept {
    // O_EXCL makes the open fail when anything is already at the path, so an existing file is
    // never truncated; the descriptor is closed at once because only the file's existence matters.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The error names the destination path, not the source.
    if (::rename(from.c_str(), to.c_str()) != 0) throwFileError(errno, to);
}

}  // namespace sonaric::fileops
