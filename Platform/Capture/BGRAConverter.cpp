/*
 * Converts one decoded frame per call into packed BGRA through a cached libswscale context.
 * convert() checks the frame and destination, then takes the source matrix from swsColorspace. The
 * range comes from the frame's colour range or its pixel layout. The context is rebuilt only when
 * size, pixel format, matrix or range differ from the values it was built for; the six members
 * form that cache key. A failed rebuild leaves the key unmatched, so the next call tries again.
 */
#include "Platform/Capture/BGRAConverter.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace platform {
namespace {

// The matrix a frame's samples were encoded with. Cameras often leave it unspecified; such frames
// follow the usual rule: BT.709 from high definition up, BT.601 below.
int swsColorspace(const AVFrame& frame) {
    switch (frame.colorspace) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        default:
            // Unspecified or other matrices fall back on height: a 1280x720 frame gets BT.709, a
            // 640x480 frame BT.601.
            return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// The J layouts are full range by definition, even when the frame's color_range is left
// unspecified.
bool isFullRangeLayout(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

}  // namespace

BGRAConverter::~BGRAConverter() {
    sws_freeContext(context_);
}

bool BGRAConverter::convert(const VideoFrame& videoFrame, std::byte* destination, std::int64_t bytesPerRow) {
    const AVFrame* frame = videoFrame.get();
    if (frame == nullptr || destination == nullptr) return false;
    if (frame->width <= 0 || frame->height <= 0 || frame->width > maximumDimension || frame->height > maximumDimension)
        return false;
    // Each BGRA pixel is 4 bytes, so a 640-wide frame needs at least 2560 bytes per row. The upper
    // bound exists because libswscale takes strides as int.
    if (bytesPerRow < std::int64_t{frame->width} * 4 || bytesPerRow > INT32_MAX) return false;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // An unknown enum value has no descriptor and is refused before libswscale sees it.
    if (av_pix_fmt_desc_get(format) == nullptr || !sws_isSupportedInput(format)) return false;

    const int colorspace = swsColorspace(*frame);
    const int fullRange = (frame->color_range == AVCOL_RANGE_JPEG || isFullRangeLayout(format)) ? 1 : 0;
    if (context_ == nullptr || width_ != frame->width || height_ != frame->height || format_ != frame->format ||
        colorspace_ != colorspace || range_ != fullRange) {
        sws_freeContext(context_);
        // Same size in and out: the scaler only converts, and point sampling avoids the filter setup.
        context_ = sws_getContext(frame->width, frame->height, format, frame->width, frame->height, AV_PIX_FMT_BGRA,
                                  SWS_POINT, nullptr, nullptr, nullptr);
        // The key is cleared before the context is known to work, so a failure below never leaves
        // a key that matches a missing context.
        width_ = height_ = 0;
        format_ = -1;
        if (context_ == nullptr) return false;
        // The source matrix is set with the frame's range, a full output range, brightness 0, and
        // contrast and saturation of 1 << 16. That is 1.0 in the 16.16 fixed point these take, so
        // colours are only converted, not adjusted.
        const int* coefficients = sws_getCoefficients(colorspace);
        // Output is full-range RGB; the destination table is unused for RGB output.
        if (sws_setColorspaceDetails(context_, coefficients, fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                     1 << 16, 1 << 16) < 0) {
            sws_freeContext(context_);
            context_ = nullptr;
            return false;
        }
        width_ = frame->width;
        height_ = frame->height;
        format_ = frame->format;
        colorspace_ = colorspace;
        range_ = fullRange;
    }
    // BGRA is packed, so only the first plane and stride are used.
    uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(destination), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(bytesPerRow), 0, 0, 0};
    // sws_scale returns the height of the output slice; success means every row was written.
    return sws_scale(context_, frame->data, frame->linesize, 0, frame->height, planes, strides) == frame->height;
}

}  // namespace platform
