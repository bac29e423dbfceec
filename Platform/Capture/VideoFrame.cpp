/*
 * Owns one AVFrame and frees it with av_frame_free on destruction and on move-assignment. A move
 * leaves the source null, and width and height report 0 for an empty frame.
 */
#include "Platform/Capture/VideoFrame.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <utility>

namespace platform {

VideoFrame::VideoFrame(AVFrame* frame) noexcept : frame_(frame) {}

VideoFrame::~VideoFrame() {
    av_frame_free(&frame_);
}

VideoFrame::VideoFrame(VideoFrame&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}

VideoFrame& VideoFrame::operator=(VideoFrame&& other) noexcept {
    // Without this check a self-move would free the frame and then take back the dangling pointer.
    if (this != &other) {
        av_frame_free(&frame_);
        frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
}

std::int64_t VideoFrame::width() const noexcept {
    return frame_ ? frame_->width : 0;
}
std::int64_t VideoFrame::height() const noexcept {
    return frame_ ? frame_->height : 0;
}

}  // namespace platform
