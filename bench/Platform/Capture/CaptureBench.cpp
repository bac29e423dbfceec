// Conversion of camera frames into pooled BGRA surfaces, per frame: YUYV and NV12 at 640x480 and
// 1280x720 from the lavfi test source, and MJPEG decoding on its own. Run on one core:
//   taskset -c 2 build/release/bench/Platform/Capture/CaptureBench

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Platform/Capture/BGRAConverter.hpp"
#include "Platform/Capture/CaptureDevice.hpp"
#include "Platform/Capture/SurfacePool.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// The first frame of the lavfi test source in the given layout (also used by the delivery benchmark).
platform::VideoFrame captureBenchTestFrame(const char* layout, int width, int height) {
    // Builds the lavfi filter from the arguments: "nv12", 1280, 720 gives
    // "smptebars=size=1280x720:rate=100,format=nv12".
    platform::CaptureSettings settings;
    settings.testSource =
        "smptebars=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=100,format=" + layout;
    auto device = platform::CaptureDevice::open(settings);
    std::mutex mutex;
    std::condition_variable arrived;
    platform::VideoFrame frame;
    // Frames arrive on the device's callback, which captures the locals below by reference. The
    // mutex guards `frame`, and only the first frame is kept, so later deliveries cannot replace
    // it. Capture failures are ignored here; the bounded wait below covers them.
    device->startRunning(
        [&](platform::VideoFrame f) {
            std::lock_guard lock(mutex);
            if (!frame) frame = std::move(f);
            arrived.notify_all();
        },
        [](platform::CaptureFailure) {});
    {
        std::unique_lock lock(mutex);
        // Waits at most 30 seconds. The predicate also handles a frame that arrived before the
        // wait began.
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return bool(frame); });
    }
    // The device is stopped before the locals its callback refers to go out of scope. This happens
    // on the failure path too, before the throw.
    device->stopRunning();
    if (!frame) throw std::runtime_error("no frame from the test source");
    return frame;
}

namespace {

platform::VideoFrame testFrame(const char* layout, int width, int height) {
    return captureBenchTestFrame(layout, width, height);
}

// The frame is captured once, outside the timed loop. Each iteration times taking a lease from the
// pool, converting into its surface with the surface's own row stride, and giving the lease back.
void ConvertIntoPooledSurface(benchmark::State& state, const char* layout, int width, int height) {
    auto frame = testFrame(layout, width, height);
    platform::BGRAConverter converter;
    platform::SurfacePool pool;
    for (auto _ : state) {
        auto lease = pool.acquire(width, height);
        if (!lease || !converter.convert(frame, lease->surface.baseAddress(), lease->surface.bytesPerRow()))
            state.SkipWithError("conversion failed");
        pool.release(*lease);
    }
    // One item per iteration, so the items rate is frames converted per second.
    state.SetItemsProcessed(state.iterations());
}
// The arguments after the label are the layout, width and height passed to
// ConvertIntoPooledSurface.
BENCHMARK_CAPTURE(ConvertIntoPooledSurface, yuyv_640x480, "yuyv422", 640, 480)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConvertIntoPooledSurface, nv12_640x480, "nv12", 640, 480)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConvertIntoPooledSurface, yuyv_1280x720, "yuyv422", 1280, 720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConvertIntoPooledSurface, nv12_1280x720, "nv12", 1280, 720)->Unit(benchmark::kMillisecond);

// One MJPEG frame as a camera sends it, decoded again and again (conversion not included).
void DecodeMJPEG(benchmark::State& state) {
    // The frame is captured as yuvj422p at 1280x720, which is the pixel format and size the
    // encoder is given below.
    auto frame = testFrame("yuvj422p", 1280, 720);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!encoder || !decoder) {
        state.SkipWithError("no MJPEG codec");
        return;
    }
    AVCodecContext* enc = avcodec_alloc_context3(encoder);
    enc->width = 1280;
    enc->height = 720;
    enc->pix_fmt = AV_PIX_FMT_YUVJ422P;
    enc->time_base = {1, 30};
    AVPacket* packet = av_packet_alloc();
    // Gives the single frame a timestamp in the encoder's 1/30 time base.
    frame.get()->pts = 0;
    // Encodes the frame once into the packet that the loop decodes again and again.
    if (avcodec_open2(enc, encoder, nullptr) < 0 || avcodec_send_frame(enc, frame.get()) < 0 ||
        avcodec_receive_packet(enc, packet) < 0) {
        state.SkipWithError("cannot encode the test frame");
    } else {
        AVCodecContext* dec = avcodec_alloc_context3(decoder);
        // One decoding thread, so the figures are those of one core, as the taskset run in the
        // header expects.
        dec->thread_count = 1;
        avcodec_open2(dec, decoder, nullptr);
        AVFrame* out = av_frame_alloc();
        for (auto _ : state) {
            // Each iteration sends the same packet and takes one frame back. The result of
            // send_packet is not checked; a failure shows up in receive_frame.
            avcodec_send_packet(dec, packet);
            if (avcodec_receive_frame(dec, out) < 0) state.SkipWithError("decoding failed");
        }
        av_frame_free(&out);
        avcodec_free_context(&dec);
        state.SetItemsProcessed(state.iterations());
    }
    av_packet_free(&packet);
    avcodec_free_context(&enc);
}
BENCHMARK(DecodeMJPEG)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main for the benchmarks registered in this file.
BENCHMARK_MAIN();
