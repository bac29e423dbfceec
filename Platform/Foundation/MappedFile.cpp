#include "Platform/Foundation/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

struct MappedFile::Mapping {
    std::filesystem::path path;
    void* address = nullptr;
    std::size_t length = 0;
    std::int64_t modified = 0;

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address != nullptr) ::munmap(address, length);
    }
};

MappedFile MappedFile::open(const std::filesystem::path& path, std::size_t maximumSize) {
    const std::string name = path.string();
    // Non-blocking: opening a FIFO must not wait for a writer (it is refused below).
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw PlatformError::fileReading(errno, name);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw PlatformError::fileReading(error, name);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw S_ISDIR(info.st_mode) ? PlatformError::fileReading(EISDIR, name) : PlatformError::notRegularFile(name);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maximumSize) {
        ::close(fd);
        throw PlatformError::fileTooLarge(name, maximumSize);
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->path = path;
    mapping->modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    if (info.st_size > 0) {
        const auto length = static_cast<std::size_t>(info.st_size);
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw PlatformError::fileReading(error, name);
        }
        mapping->address = address;
        mapping->length = length;
    }
    ::close(fd);  // the mapping keeps the file's pages reachable on its own

    MappedFile file;
    file.data_ = static_cast<const std::byte*>(mapping->address);
    file.size_ = mapping->length;
    file.mapping_ = std::move(mapping);
    return file;
}

std::int64_t MappedFile::modificationNanoseconds() const noexcept {
    return mapping_ ? mapping_->modified : 0;
}

const std::filesystem::path& MappedFile::path() const noexcept {
    static const std::filesystem::path none;
    return mapping_ ? mapping_->path : none;
}

}  // namespace platform
