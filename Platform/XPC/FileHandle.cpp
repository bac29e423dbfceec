/*
 * Implements the shared descriptor handle: all copies share one Owner, whose atomic descriptor is
 * closed once, by closeFile() or when the last copy releases it.
 */
#include "Platform/XPC/FileHandle.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

#include "Platform/Foundation/PlatformError.hpp"

namespace xpc {

struct FileHandle::Owner {
    explicit Owner(int fd) : fd(fd) {}
    ~Owner() { close(); }
    void close() noexcept {
        // The atomic exchange lets closeFile() and the destructor meet on different threads and
        // still close the descriptor only once.
        int old = fd.exchange(-1);
        if (old >= 0) ::close(old);
    }
    std::atomic<int> fd;
};

FileHandle FileHandle::adopt(int fd) {
    FileHandle handle;
    if (fd >= 0) handle.owner_ = std::make_shared<Owner>(fd);
    return handle;
}

FileHandle FileHandle::duplicate(int fd) {
    // The copy takes the lowest free number from 3 up, so it never lands on standard input, output
    // or error.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw platform::PlatformError::posix(errno);
    return adopt(copy);
}

int FileHandle::fileDescriptor() const noexcept {
    return owner_ ? owner_->fd.load() : -1;
}

void FileHandle::closeFile() noexcept {
    if (owner_) owner_->close();
}

}  // namespace xpc
