/*
 * Opens a file read-only, measures it with fstat and maps its whole contents privately. Where mmap
 * fails, it reads the bytes into a malloc'd block with pread instead. The destructor undoes
 * whichever path was taken, telling them apart by mapped_. An empty file yields an object with
 * null bytes and size 0, which the destructor leaves alone.
 */
#include "Sonaric/Core/Audio/MappedFileData.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric::detail {

std::shared_ptr<const MappedFileData> MappedFileData::map(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::PlatformError::posix(errno, path.string());
    // The descriptor is closed on every exit, the throws included; a mapping stays valid after its
    // descriptor is closed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw platform::PlatformError::posix(errno, path.string());
    std::shared_ptr<MappedFileData> data(new MappedFileData());
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a zero length, so an empty file returns here without mapping.
    if (size == 0) return data;
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address != MAP_FAILED) {
        data->bytes_ = static_cast<const std::byte*>(address);
        data->size_ = size;
        data->mapped_ = true;
        return data;
    }
    // Mapping refused (an exotic file system): read the bytes instead.
    auto* heap = static_cast<std::byte*>(std::malloc(size));
    if (!heap) throw platform::PlatformError::posix(ENOMEM, path.string());
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, heap + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Reaching end of file before `size` bytes counts as EIO; the buffer is freed before the
        // throw, since nothing else owns it yet.
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            std::free(heap);
            throw platform::PlatformError::posix(error, path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    data->bytes_ = heap;
    data->size_ = size;
    return data;
}

MappedFileData::~MappedFileData() {
    if (!bytes_) return;
    if (mapped_) {
        ::munmap(const_cast<std::byte*>(bytes_), size_);
    } else {
        std::free(const_cast<std::byte*>(bytes_));
    }
}

}  // namespace sonaric::detail
