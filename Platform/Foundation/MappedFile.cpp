#include "Platform/Foundation/MappedFile.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

namespace {

// The live mappings, for mapsRange(). Never destroyed: files held by static objects are unmapped
// during the process's exit, in no fixed order with this file's statics.
struct LiveMappings {
    struct Range {
        std::uintptr_t begin = 0, end = 0;
        int fd = -1;  // the mapped file, open until the range is forgotten
    };
    std::mutex mutex;
    std::vector<Range> ranges;
};

LiveMappings& liveMappings() {
    static auto* live = new LiveMappings;
    return *live;
}

}  // namespace

struct MappedFile::Mapping {
    std::filesystem::path path;
    void* address = nullptr;
    std::size_t length = 0;
    std::int64_t modified = 0;
    int fd = -1;  // the mapped file itself, for readAt()

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address != nullptr) {
            // Forgotten before the addresses can be handed out again.
            LiveMappings& live = liveMappings();
            {
                std::lock_guard guard(live.mutex);
                std::erase_if(live.ranges, [&](const LiveMappings::Range& range) {
                    return range.begin == reinterpret_cast<std::uintptr_t>(address);
                });
            }
            ::munmap(address, length);
        }
        if (fd >= 0) ::close(fd);
    }
};

MappedFile MappedFile::open(const std::filesystem::path& path, std::size_t maximumSize) {
    const std::string name = path.string();
    const auto opened = FileIO::openRegularFile(path);
    const int fd = opened.descriptor;
    const struct stat& info = opened.status;
    if (opened.size > maximumSize) {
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
        mapping->fd = fd;
        LiveMappings& live = liveMappings();
        std::lock_guard guard(live.mutex);
        const auto begin = reinterpret_cast<std::uintptr_t>(address);
        live.ranges.push_back({begin, begin + length, fd});
    } else {
        ::close(fd);
    }

    MappedFile file;
    file.data_ = static_cast<const std::byte*>(mapping->address);
    file.size_ = mapping->length;
    file.mapping_ = std::move(mapping);
    return file;
}

namespace {

// The live mapping holding all of [data, data + bytes), if any (under the registry's lock).
const LiveMappings::Range* rangeHolding(const LiveMappings& live, const void* data, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    if (data == nullptr || bytes == 0 || begin + bytes < begin) return nullptr;
    const auto found = std::find_if(live.ranges.begin(), live.ranges.end(), [&](const LiveMappings::Range& range) {
        return begin >= range.begin && begin + bytes <= range.end;
    });
    return found == live.ranges.end() ? nullptr : &*found;
}

// Reads [offset, offset + length) of the file open as `fd` into `into`; the bytes read (fewer where
// the file cannot be read, or is shorter now).
std::size_t readFile(int fd, std::size_t offset, unsigned char* into, std::size_t length) noexcept {
    std::size_t done = 0;
    while (fd >= 0 && done < length) {
        const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

bool MappedFile::mapsRange(const void* data, std::size_t bytes) noexcept {
    LiveMappings& live = liveMappings();
    std::lock_guard guard(live.mutex);
    return rangeHolding(live, data, bytes) != nullptr;
}

bool MappedFile::copyMapped(const void* data, std::size_t bytes, void* into) noexcept {
    int fd = -1;
    std::size_t offset = 0;
    {
        LiveMappings& live = liveMappings();
        std::lock_guard guard(live.mutex);
        const LiveMappings::Range* range = rangeHolding(live, data, bytes);
        if (range == nullptr) return false;
        fd = range->fd;
        offset = reinterpret_cast<std::uintptr_t>(data) - range->begin;
    }
    // The caller reads the mapping itself otherwise, so it holds a copy of it meanwhile: the file
    // stays open for as long.
    const std::size_t done = readFile(fd, offset, static_cast<unsigned char*>(into), bytes);
    if (done < bytes)
        std::memcpy(static_cast<unsigned char*>(into) + done, static_cast<const std::byte*>(data) + done, bytes - done);
    return true;
}

std::int64_t MappedFile::modificationNanoseconds() const noexcept {
    return mapping_ ? mapping_->modified : 0;
}

void MappedFile::releaseResidentPages(std::size_t offset, std::size_t length) const noexcept {
    if (data_ == nullptr || offset >= size_) return;
    const std::size_t end = size_ - offset < length ? size_ : offset + length;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The mapping starts on a page boundary.
    const std::size_t first = offset / page * page;
    const std::size_t last = end == size_ ? (end + page - 1) / page * page : end / page * page;
    if (last <= first) return;
    // A private, never written, read-only mapping: dropping its pages keeps the file's contents.
    ::madvise(const_cast<std::byte*>(data_) + first, last - first, MADV_DONTNEED);
}

std::size_t MappedFile::readAt(std::size_t offset, void* into, std::size_t length) const noexcept {
    if (data_ == nullptr || offset >= size_) return 0;
    length = std::min(length, size_ - offset);
    auto* out = static_cast<unsigned char*>(into);
    const std::size_t done = readFile(mapping_->fd, offset, out, length);
    // Whatever the file did not give (it cannot be read again, or was cut short) comes from the
    // mapping, as any other reader of it gets it.
    if (done < length) std::memcpy(out + done, data_ + offset + done, length - done);
    return length;
}

const std::filesystem::path& MappedFile::path() const noexcept {
    static const std::filesystem::path none;
    return mapping_ ? mapping_->path : none;
}

}  // namespace platform
