#include "Sonaric/Hub/Repository/FileOperations.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    if (error && error != std::errc::no_such_file_or_directory) throwFileError(error, path);
}

void writeAtomically(const std::filesystem::path& path, std::string_view content) {
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throwFileError(errno, path);
    auto fail = [&](int errnum) {
        ::close(fd);
        ::unlink(pattern.c_str());
        throwFileError(errnum, path);
    };
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(pattern.c_str());
        throwFileError(saved, path);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(pattern.c_str());
        throwFileError(saved, path);
    }
}

bool createEmptyFile(const std::filesystem::path& path) noexcept {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throwFileError(errno, to);
}

}  // namespace sonaric::fileops
