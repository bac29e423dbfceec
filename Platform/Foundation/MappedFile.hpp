#pragma once
// A read-only memory map of a whole file, shared by its copies.
//
// Copies are cheap (a reference count) and keep the mapping alive; the map is released with the
// last copy. An empty file maps to an empty view (there is no zero-length map). The mapping is
// private and read-only: later writes by others to the file may or may not show through, and a file
// cut shorter while mapped makes reads past its new end fault, so map only files that stay as they are.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace platform {

class MappedFile {
public:
    // An empty view of no file.
    MappedFile() = default;

    // Maps the file, which must be a regular file (symbolic links followed) of at most `maximumSize`
    // bytes: the mapping is for large files from outside (weights, dictionaries), so it refuses what
    // FileIO::readRegularFile refuses, with the same PlatformError values (a FIFO or device 256
    // without waiting on it, a file over the limit 263 naming the path and the limit).
    static MappedFile open(const std::filesystem::path& path, std::size_t maximumSize);

    const std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    const std::filesystem::path& path() const noexcept;
    // The file's modification time when it was mapped, in nanoseconds since 1970 (0 for no file):
    // with the size, what tells a later reader whether the file changed since.
    std::int64_t modificationNanoseconds() const noexcept;

    // Drops this process's copy of the pages holding [offset, offset + length) (clamped to the file),
    // but the page that goes on past the range's end: a long read-only walk through a large file need
    // not keep every page it passed resident, and consecutive ranges drop each page once (with the
    // range holding its last byte). Nothing is lost: a later read brings the file's pages back.
    void releaseResidentPages(std::size_t offset, std::size_t length) const noexcept;

    // Copies [offset, offset + length) of the file (clamped to it) into `into` by reading the file
    // rather than the mapping, and returns the bytes copied: a few bytes read through the mapping map
    // the whole block of the system's file cache around them (2 MB for a large file), which a reader of
    // small headers spread over a large file would otherwise have to give back.
    std::size_t readAt(std::size_t offset, void* into, std::size_t length) const noexcept;

    // Whether [data, data + bytes) lies inside one mapping that open() made and a copy still holds:
    // such pages are read-only, private and never written, so dropping them from the process loses
    // nothing (they are read back from the file). Memory of any other kind gives false.
    static bool mapsRange(const void* data, std::size_t bytes) noexcept;

    // Where [data, data + bytes) lies inside one such mapping, copies it into `into` by reading the
    // file (as readAt does) and returns true; false, copying nothing, for memory of any other kind.
    // The caller holds a copy of the mapping meanwhile, as any reader of its bytes must. A first read
    // of a large file through its mapping maps the system's cached copy a page at a time, and on some
    // hosts each of those pages costs microseconds the first time this process touches it (a 1.2 GB
    // weight file: 0.7-0.9 s of one thread, 2 s of processor time on six), where reading it into
    // memory of large pages took 0.3-0.4 s of processor time.
    static bool copyMapped(const void* data, std::size_t bytes, void* into) noexcept;

    // True when both views share one mapping.
    bool sharesMappingWith(const MappedFile& other) const noexcept {
        return mapping_ != nullptr && mapping_ == other.mapping_;
    }

private:
    struct Mapping;
    std::shared_ptr<const Mapping> mapping_;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
