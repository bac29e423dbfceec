#pragma once
// Surface: a block of pixels shared between processes without a copy, the way image surfaces travel
// in messages: a memfd with its width, height, bytes per row, pixel format and colour space.
//
//   auto surface = xpc::Surface::create(640, 480, 640 * 4, xpc::Surface::pixelFormat32BGRA, "sRGB");
//   std::memcpy(surface.baseAddress(), pixels, surface.allocationSize());
//   proxy->call("receiveFrame:reply:", {surface}, [](xpc::Arguments) { /* done with the frame */ });
//
// - The memory is sealed against shrinking and growing when it is made, and a received surface must
//   carry that seal: a peer that could shrink shared memory under us would turn our next read into a
//   crash. A descriptor that is not a sealed memfd, or is smaller than its geometry, is refused.
// - Both sides map the same memory: writes by one are seen by the other. Copies of a Surface share
//   one mapping, which goes with the last copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/XPC/FileHandle.hpp"

namespace xpc {

class Surface {
public:
    // 'BGRA': 32-bit blue, green, red, alpha.
    static constexpr std::uint32_t pixelFormat32BGRA = 0x42475241;
    static constexpr std::int64_t maximumDimension = 16384;
    static constexpr std::size_t maximumColorSpaceLength = 256;

    Surface() = default;

    // A new zero-filled surface of height * bytesPerRow bytes, mapped read-write. Throws
    // std::invalid_argument for a geometry outside the limits, a POSIX platform error when the memory
    // cannot be made.
    static Surface create(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow, std::uint32_t pixelFormat,
                          std::string colorSpace);

    // A surface over a received descriptor. Gives nothing and sets `problem` when the descriptor is
    // not a sealed memfd large enough for the geometry, or the geometry is outside the limits.
    static std::optional<Surface> adopt(FileHandle memory, std::int64_t width, std::int64_t height,
                                        std::int64_t bytesPerRow, std::uint32_t pixelFormat, std::string colorSpace,
                                        std::string& problem);

    explicit operator bool() const noexcept { return storage_ != nullptr; }

    std::int64_t width() const noexcept;
    std::int64_t height() const noexcept;
    std::int64_t bytesPerRow() const noexcept;
    std::uint32_t pixelFormat() const noexcept;
    const std::string& colorSpace() const noexcept;
    // height * bytesPerRow: the bytes the pixels occupy.
    std::size_t allocationSize() const noexcept;

    // The mapped pixels (allocationSize() bytes). Writing is allowed only when isWritable().
    std::byte* baseAddress() const noexcept;
    bool isWritable() const noexcept;

    // The memfd itself, for sending or for mapping elsewhere.
    const FileHandle& fileHandle() const noexcept;

    struct Storage;

private:
    std::shared_ptr<const Storage> storage_;
};

}  // namespace xpc
