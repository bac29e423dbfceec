/*
 * Tests BGRAConverter, which writes a VideoFrame as 4-byte BGRA pixels into a caller's buffer with
 * a given row pitch. Frames come either from the capture test source playing colour bars or from
 * hand-built 16x16 NV12 AVFrames with one flat colour. The checks cover bar colours for two
 * layouts and sizes, the frame's range and colour matrix being honoured by one reused converter,
 * and refusals that leave the destination untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Capture/BGRAConverter.hpp"
#include "tests/Platform/Capture/CaptureTestSupport.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using platform::BGRAConverter;
using platform::VideoFrame;

// Plain ints, so that EXPECT_NEAR can take differences and print the values.
struct BGRA {
    int b, g, r, a;
};

// Each pixel is 4 bytes in B, G, R, A order, and rows start every `bytesPerRow` bytes.
BGRA pixelAt(const std::vector<std::byte>& image, std::int64_t bytesPerRow, std::int64_t x, std::int64_t y) {
    const auto* p = reinterpret_cast<const unsigned char*>(image.data() + y * bytesPerRow + x * 4);
    return {p[0], p[1], p[2], p[3]};
}

// Opens a device on the test source, waits for the first frame, stops, then takes that frame under
// the recorder's lock; the result is an empty frame if none arrived.
VideoFrame firstFrame(const std::string& source) {
    platform::CaptureSettings settings;
    settings.testSource = source;
    auto device = platform::CaptureDevice::open(settings);
    capturetest::Recorder recorder;
    EXPECT_TRUE(device->startRunning(recorder.frameHandler(), recorder.failureHandler()));
    EXPECT_TRUE(recorder.waitFor([&] { return !recorder.frames.empty(); }));
    device->stopRunning();
    std::lock_guard lock(recorder.mutex);
    return recorder.frames.empty() ? VideoFrame() : std::move(recorder.frames.front());
}

// A 16x16 NV12 frame of one luma and chroma value.
VideoFrame flatNV12(int luma, int chromaB, int chromaR, AVColorRange range) {
    // NV12 holds a full luma plane plus one plane of Cb/Cr pairs at half resolution both ways, so
    // 8x8 pairs here.
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 16;
    frame->height = 16;
    frame->color_range = range;
    frame->colorspace = AVCOL_SPC_BT709;
    // Rows may be padded beyond the width, so every write below steps by linesize.
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int y = 0; y < 16; ++y) std::memset(frame->data[0] + y * frame->linesize[0], luma, 16);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            frame->data[1][y * frame->linesize[1] + 2 * x] = static_cast<uint8_t>(chromaB);
            frame->data[1][y * frame->linesize[1] + 2 * x + 1] = static_cast<uint8_t>(chromaR);
        }
    return VideoFrame(frame);
}

TEST(BGRAConverterTest, ColourBarsComeOutAtTheirColours) {
    // The top row of 75% bars: grey, yellow, cyan, green, magenta, red, blue.
    const BGRA bars[7] = {{191, 191, 191, 255}, {0, 191, 191, 255}, {191, 191, 0, 255}, {0, 191, 0, 255},
                          {191, 0, 191, 255},   {0, 0, 191, 255},   {191, 0, 0, 255}};
    for (const char* layout : {"yuyv422", "nv12"}) {
        for (auto [width, height] : {std::pair{640, 480}, std::pair{1280, 720}}) {
            SCOPED_TRACE(std::string(layout) + " " + std::to_string(width));
            // The test source leaves its frames untagged, and an untagged frame is read as BT.601
            // below high definition and BT.709 from there up: the HD bars carry BT.709 values and
            // start after a grey eighth of the width.
            const bool hd = height >= 720;
            auto frame = firstFrame(capturetest::bars(layout, width, height, hd ? "smptehdbars" : "smptebars"));
            ASSERT_TRUE(frame);
            // 64 bytes of padding per row, which the converter must skip rather than pack rows
            // together.
            const std::int64_t bytesPerRow = width * 4 + 64;  // padded rows are honoured
            std::vector<std::byte> image(static_cast<std::size_t>(bytesPerRow * height));
            BGRAConverter converter;
            ASSERT_TRUE(converter.convert(frame, image.data(), bytesPerRow));
            for (int bar = 0; bar < 7; ++bar) {
                // SD bars split the full width into seven; HD bars fill three quarters of it after
                // width/8. For example, at 1280 bar 0's centre is 160 + 68 = 228.
                const auto x = hd ? width / 8 + static_cast<std::int64_t>((bar + 0.5) * (width - width / 4) / 7)
                                  : static_cast<std::int64_t>((bar + 0.5) * width / 7);
                const auto got = pixelAt(image, bytesPerRow, x, height / 4);
                SCOPED_TRACE(bar);
                // Each channel may be off by up to 12 levels.
                EXPECT_NEAR(got.b, bars[bar].b, 12);
                EXPECT_NEAR(got.g, bars[bar].g, 12);
                EXPECT_NEAR(got.r, bars[bar].r, 12);
                EXPECT_EQ(got.a, 255);
            }
        }
    }
}

TEST(BGRAConverterTest, FollowsTheFramesRange) {
    struct Case {
        int luma;
        AVColorRange range;
        int expected;
    };
    // Studio range stretches 16–235 to 0–255, while full range passes luma through; neutral chroma
    // at 128 gives grey.
    const Case cases[] = {
        {16, AVCOL_RANGE_MPEG, 0},
        {235, AVCOL_RANGE_MPEG, 255},
        {16, AVCOL_RANGE_JPEG, 16},
        {235, AVCOL_RANGE_JPEG, 235},
    };
    BGRAConverter converter;  // one converter across changes of range
    for (const auto& c : cases) {
        SCOPED_TRACE(c.luma);
        auto frame = flatNV12(c.luma, 128, 128, c.range);
        std::vector<std::byte> image(16 * 16 * 4);
        ASSERT_TRUE(converter.convert(frame, image.data(), 16 * 4));
        const auto got = pixelAt(image, 64, 5, 5);
        EXPECT_NEAR(got.r, c.expected, 2);
        EXPECT_NEAR(got.g, c.expected, 2);
        EXPECT_NEAR(got.b, c.expected, 2);
    }
}

TEST(BGRAConverterTest, FollowsTheFramesMatrix) {
    // Pure red in studio range: BT.709 (Y 63, Cb 102, Cr 240) and BT.601 (Y 81, Cb 90, Cr 240).
    BGRAConverter converter;
    // Cr is 240 in both cases; only decoding with the tagged matrix turns each triple into pure
    // red.
    for (auto [spc, y, cb] : {std::tuple{AVCOL_SPC_BT709, 63, 102}, std::tuple{AVCOL_SPC_SMPTE170M, 81, 90}}) {
        auto frame = flatNV12(y, cb, 240, AVCOL_RANGE_MPEG);
        // Retags the frame, which flatNV12 builds as BT.709, before converting.
        frame.get()->colorspace = spc;
        std::vector<std::byte> image(16 * 16 * 4);
        ASSERT_TRUE(converter.convert(frame, image.data(), 64));
        const auto got = pixelAt(image, 64, 8, 8);
        EXPECT_NEAR(got.r, 255, 6) << spc;
        EXPECT_NEAR(got.g, 0, 6) << spc;
        EXPECT_NEAR(got.b, 0, 6) << spc;
    }
}

TEST(BGRAConverterTest, RefusesWhatItCannotConvertWithoutWriting) {
    BGRAConverter converter;
    // The 0x5a fill shows whether any refused call wrote a byte.
    std::vector<std::byte> image(16 * 16 * 4, std::byte{0x5a});
    auto frame = flatNV12(100, 128, 128, AVCOL_RANGE_MPEG);
    // 63 bytes per row is one byte short of 16 pixels × 4.
    EXPECT_FALSE(converter.convert(frame, image.data(), 16 * 4 - 1)) << "row too short";
    EXPECT_FALSE(converter.convert(VideoFrame(), image.data(), 64)) << "no frame";

    // Only the format and size are set; no pixel buffers are allocated for this frame.
    AVFrame* huge = av_frame_alloc();
    huge->format = AV_PIX_FMT_NV12;
    huge->width = BGRAConverter::maximumDimension + 1;
    huge->height = 2;
    EXPECT_FALSE(converter.convert(VideoFrame(huge), image.data(), 1 << 20)) << "wider than the limit";

    AVFrame* unknown = av_frame_alloc();
    // −1 is FFmpeg's AV_PIX_FMT_NONE, meaning no pixel layout.
    unknown->format = -1;
    unknown->width = 16;
    unknown->height = 16;
    EXPECT_FALSE(converter.convert(VideoFrame(unknown), image.data(), 64)) << "no pixel layout";
    for (auto b : image) ASSERT_EQ(b, std::byte{0x5a});
}

}  // namespace
