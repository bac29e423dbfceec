#pragma once
// VideoFrame: one decoded camera frame (an FFmpeg frame), owned and movable. Headers stay free of
// FFmpeg: code that needs the pixels includes libavutil itself and takes get().

#include <cstdint>
#include <memory>

struct AVFrame;

namespace platform {

class VideoFrame {
public:
    VideoFrame() = default;
    // Takes ownership of `frame`.
    explicit VideoFrame(AVFrame* frame) noexcept;
    ~VideoFrame();
    VideoFrame(VideoFrame&&) noexcept;
    VideoFrame& operator=(VideoFrame&&) noexcept;
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    explicit operator bool() const noexcept { return frame_ != nullptr; }
    AVFrame* get() const noexcept { return frame_; }
    std::int64_t width() const noexcept;
    std::int64_t height() const noexcept;

private:
    AVFrame* frame_ = nullptr;
};

}  // namespace platform
