#pragma once
// The whole contents of a file as read-only bytes, mapped into memory (or read into the heap where
// mapping is refused). The mapping is undone when the last holder lets go.

#include <cstddef>
#include <filesystem>
#include <memory>

namespace sonaric::detail {

class MappedFileData {
public:
    // Throws PlatformError (POSIX domain) when the file cannot be opened, measured or read.
    static std::shared_ptr<const MappedFileData> map(const std::filesystem::path& path);

    ~MappedFileData();
    MappedFileData(const MappedFileData&) = delete;
    MappedFileData& operator=(const MappedFileData&) = delete;

    const std::byte* bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }

private:
    MappedFileData() = default;

    const std::byte* bytes_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace sonaric::detail
