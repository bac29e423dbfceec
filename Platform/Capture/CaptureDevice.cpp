/*
 * Opens a V4L2 camera or a lavfi test graph through libavformat and libavcodec, then reads it on a
 * thread of its own. open() picks and probes the node, opens the input, finds the best video
 * stream and opens its decoder. startRunning() starts a thread that runs Impl::read: packets go
 * through decode() to the frame handler, and "no data yet" answers become stall or unplug checks.
 * The first failure is reported once. Impl is shared by the device and the thread. Its mutex
 * guards stopRequested, so sleeps wake on stop, and it also guards failed.
 */
#include "Platform/Capture/CaptureDevice.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// call_once makes concurrent opens register just once. open() calls this first so that the lavfi
// and video4linux2 inputs can be found by name.
void registerDevices() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The service logs nothing; FFmpeg's own chatter would go to stderr.
        av_log_set_level(AV_LOG_QUIET);
        avdevice_register_all();
    });
}

// The whole text must be decimal digits: "12" gives 12, while "", "12ms", "-1" and values beyond
// 64 bits give nothing.
std::optional<std::uint64_t> parseCount(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Closes the descriptor on every return path of probeNode.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Interrupted calls are retried; any other failure returns with errno set.
int ioctlRetrying(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// What a node says about itself: nothing when it is no V4L2 video capture device.
struct NodeInfo {
    std::string busInfo;
    bool offers640x480 = false;
};

// When V4L2_CAP_DEVICE_CAPS is set, capabilities describes the whole device and device_caps
// describes this node. Using device_caps keeps a camera's metadata node from passing as a capture
// node.
std::optional<NodeInfo> queryCaptureNode(int fd) {
    v4l2_capability capability{};
    if (ioctlRetrying(fd, VIDIOC_QUERYCAP, &capability) < 0) return std::nullopt;
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
    NodeInfo info;
    // bus_info need not end in a NUL, so its length is bounded by the array.
    info.busInfo.assign(reinterpret_cast<const char*>(capability.bus_info),
                        strnlen(reinterpret_cast<const char*>(capability.bus_info), sizeof capability.bus_info));
    // Bounded: a driver that never ends its lists cannot hold us here.
    for (std::uint32_t f = 0; f < 64 && !info.offers640x480; ++f) {
        v4l2_fmtdesc format{};
        format.index = f;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // An index past the last format ends the list with an error.
        if (ioctlRetrying(fd, VIDIOC_ENUM_FMT, &format) < 0) break;
        for (std::uint32_t s = 0; s < 256; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = format.pixelformat;
            if (ioctlRetrying(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
            // A discrete size must match exactly. A stepwise or continuous entry is the only entry
            // and gives a range, so the size loop ends after it.
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                if (size.discrete.width == 640 && size.discrete.height == 480) info.offers640x480 = true;
            } else {
                const auto& w = size.stepwise;
                if (w.min_width <= 640 && w.max_width >= 640 && w.min_height <= 480 && w.max_height >= 480)
                    info.offers640x480 = true;
                break;
            }
            if (info.offers640x480) break;
        }
    }
    return info;
}

// The node is checked as a character device both before and after opening. The fstat on the open
// descriptor catches a node replaced between the two calls. O_NONBLOCK keeps the open itself from
// waiting on the driver.
std::optional<NodeInfo> probeNode(const std::string& node) {
    // Only character devices are opened: a FIFO or a file named by a setting is refused unopened.
    struct stat before {};
    if (::stat(node.c_str(), &before) != 0 || !S_ISCHR(before.st_mode)) return std::nullopt;
    Descriptor d;
    d.fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (d.fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(d.fd, &status) != 0 || !S_ISCHR(status.st_mode)) return std::nullopt;
    return queryCaptureNode(d.fd);
}

// read() uses this to notice an unplugged camera: its node leaves /dev.
bool nodeExists(const std::string& node) {
    struct stat status {};
    return ::stat(node.c_str(), &status) == 0;
}

}  // namespace

// Splits at the first colon. "runtime:3" fails after the third frame, and "disconnection:0"
// reports noCamera before any frame. "runtime:" and "foo:3" give nothing.
std::optional<CaptureFault> CaptureFault::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto kind = text.substr(0, colon);
    const auto count = parseCount(text.substr(colon + 1));
    if (!count) return std::nullopt;
    CaptureFault fault;
    fault.afterFrames = *count;
    if (kind == "runtime")
        fault.failure = CaptureFailure::runtimeFailure;
    else if (kind == "interruption")
        fault.failure = CaptureFailure::interrupted;
    else if (kind == "disconnection")
        fault.failure = CaptureFailure::noCamera;
    else
        return std::nullopt;
    return fault;
}

// An empty fault or stall setting counts as unset. A stall limit must be 1 to 3,600,000 ms, so
// "250" gives 250 ms and "0" throws.
CaptureSettings CaptureSettings::fromEnvironment() {
    CaptureSettings settings;
    if (const char* source = std::getenv("HALVANE_CAMERA_TEST_SOURCE")) settings.testSource = source;
    if (const char* node = std::getenv("HALVANE_CAMERA_DEVICE")) settings.deviceNode = node;
    if (const char* fault = std::getenv("HALVANE_CAMERA_TEST_FAULT"); fault && *fault) {
        settings.fault = CaptureFault::parse(fault);
        if (!settings.fault)
            throw CaptureError(CaptureFailure::configuration,
                               "HALVANE_CAMERA_TEST_FAULT is not runtime:N, interruption:N or disconnection:N");
    }
    if (const char* stall = std::getenv("HALVANE_CAMERA_STALL_MS"); stall && *stall) {
        auto value = parseCount(stall);
        if (!value || *value == 0 || *value > 3'600'000)
            throw CaptureError(CaptureFailure::configuration, "HALVANE_CAMERA_STALL_MS is not a count of milliseconds");
        settings.stallLimit = std::chrono::milliseconds(*value);
    }
    return settings;
}

// Only names "video" followed by a number up to 4096 are taken. The error_code overload makes an
// unreadable /dev yield no entries instead of throwing.
std::vector<std::string> videoCaptureNodes() {
    std::vector<std::pair<int, std::string>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0) continue;
        auto number = parseCount(std::string_view(name).substr(5));
        if (!number || *number > 4096) continue;
        found.emplace_back(static_cast<int>(*number), entry.path().string());
    }
    // Sorting by number puts video2 before video10, which a string sort would not.
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& [number, path] : found)
        if (probeNode(path)) nodes.push_back(path);
    return nodes;
}

// State shared by the device and its reading thread. running is atomic so isRunning() needs no
// lock, and failed is read and written under mutex. framesRead counts frames handed to the
// handler, and gapsLeft counts the "no data yet" answers still due before the next packet.
struct CaptureDevice::Impl {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    int streamIndex = -1;
    std::string uniqueID;
    std::string node;  // empty for the test source
    bool paced = false;
    std::optional<CaptureFault> fault;
    CaptureGaps gaps;
    std::uint32_t gapsLeft = 0;
    std::chrono::milliseconds stallLimit{5000};
    std::uint64_t framesRead = 0;

    std::thread thread;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    bool failed = false;
    std::mutex mutex;
    std::condition_variable wake;

    ~Impl() {
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    // Waits until `deadline` unless asked to stop; true when asked to stop.
    bool sleepUntil(SteadyClock::time_point deadline) {
        // The lock pairs with stopRunning(), which sets stopRequested under the same mutex, so a
        // notify cannot slip between the predicate check and the wait.
        std::unique_lock lock(mutex);
        return wake.wait_until(lock, deadline, [&] { return stopRequested.load(); });
    }

    // The next packet, or AVERROR(EAGAIN) while the source has none yet.
    int readPacket(AVPacket* packet) {
        // With beforeEachFrame 2, a read returns a packet and sets gapsLeft to 2. The next two
        // calls answer EAGAIN, and the third reads again. Once framesRead reaches
        // stallAfterFrames, only EAGAIN comes back.
        if (gaps.stallAfterFrames && framesRead >= *gaps.stallAfterFrames) return AVERROR(EAGAIN);
        if (gapsLeft > 0) {
            --gapsLeft;
            return AVERROR(EAGAIN);
        }
        gapsLeft = gaps.beforeEachFrame;
        return av_read_frame(format, packet);
    }
    void read(const FrameHandler& onFrame, const FailureHandler& onFailure);
    std::optional<CaptureFailure> decode(AVPacket* packet, const FrameHandler& onFrame, SteadyClock::time_point& start,
                                         std::int64_t& firstPts);
};

std::optional<CaptureFailure> CaptureDevice::Impl::decode(AVPacket* packet, const FrameHandler& onFrame,
                                                          SteadyClock::time_point& start, std::int64_t& firstPts) {
    if (avcodec_send_packet(decoder, packet) < 0) return std::nullopt;  // a corrupt packet: skip it
    // One packet can yield several frames or none, so frames are received until the decoder asks
    // for more input or ends.
    for (;;) {
        // A new frame is allocated on each pass because ownership passes to the VideoFrame given
        // to the handler.
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) return CaptureFailure::runtimeFailure;
        const int rc = avcodec_receive_frame(decoder, frame);
        if (rc < 0) {
            av_frame_free(&frame);
            return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? std::nullopt
                                                              : std::optional(CaptureFailure::runtimeFailure);
        }
        // The first timestamped frame anchors the wall clock. With a time base of 1/30, firstPts 0
        // and pts 45, the frame waits until 1.5 s after start. Non-positive or absurd offsets are
        // delivered at once.
        if (paced && frame->pts != AV_NOPTS_VALUE) {
            if (firstPts == AV_NOPTS_VALUE) {
                firstPts = frame->pts;
                start = SteadyClock::now();
            }
            const auto timeBase = format->streams[streamIndex]->time_base;
            const double seconds = static_cast<double>(frame->pts - firstPts) * av_q2d(timeBase);
            if (seconds > 0 && seconds < 1e6 &&
                sleepUntil(start +
                           std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)))) {
                av_frame_free(&frame);
                return std::nullopt;
            }
        }
        // A stop that arrives while a frame waits drops that frame instead of delivering it.
        if (stopRequested) {
            av_frame_free(&frame);
            return std::nullopt;
        }
        onFrame(VideoFrame(frame));
        ++framesRead;
        // The fault fires after the Nth delivered frame: with "runtime:3", three frames reach the
        // handler and then reading fails.
        if (fault && framesRead >= fault->afterFrames) return fault->failure;
    }
}

void CaptureDevice::Impl::read(const FrameHandler& onFrame, const FailureHandler& onFailure) {
    AVPacket* packet = av_packet_alloc();
    // Without a packet, the loop never runs and the failure is reported at once.
    std::optional<CaptureFailure> failure = packet ? std::nullopt : std::optional(CaptureFailure::runtimeFailure);
    auto lastFrame = SteadyClock::now();
    auto start = lastFrame;
    std::int64_t firstPts = AV_NOPTS_VALUE;
    if (fault && fault->afterFrames == 0) failure = fault->failure;
    while (!failure && !stopRequested) {
        const int rc = readPacket(packet);
        if (rc == AVERROR(EAGAIN)) {
            // lastFrame moves only when a packet of the video stream arrives. "No data yet"
            // answers between frames therefore count toward the limit, which each such answer
            // checks again.
            if (SteadyClock::now() - lastFrame > stallLimit) {
                failure = CaptureFailure::interrupted;
                break;
            }
            // The test source has no node, so only a camera can fail as unplugged here.
            if (!node.empty() && !nodeExists(node)) {
                failure = CaptureFailure::noCamera;
                break;
            }
            // Polls every 5 ms, but a stop request ends the wait at once.
            sleepUntil(SteadyClock::now() + std::chrono::milliseconds(5));
            continue;
        }
        if (rc < 0) {
            // An error caused by stopping is not reported.
            if (stopRequested) break;
            if (rc == AVERROR(ENODEV) || rc == AVERROR(ENXIO) || (!node.empty() && !nodeExists(node)))
                failure = CaptureFailure::noCamera;
            else
                failure = CaptureFailure::runtimeFailure;
            break;
        }
        // Packets of other streams are dropped unread.
        if (packet->stream_index == streamIndex) {
            lastFrame = SteadyClock::now();
            failure = decode(packet, onFrame, start, firstPts);
        }
        // Unref lets the next av_read_frame fill the packet afresh.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // failed is set before the handler runs, so a handler that calls startRunning() gets false and
    // hasFailed() is true. running is cleared first so isRunning() is false inside the handler.
    if (failure && !stopRequested) {
        {
            std::lock_guard lock(mutex);
            failed = true;
        }
        running = false;
        onFailure(*failure);
    }
    running = false;
}

CaptureDevice::CaptureDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// When the last owner is dropped from a handler, stopRunning() detaches the thread; the thread's
// own copy of impl keeps Impl alive until it ends.
CaptureDevice::~CaptureDevice() {
    stopRunning();
}

std::unique_ptr<CaptureDevice> CaptureDevice::open(const CaptureSettings& settings) {
    registerDevices();
    auto impl = std::make_shared<Impl>();
    impl->stallLimit = settings.stallLimit;
    const AVInputFormat* inputFormat = nullptr;
    std::string url;
    AVDictionary* options = nullptr;
    // Only the test source is paced, and only it takes the fault and gaps settings.
    if (!settings.testSource.empty()) {
        inputFormat = av_find_input_format("lavfi");
        if (inputFormat == nullptr) throw CaptureError(CaptureFailure::configuration, "the lavfi input is missing");
        url = settings.testSource;
        impl->uniqueID = "lavfi:" + settings.testSource;
        impl->paced = true;
        impl->fault = settings.fault;
        impl->gaps = settings.gaps;
    } else {
        std::string node = settings.deviceNode;
        if (node.empty()) {
            auto nodes = videoCaptureNodes();
            if (nodes.empty()) throw CaptureError(CaptureFailure::noCamera, "no video capture device");
            // The default camera is the lowest-numbered capture node.
            node = nodes.front();
        } else if (!nodeExists(node)) {
            throw CaptureError(CaptureFailure::noCamera, "no device node " + node);
        }
        // A named node is probed too, so a node that is not a capture device fails as
        // configuration, not at read time.
        auto info = probeNode(node);
        if (!info) throw CaptureError(CaptureFailure::configuration, node + " is no video capture device");
        inputFormat = av_find_input_format("video4linux2");
        if (inputFormat == nullptr) throw CaptureError(CaptureFailure::configuration, "the V4L2 input is missing");
        url = node;
        impl->node = node;
        impl->uniqueID = node + "@" + info->busInfo;
        // Without 640x480 on offer, the driver's current size is used.
        if (info->offers640x480) av_dict_set(&options, "video_size", "640x480", 0);
    }
    // The context is allocated here so that the non-blocking flag can be set before opening.
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) {
        av_dict_free(&options);
        throw CaptureError(CaptureFailure::configuration, "out of memory");
    }
    // Reads that would block come back at once, so stopping and the stall check never wait on the driver.
    if (!impl->node.empty()) format->flags |= AVFMT_FLAG_NONBLOCK;
    const int opened = avformat_open_input(&format, url.c_str(), inputFormat, &options);
    av_dict_free(&options);
    // On failure avformat_open_input frees the context, and the throw also destroys impl.
    if (opened < 0) throw CaptureError(CaptureFailure::configuration, "cannot open " + url);
    // From here on, ~Impl closes the input if a later step throws.
    impl->format = format;
    if (impl->node.empty() && avformat_find_stream_info(format, nullptr) < 0)
        throw CaptureError(CaptureFailure::configuration, "no stream in " + url);
    const AVCodec* codec = nullptr;
    impl->streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (impl->streamIndex < 0 || codec == nullptr)
        throw CaptureError(CaptureFailure::configuration, "no decodable video in " + url);
    impl->decoder = avcodec_alloc_context3(codec);
    if (impl->decoder == nullptr ||
        avcodec_parameters_to_context(impl->decoder, format->streams[impl->streamIndex]->codecpar) < 0)
        throw CaptureError(CaptureFailure::configuration, "cannot set up the decoder");
    impl->decoder->thread_count = 1;
    if (avcodec_open2(impl->decoder, codec, nullptr) < 0)
        throw CaptureError(CaptureFailure::configuration, "cannot open the decoder");
    return std::unique_ptr<CaptureDevice>(new CaptureDevice(std::move(impl)));
}

const std::string& CaptureDevice::uniqueID() const noexcept {
    return impl_->uniqueID;
}

bool CaptureDevice::startRunning(FrameHandler onFrame, FailureHandler onFailure) {
    // A device that is already running keeps its handlers; the new ones are dropped.
    if (impl_->running) return true;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->failed) return false;
    }
    // A thread left over from an earlier run is joined first, because assigning over a joinable
    // std::thread terminates the program.
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->stopRequested = false;
    impl_->running = true;
    // A handler may destroy the device as soon as the reading thread runs, even before this call
    // returns: the thread waits until its handle is stored, and nothing here touches the device after.
    auto impl = impl_;
    // The lock stays held until this function returns, which is what the new thread's empty lock
    // waits for.
    std::unique_lock lock(impl->mutex);
    try {
        impl->thread = std::thread([impl, onFrame = std::move(onFrame), onFailure = std::move(onFailure)] {
            { std::lock_guard started(impl->mutex); }
            impl->read(onFrame, onFailure);
        });
    } catch (const std::system_error&) {
        impl->running = false;
        return false;
    }
    return true;
}

// stopRequested is set under the mutex so that a sleepUntil already waiting is woken by the
// notify.
void CaptureDevice::stopRunning() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) {
        // Joining from the reading thread itself would throw, so that thread is detached and ends
        // on its own.
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();
        else
            impl_->thread.join();
    }
    // Also cleared on a device that never started.
    impl_->running = false;
}

bool CaptureDevice::isRunning() const noexcept {
    return impl_->running;
}

bool CaptureDevice::hasFailed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failed;
}

}  // namespace platform
