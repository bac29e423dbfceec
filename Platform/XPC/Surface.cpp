/*
 * Creates and receives pixel memory shared between processes. create makes a sealed memfd of
 * height * bytesPerRow bytes and maps it read-write. adopt checks a received descriptor's
 * geometry, seals and size, then maps it with whatever write access the descriptor allows. Both
 * run geometryProblem first and hand the descriptor to map, which builds the shared Storage that
 * copies of a Surface point to, so the mapping lasts until the last reference goes. For a
 * default-constructed Surface with no storage, every accessor answers zero, false, null or an
 * empty object.
 */
#include "Platform/XPC/Surface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

#include "Platform/Foundation/PlatformError.hpp"

namespace xpc {

struct Surface::Storage {
    // When mmap failed, base stays null and nothing is unmapped; otherwise munmap gets the same
    // size that map passed to mmap.
    ~Storage() {
        if (base != nullptr) ::munmap(base, size);
    }
    FileHandle memory;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    std::uint32_t pixelFormat = 0;
    std::string colorSpace;
    // Bytes mapped: height * bytesPerRow. For an adopted memfd this may be less than the
    // descriptor's size.
    std::size_t size = 0;
    std::byte* base = nullptr;
    // True for every created surface; for an adopted one, only when the descriptor is read-write
    // and carries no write seal.
    bool writable = false;
};

namespace {

// The checks both ends make, so a sender cannot make what a receiver would refuse.
std::optional<std::string> geometryProblem(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                                           const std::string& colorSpace) {
    // These limits also bound the arithmetic. With both dimensions at most 16384 and bytesPerRow
    // at most width * 16, width * 16 cannot overflow and the largest allocation is 16384 * 262144
    // bytes (4 GiB). For width 640 the accepted bytesPerRow runs from 640 to 10240.
    if (width < 1 || height < 1 || width > Surface::maximumDimension || height > Surface::maximumDimension)
        return "surface dimensions out of range";
    // At least one byte per pixel, at most sixteen (four 32-bit float channels).
    if (bytesPerRow < width || bytesPerRow > width * 16) return "surface bytes per row out of range";
    if (colorSpace.size() > Surface::maximumColorSpaceLength) return "surface colour space name too long";
    return std::nullopt;
}

// Maps the first height * bytesPerRow bytes MAP_SHARED, so writes reach the other process. The
// descriptor and geometry move into the new Storage only after mmap succeeds; a failed mmap throws
// a POSIX platform error built from errno.
std::shared_ptr<Surface::Storage> map(FileHandle memory, std::int64_t width, std::int64_t height,
                                      std::int64_t bytesPerRow, std::uint32_t pixelFormat, std::string colorSpace,
                                      bool writable) {
    auto storage = std::make_shared<Surface::Storage>();
    storage->size = static_cast<std::size_t>(height) * static_cast<std::size_t>(bytesPerRow);
    int protection = PROT_READ | (writable ? PROT_WRITE : 0);
    void* base = ::mmap(nullptr, storage->size, protection, MAP_SHARED, memory.fileDescriptor(), 0);
    if (base == MAP_FAILED) throw platform::PlatformError::posix(errno);
    storage->base = static_cast<std::byte*>(base);
    storage->writable = writable;
    storage->memory = std::move(memory);
    storage->width = width;
    storage->height = height;
    storage->bytesPerRow = bytesPerRow;
    storage->pixelFormat = pixelFormat;
    storage->colorSpace = std::move(colorSpace);
    return storage;
}

}  // namespace

Surface Surface::create(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow, std::uint32_t pixelFormat,
                        std::string colorSpace) {
    if (auto problem = geometryProblem(width, height, bytesPerRow, colorSpace)) throw std::invalid_argument(*problem);
    // MFD_ALLOW_SEALING is what lets the fcntl below add seals, and MFD_CLOEXEC keeps the
    // descriptor out of programs this process execs.
    auto memory = FileHandle::adopt(::memfd_create("xpc-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory) throw platform::PlatformError::posix(errno);
    const off_t size = static_cast<off_t>(height) * static_cast<off_t>(bytesPerRow);
    // The size is set before sealing because F_SEAL_GROW and F_SEAL_SHRINK then forbid any
    // ftruncate, including this one. The bytes it adds read as zero.
    if (::ftruncate(memory.fileDescriptor(), size) != 0 ||
        ::fcntl(memory.fileDescriptor(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        throw platform::PlatformError::posix(errno);
    Surface surface;
    surface.storage_ = map(std::move(memory), width, height, bytesPerRow, pixelFormat, std::move(colorSpace), true);
    return surface;
}

std::optional<Surface> Surface::adopt(FileHandle memory, std::int64_t width, std::int64_t height,
                                      std::int64_t bytesPerRow, std::uint32_t pixelFormat, std::string colorSpace,
                                      std::string& problem) {
    // These are the same limits create applies, so a peer's geometry cannot make map compute a
    // size above 4 GiB.
    if (auto geometry = geometryProblem(width, height, bytesPerRow, colorSpace)) {
        problem = *geometry;
        return std::nullopt;
    }
    const int fd = memory.fileDescriptor();
    // Only a memfd answers F_GET_SEALS; the shrink seal is what makes mapping it safe.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        problem = "surface memory is not a memfd sealed against shrinking";
        return std::nullopt;
    }
    struct stat info {};
    // The size is compared unsigned only after st_size is checked non-negative. A memfd larger
    // than needed is accepted, and only its first `needed` bytes are mapped.
    const auto needed = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(bytesPerRow);
    if (::fstat(fd, &info) != 0 || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) < needed) {
        problem = "surface memory is smaller than its geometry";
        return std::nullopt;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // mmap refuses a shared writable mapping of a read-only descriptor or of a write-sealed memfd,
    // so such memory is mapped read-only instead of failing.
    const bool writable =
        flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0;
    Surface surface;
    // An exception derived from std::exception that map throws is turned into `problem`, so adopt
    // reports this refusal the same way as the others instead of throwing.
    try {
        surface.storage_ =
            map(std::move(memory), width, height, bytesPerRow, pixelFormat, std::move(colorSpace), writable);
    } catch (const std::exception& error) {
        problem = std::string("surface memory cannot be mapped: ") + error.what();
        return std::nullopt;
    }
    return surface;
}

std::int64_t Surface::width() const noexcept {
    return storage_ ? storage_->width : 0;
}
std::int64_t Surface::height() const noexcept {
    return storage_ ? storage_->height : 0;
}
std::int64_t Surface::bytesPerRow() const noexcept {
    return storage_ ? storage_->bytesPerRow : 0;
}
std::uint32_t Surface::pixelFormat() const noexcept {
    return storage_ ? storage_->pixelFormat : 0;
}
const std::string& Surface::colorSpace() const noexcept {
    // A function-local static keeps the reference returned for an empty Surface valid after the
    // call; fileHandle below does the same.
    static const std::string none;
    return storage_ ? storage_->colorSpace : none;
}
std::size_t Surface::allocationSize() const noexcept {
    return storage_ ? storage_->size : 0;
}
std::byte* Surface::baseAddress() const noexcept {
    return storage_ ? storage_->base : nullptr;
}
bool Surface::isWritable() const noexcept {
    return storage_ && storage_->writable;
}
const FileHandle& Surface::fileHandle() const noexcept {
    static const FileHandle none;
    return storage_ ? storage_->memory : none;
}

}  // namespace xpc
