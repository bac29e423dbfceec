#pragma once
// BGRAConverter: turns a decoded frame of any pixel layout (YUYV, NV12, planar YUV, RGB, ...) into
// 32-bit BGRA with full-range sRGB values, using the frame's own colour matrix and range so that
// studio-range BT.601 and BT.709 sources come out with the same colours.
//
//   platform::BGRAConverter converter;
//   converter.convert(frame, surface.baseAddress(), surface.bytesPerRow());
//
// The scaler context is kept between frames and rebuilt only when the source changes. One converter
// belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "Platform/Capture/VideoFrame.hpp"

struct SwsContext;

namespace platform {

class BGRAConverter {
public:
    // Frames wider or taller than this are refused.
    static constexpr std::int64_t maximumDimension = 8192;

    BGRAConverter() = default;
    ~BGRAConverter();
    BGRAConverter(const BGRAConverter&) = delete;
    BGRAConverter& operator=(const BGRAConverter&) = delete;

    // Writes width x height BGRA pixels, rows `bytesPerRow` apart (at least width * 4), into
    // `destination`. Returns false, writing nothing, for an empty or oversized frame, a pixel
    // layout the scaler cannot read, or a destination row too short.
    bool convert(const VideoFrame& frame, std::byte* destination, std::int64_t bytesPerRow);

private:
    SwsContext* context_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;
    int colorspace_ = -1;
    int range_ = -1;
};

}  // namespace platform
