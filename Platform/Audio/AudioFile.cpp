#include "Platform/Audio/AudioFile.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/FileIO.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
}

namespace platform {

namespace {

std::string ffmpegText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Owns a file descriptor.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The byte source FFmpeg reads through: positional reads on our own descriptor, so that nothing
// but this file's bytes can reach the demuxer.
struct ByteSource {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t position = 0;
    int ioErrno = 0;  // set when the file itself failed to read (as opposed to ending)
    std::int64_t budget = -1;  // the bytes still to be read, where reading is bounded; -1: no bound
    bool spent = false;        // a read found the budget spent

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<ByteSource*>(opaque);
        if (self->budget >= 0) {
            if (self->budget == 0) {
                self->spent = true;
                return AVERROR_EXIT;
            }
            size = static_cast<int>(std::min<std::int64_t>(size, self->budget));
        }
        for (;;) {
            const ssize_t n = ::pread(self->fd, buffer, static_cast<std::size_t>(size), self->position);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                self->ioErrno = errno;
                return AVERROR(errno);
            }
            if (n == 0) return AVERROR_EOF;
            self->position += n;
            if (self->budget >= 0) self->budget -= n;
            return static_cast<int>(n);
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<ByteSource*>(opaque);
        whence &= ~AVSEEK_FORCE;
        std::int64_t target;
        switch (whence) {
            case AVSEEK_SIZE:
                return self->size;
            case SEEK_SET:
                target = offset;
                break;
            case SEEK_CUR:
                target = self->position + offset;
                break;
            case SEEK_END:
                target = self->size + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (target < 0) return AVERROR(EINVAL);
        self->position = target;
        return target;
    }
};

// Demuxers that follow references to other files or URLs ask for them through this hook; the
// answer is always no.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Plain PCM codecs whose frames are a fixed number of bytes, so that a byte count is a frame count.
int pcmBytesPerSample(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S8:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_MULAW:
            return 1;
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U16LE:
        case AV_CODEC_ID_PCM_U16BE:
            return 2;
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_U24LE:
        case AV_CODEC_ID_PCM_U24BE:
            return 3;
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_U32LE:
        case AV_CODEC_ID_PCM_U32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
            return 4;
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_F64BE:
        case AV_CODEC_ID_PCM_S64LE:
        case AV_CODEC_ID_PCM_S64BE:
            return 8;
        default:
            return 0;
    }
}

// Integer samples to float, the same way on the decoding road and on positioned reads.
float floatOfInt16(std::int16_t v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}
float floatOfInt32(std::int32_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
}
float floatOfUInt8(std::uint8_t v) {
    return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f);
}

// Decoded samples of any FFmpeg sample format to float, `count` frames from `from` of `frame`
// into one float plane per channel at `to`.
template <class T, class Convert>
void convertSamples(const AVFrame& frame, int channels, int from, int count, float* const* planes, std::uint32_t to,
                    bool planar, Convert convert) {
    if (planar) {
        for (int c = 0; c < channels; ++c) {
            const T* source = reinterpret_cast<const T*>(frame.extended_data[c]) + from;
            float* destination = planes[c] + to;
            for (int i = 0; i < count; ++i) destination[i] = convert(source[i]);
        }
    } else {
        const T* source =
            reinterpret_cast<const T*>(frame.extended_data[0]) + static_cast<std::ptrdiff_t>(from) * channels;
        for (int c = 0; c < channels; ++c) {
            float* destination = planes[c] + to;
            for (int i = 0; i < count; ++i)
                destination[i] = convert(source[static_cast<std::ptrdiff_t>(i) * channels + c]);
        }
    }
}

bool copyFrameSamples(const AVFrame& frame, int channels, int from, int count, float* const* planes, std::uint32_t to) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT:
            convertSamples<float>(frame, channels, from, count, planes, to, planar, [](float v) { return v; });
            return true;
        case AV_SAMPLE_FMT_DBL:
            convertSamples<double>(frame, channels, from, count, planes, to, planar,
                                   [](double v) { return static_cast<float>(v); });
            return true;
        case AV_SAMPLE_FMT_S16:
            convertSamples<std::int16_t>(frame, channels, from, count, planes, to, planar, floatOfInt16);
            return true;
        case AV_SAMPLE_FMT_S32:
            convertSamples<std::int32_t>(frame, channels, from, count, planes, to, planar, floatOfInt32);
            return true;
        case AV_SAMPLE_FMT_S64:
            convertSamples<std::int64_t>(frame, channels, from, count, planes, to, planar, [](std::int64_t v) {
                return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
            });
            return true;
        case AV_SAMPLE_FMT_U8:
            convertSamples<std::uint8_t>(frame, channels, from, count, planes, to, planar, floatOfUInt8);
            return true;
        default:
            return false;
    }
}

// Where a WAV file's frames lie when they can be read at a position.
struct PositionedLayout {
    std::int64_t dataStart = 0;  // byte offset of frame 0
    int channels = 0;
    int sampleBytes = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::int64_t frameBytes() const { return static_cast<std::int64_t>(sampleBytes) * channels; }
};

// The codecs whose stored samples positioned reads turn into floats themselves: little-endian
// samples that the decoder would only copy (24-bit ones it widens to 32 bits first).
bool positionedCodec(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F64LE:
            return std::endian::native == std::endian::little;
        default:
            return false;
    }
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t readAt(int fd, void* into, std::size_t size, std::int64_t offset, const std::filesystem::path& path) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw PlatformError::posix(errno, path.string());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

template <class T>
T loadSample(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The 32-bit sample the decoder makes of a stored 24-bit one.
std::int32_t loadInt24(const unsigned char* at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) << 8 | static_cast<std::uint32_t>(at[1]) << 16 |
                                     static_cast<std::uint32_t>(at[2]) << 24);
}

// `frames` interleaved frames of stored samples into the planes from frame `to` on.
template <class Load, class Convert>
void deinterleave(const unsigned char* bytes, std::int64_t frames, const PositionedLayout& layout, float* const* planes,
                  std::int64_t to, Load load, Convert convert) {
    const std::int64_t frameBytes = layout.frameBytes();
    for (int c = 0; c < layout.channels; ++c) {
        const unsigned char* sample = bytes + static_cast<std::ptrdiff_t>(c) * layout.sampleBytes;
        float* destination = planes[c] + to;
        for (std::int64_t i = 0; i < frames; ++i) destination[i] = convert(load(sample + i * frameBytes));
    }
}

void decodeStored(const unsigned char* bytes, std::int64_t frames, const PositionedLayout& layout, float* const* planes,
                  std::int64_t to) {
    switch (layout.codec) {
        case AV_CODEC_ID_PCM_U8:
            deinterleave(bytes, frames, layout, planes, to, loadSample<std::uint8_t>, floatOfUInt8);
            break;
        case AV_CODEC_ID_PCM_S16LE:
            deinterleave(bytes, frames, layout, planes, to, loadSample<std::int16_t>, floatOfInt16);
            break;
        case AV_CODEC_ID_PCM_S24LE:
            deinterleave(bytes, frames, layout, planes, to, loadInt24, floatOfInt32);
            break;
        case AV_CODEC_ID_PCM_S32LE:
            deinterleave(bytes, frames, layout, planes, to, loadSample<std::int32_t>, floatOfInt32);
            break;
        case AV_CODEC_ID_PCM_F32LE:
            deinterleave(bytes, frames, layout, planes, to, loadSample<float>, [](float v) { return v; });
            break;
        case AV_CODEC_ID_PCM_F64LE:
            deinterleave(bytes, frames, layout, planes, to, loadSample<double>,
                         [](double v) { return static_cast<float>(v); });
            break;
        default:
            break;
    }
}

// The largest single block FFmpeg may allocate in this process. Demuxers size some allocations from
// the file's own headers (a WAV INFO chunk claiming 1.6 GB in a 3 KB file); no real audio file needs
// a block this large (frames, packets and tags are far smaller), so a lie in a header costs an error,
// not the machine's memory.
constexpr std::size_t maximumLibraryAllocation = std::size_t{64} << 20;

// The samples (all channels) one decoded frame may hold: real codecs use at most some 65,536 per
// channel; a header claiming more is refused before its frame is allocated.
constexpr std::int64_t maximumFrameSamples = std::int64_t{1} << 22;

// FFmpeg reports every oddity of a damaged file on standard error; a library must not. Our
// errors say what failed. A level set explicitly by the host (anything but the default) is kept.
void configureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(maximumLibraryAllocation);
    });
}

}  // namespace

// One demux-and-decode pass over the file, from its first audio frame to its last.
class DecodePass {
public:
    DecodePass(const std::filesystem::path& path, int fd, std::int64_t fileSize) : path_(path) {
        try {
            open(fd, fileSize);
        } catch (...) {
            release();
            throw;
        }
    }

    ~DecodePass() { release(); }
    DecodePass(const DecodePass&) = delete;
    DecodePass& operator=(const DecodePass&) = delete;

    void open(int fd, std::int64_t fileSize) {
        configureLibrary();
        source_.fd = fd;
        source_.size = fileSize;
        // Choosing the container from the content asks every demuxer FFmpeg has to judge the
        // file's first bytes, and analysing the streams reads and decodes packets: together most of
        // the time an open takes, on the road every long recording waits for before its first
        // samples. A RIFF/WAVE file is opened with the WAV demuxer named instead, and its plain PCM
        // stream, which the header describes in full, is not analysed. The content still decides:
        // a file the probe would give another demuxer (an ACT recording is a RIFF/WAVE file with a
        // marker of its own), one the WAV demuxer refuses, or one whose stream the analysis could
        // still find to be something else is opened again from its first byte and probed, as any
        // other file.
        const std::string unreadable = "is not an audio file this system can read";
        bool described = false;  // by the header, in full: nothing to analyse
        int result = AVERROR_INVALIDDATA;
        if (isPlainWave(fd, fileSize)) {
            result = openInput(av_find_input_format("wav"));
            // A failing read of the file itself fails the open: a probe would read no better.
            if (source_.ioErrno != 0) throwReadFailure(result, AudioErrorCode::unsupportedFileType, unreadable);
            described = result >= 0 && describesOnePlainPcmStream();
            if (!described) closeInput();
        }
        // No file name reaches FFmpeg: the container is chosen from the content alone.
        if (!format_) result = openInput(nullptr);
        if (result < 0) throwReadFailure(result, AudioErrorCode::unsupportedFileType, unreadable);
        // Analysing a stream decodes some of it. A container whose header already lists its
        // streams, none of them audio (an image, a silent video), is refused before any decoder
        // for a non-audio stream gets to see its bytes.
        if (!(format_->ctx_flags & AVFMTCTX_NOHEADER) && format_->nb_streams > 0) {
            bool hasAudio = false;
            for (unsigned i = 0; i < format_->nb_streams; ++i)
                hasAudio = hasAudio || format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
            if (!hasAudio) throw fail(AudioErrorCode::unsupportedFileType, "contains no audio stream");
        }
        if (!described) {
            result = avformat_find_stream_info(format_, nullptr);
            if (result < 0) throwReadFailure(result, AudioErrorCode::invalidFile, "could not be analysed");
        }
        streamIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (streamIndex_ < 0) throw fail(AudioErrorCode::unsupportedFileType, "contains no audio stream");
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;
        stream_ = format_->streams[streamIndex_];
        const AVCodecParameters* parameters = stream_->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder)
            throw fail(AudioErrorCode::unsupportedDataFormat, std::string("uses a codec this system cannot decode (") +
                                                                  avcodec_get_name(parameters->codec_id) + ")");
        codecName_ = decoder->name;
        containerName_ = format_->iformat->name;
        sampleRate_ = parameters->sample_rate;
        channels_ = parameters->ch_layout.nb_channels;
        if (sampleRate_ < AudioFile::minimumSampleRate || sampleRate_ > AudioFile::maximumSampleRate)
            throw fail(AudioErrorCode::unsupportedDataFormat,
                       "has an unsupported sample rate (" + std::to_string(sampleRate_) + " Hz)");
        if (channels_ < 1 || channels_ > static_cast<int>(AudioFormat::maxChannelCount))
            throw fail(AudioErrorCode::unsupportedDataFormat,
                       "has an unsupported channel count (" + std::to_string(channels_) + ")");
        codec_ = avcodec_alloc_context3(decoder);
        if (!codec_) throw fail(AudioErrorCode::unspecified, "out of memory");
        result = avcodec_parameters_to_context(codec_, parameters);
        if (result < 0) throw fail(AudioErrorCode::unsupportedDataFormat, "has codec parameters that cannot be used");
        codec_->pkt_timebase = stream_->time_base;
        codec_->max_samples = maximumFrameSamples;
        result = avcodec_open2(codec_, decoder, nullptr);
        if (result < 0)
            throw fail(AudioErrorCode::unsupportedDataFormat, "could not start its decoder: " + ffmpegText(result));
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) throw fail(AudioErrorCode::unspecified, "out of memory");
    }

    void release() noexcept {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        closeInput();
    }

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    const std::string& containerName() const { return containerName_; }
    const std::string& codecName() const { return codecName_; }
    AVStream* stream() const { return stream_; }
    const AVFormatContext* format() const { return format_; }

    // The next packet of the audio stream (kept for the decoder), or false at the end of the
    // container's readable content.
    bool readPacket() {
        av_packet_unref(packet_);
        for (;;) {
            const int result = av_read_frame(format_, packet_);
            if (!widened_) widenPackets();
            if (result < 0) {
                // A demuxer reports a cut-off file in many ways; only a failing read of the file
                // itself is an error, everything else ends the stream where it became unreadable.
                if (source_.ioErrno != 0) throw PlatformError::posix(source_.ioErrno, path_.string());
                return false;
            }
            if (packet_->stream_index == streamIndex_) return true;
            av_packet_unref(packet_);
        }
    }
    const AVPacket& packet() const { return *packet_; }
    void keepPacketForDecoding() { havePendingPacket_ = true; }

    // Bounds what the file is read for from here on to `bytes`; once they are read, the demuxer meets
    // an end of its input, and `readingBoundReached()` tells it apart from the file's.
    void boundReading(std::int64_t bytes) {
        source_.budget = bytes;
        source_.spent = false;
    }
    bool readingBoundReached() const { return source_.spent; }

    // Moves the demuxer to the last point it can start from at or before `timestamp` (in the stream's
    // time base), for reading packets from there; the decoder is left as it was. False where the
    // container cannot be positioned so.
    bool seekPacketsTo(std::int64_t timestamp) {
        av_packet_unref(packet_);
        havePendingPacket_ = false;
        // Where a demuxer would find the place exactly by reading every packet before it (an MP3 file),
        // it takes the place its header's table of contents gives.
        format_->flags |= AVFMT_FLAG_FAST_SEEK;
        return av_seek_frame(format_, streamIndex_, timestamp, AVSEEK_FLAG_BACKWARD) >= 0;
    }

    // The next decoded frame, or null when the stream is over. The frame stays valid until the
    // next call.
    const AVFrame* nextFrame() {
        for (;;) {
            int result = avcodec_receive_frame(codec_, frame_);
            if (result == 0) {
                consecutiveErrors_ = 0;
                if (frame_->sample_rate != sampleRate_ || frame_->ch_layout.nb_channels != channels_)
                    throw fail(AudioErrorCode::unsupportedDataFormat, "changes its sample rate or channel count");
                return frame_;
            }
            if (result == AVERROR_EOF) return nullptr;
            if (result != AVERROR(EAGAIN)) {
                skipDamaged(result);
                continue;
            }
            if (drained_) return nullptr;
            if (!havePendingPacket_ && !readPacket()) {
                avcodec_send_packet(codec_, nullptr);
                drained_ = true;
                continue;
            }
            havePendingPacket_ = false;
            result = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (result < 0 && result != AVERROR(EAGAIN)) skipDamaged(result);
        }
    }

private:
    // Opens the container from the file's first byte with `format`, or with the one its content is
    // judged to be when null; FFmpeg's result. On failure nothing stays open.
    int openInput(const AVInputFormat* format) {
        source_.position = 0;
        source_.ioErrno = 0;
        constexpr int ioBufferSize = 64 * 1024;
        auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
        if (!ioBuffer) throw fail(AudioErrorCode::unspecified, "out of memory");
        io_ = avio_alloc_context(ioBuffer, ioBufferSize, 0, &source_, &ByteSource::read, nullptr, &ByteSource::seek);
        if (!io_) {
            av_free(ioBuffer);
            throw fail(AudioErrorCode::unspecified, "out of memory");
        }
        format_ = avformat_alloc_context();
        if (!format_) throw fail(AudioErrorCode::unspecified, "out of memory");
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        format_->io_open = &refuseNestedOpen;
        widened_ = false;
        const int result = avformat_open_input(&format_, "", format, nullptr);
        if (result < 0) {
            format_ = nullptr;  // freed by FFmpeg on failure
            closeInput();
        }
        return result;
    }

    // WAV data comes in packets of 4 KB by default, each allocated and copied into a frame of its
    // own: an hour of audio takes some 150,000 of them. They grow to 64 KB once the first packet is
    // out, not before: the WAV demuxer has the first 32 packets of 16-bit PCM probed for compressed
    // audio stored as PCM, by every demuxer at each doubling of what it holds, before it hands out
    // the first one. That is 128 KB in the demuxer's own packets; in packets of 64 KB it was 2 MB
    // held and probed, some 100 ms before the first sample of any 16-bit WAV file. Demuxers without
    // the option ignore it.
    void widenPackets() noexcept {
        widened_ = true;
        (void)av_opt_set_int(format_, "max_size", 65536, AV_OPT_SEARCH_CHILDREN);
    }

    void closeInput() noexcept {
        if (format_) avformat_close_input(&format_);
        if (io_) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
    }

    // Whether the file begins as a RIFF/WAVE file that the probe gives the WAV demuxer. The ACT
    // demuxer claims RIFF/WAVE files with its marker byte at offset 256 (over the WAV demuxer, which
    // yields to it): any such file is left to the probe.
    bool isPlainWave(int fd, std::int64_t fileSize) const {
        unsigned char head[12];
        if (readAt(fd, head, sizeof head, 0, path_) != sizeof head) return false;
        if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
        constexpr std::int64_t actMarkerAt = 256;
        unsigned char marker = 0;
        return fileSize <= actMarkerAt || readAt(fd, &marker, 1, actMarkerAt, path_) != 1 || marker != 0x84;
    }

    // Whether the header of the container just opened lists exactly one stream, of a plain PCM codec
    // whose frames the header sizes, with a rate and channels: all that the analysis would find. Not
    // so for 16-bit PCM, which the WAV demuxer has probed for compressed audio stored as PCM in its
    // first packets (the analysis reads them), nor for a stream the demuxer found compressed data in
    // behind a PCM header: those are probed and analysed as any other file.
    bool describesOnePlainPcmStream() const {
        if ((format_->ctx_flags & AVFMTCTX_NOHEADER) || format_->nb_streams != 1) return false;
        const AVCodecParameters* parameters = format_->streams[0]->codecpar;
        const int sampleBytes = pcmBytesPerSample(parameters->codec_id);
        const int channels = parameters->ch_layout.nb_channels;
        return parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->codec_id != AV_CODEC_ID_PCM_S16LE &&
               sampleBytes > 0 && parameters->sample_rate > 0 && channels > 0 &&
               parameters->block_align == sampleBytes * channels;
    }

    // A packet the decoder rejects as damaged is dropped, as players do; a file made of nothing
    // but damage stops being read instead of being decoded forever in vain.
    void skipDamaged(int result) {
        if (result != AVERROR_INVALIDDATA || ++consecutiveErrors_ > 256)
            throw fail(AudioErrorCode::invalidFile, "could not be decoded: " + ffmpegText(result));
    }

    [[noreturn]] void throwReadFailure(int result, std::int64_t code, const std::string& what) {
        if (source_.ioErrno != 0) throw PlatformError::posix(source_.ioErrno, path_.string());
        throw fail(code, what + " (" + ffmpegText(result) + ")");
    }

    PlatformError fail(std::int64_t code, const std::string& what) const {
        return audioError(code, "The audio file \u201C" + path_.string() + "\u201D " + what + ".", path_.string());
    }

    std::filesystem::path path_;
    ByteSource source_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int streamIndex_ = -1;
    int sampleRate_ = 0;
    int channels_ = 0;
    int consecutiveErrors_ = 0;
    bool havePendingPacket_ = false;
    bool drained_ = false;
    bool widened_ = false;
    std::string containerName_;
    std::string codecName_;
};

struct AudioFile::Impl {
    std::filesystem::path path;
    FileDescriptor file;
    std::int64_t fileSize = 0;
    std::unique_ptr<DecodePass> pass;
    std::optional<AudioFormat> processingFormat;
    std::int64_t length = 0;
    bool continuesPastLength = false;
    std::optional<std::int64_t> declaredLength;
    // For a compressed file that goes on past what was read: its length as the packets near its end
    // confirm the claim (lengthByThePackets).
    std::optional<std::int64_t> confirmedLength;
    std::int64_t position = 0;
    const AVFrame* pendingFrame = nullptr;  // decoded frame not yet fully delivered
    int pendingOffset = 0;
    std::int64_t firstPacketPosition = -1;
    std::optional<PositionedLayout> positioned;

    // The layout of a WAV file's frames, when every frame up to `length` is where its index says:
    // the first audio packet starts right after the header of a "data" chunk of a RIFF/WAVE file, and
    // that chunk's own size covers all of them (the demuxer goes on to a further data chunk at its
    // end, where a position would point at the bytes in between).
    std::optional<PositionedLayout> positionedLayout() {
        const AVCodecParameters* parameters = pass->stream()->codecpar;
        PositionedLayout layout;
        layout.codec = parameters->codec_id;
        layout.channels = pass->channels();
        layout.sampleBytes = pcmBytesPerSample(parameters->codec_id);
        layout.dataStart = firstPacketPosition;
        if (pass->containerName() != "wav" || !positionedCodec(layout.codec) || layout.sampleBytes <= 0 ||
            parameters->block_align != layout.frameBytes() || layout.dataStart < 20 || length <= 0)
            return std::nullopt;
        unsigned char riff[12];
        unsigned char chunk[8];
        if (readAt(file.fd, riff, sizeof riff, 0, path) != sizeof riff ||
            readAt(file.fd, chunk, sizeof chunk, layout.dataStart - 8, path) != sizeof chunk)
            return std::nullopt;
        if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0 ||
            std::memcmp(chunk, "data", 4) != 0)
            return std::nullopt;
        const std::uint32_t declared = loadSample<std::uint32_t>(chunk + 4);
        // 0 and 0xFFFFFFFF mean "up to the end" to some writers; the demuxer then reads on.
        if (declared == 0 || declared == 0xFFFFFFFFu) return std::nullopt;
        const std::int64_t inChunk = static_cast<std::int64_t>(declared) / layout.frameBytes();
        const std::int64_t inFile = std::max<std::int64_t>(0, fileSize - layout.dataStart) / layout.frameBytes();
        if (length > inChunk || length > inFile) return std::nullopt;
        return layout;
    }

    // The duration the container declares for the stream, in frames; nullopt when it declares none or
    // only estimates one from the bit rate.
    std::optional<std::int64_t> containerLength() const {
        const AVStream* stream = pass->stream();
        const AVFormatContext* format = pass->format();
        if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
        const AVRational frames{1, pass->sampleRate()};
        std::int64_t declared = -1;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            declared = av_rescale_q(stream->duration, stream->time_base, frames);
        else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            declared = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, frames);
        // A rescaling that overflows gives INT64_MIN: no length at all.
        if (declared <= 0) return std::nullopt;
        // A codec's priming samples (an Opus stream's pre-skip), which the container counts and the
        // decoder drops, are no part of the recording.
        const std::int64_t priming = stream->codecpar->initial_padding;
        if (priming > 0 && priming < declared) declared -= priming;
        return declared;
    }

    // The stream's whole length in frames as its packets near the end confirm the container's claim
    // (`declaredLength`), for a file that goes on past what was read: the claim where the last packet
    // ends where it says, within a packet or two (and the codec's priming and start offset, which
    // containers count differently); the packets' own end where they end well before it (a header that
    // over-states). Nothing where the packets cannot tell: the container cannot be positioned near the
    // claimed end, its packets carry no timestamps there, their timestamps jump (a last page whose
    // position was forged, which the container's duration is taken from), or they go on well past the
    // claim, to an end that only reading on could find. `pass` is positioned and read from there on;
    // its packets are demuxed, never decoded, and no more than kTailBytes of the file are read for them.
    std::optional<std::int64_t> lengthByThePackets(DecodePass& pass) const {
        constexpr std::int64_t kTailBytes = std::int64_t{16} << 20;
        // Timestamps are the file's own numbers: any beyond this bound is taken as unreadable, so that
        // no sum below overflows.
        constexpr std::int64_t kBound = std::int64_t{1} << 60;
        const auto bounded = [](std::int64_t value) { return value > -kBound && value < kBound; };
        const AVStream* stream = pass.stream();
        const AVFormatContext* format = pass.format();
        const AVRational frames{1, pass.sampleRate()};
        std::int64_t claimed = stream->duration;
        if (claimed == AV_NOPTS_VALUE || claimed <= 0)
            claimed = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, stream->time_base);
        const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        const std::int64_t primingFrames = std::max(0, stream->codecpar->initial_padding);
        const std::int64_t priming = av_rescale_q(primingFrames, frames, stream->time_base);
        const std::int64_t lead = av_rescale_q(2, AVRational{1, 1}, stream->time_base);
        if (claimed <= 0 || !bounded(claimed) || !bounded(start) || !bounded(priming) || lead <= 0) return std::nullopt;
        // A demuxer that cannot jump to a timestamp reads its way there: that, too, stops at the bound.
        pass.boundReading(kTailBytes);
        if (!pass.seekPacketsTo(std::max(start, start + claimed - lead)) || pass.readingBoundReached())
            return std::nullopt;

        // Containers differ in what the claim counts: from the first packet's timestamp or from zero,
        // with the priming samples or without. Both are allowed for beside a packet or two.
        const std::int64_t offsets = (start < 0 ? -start : start) + priming;
        std::int64_t end = AV_NOPTS_VALUE;  // of the last packet with a timestamp
        std::int64_t longest = 0;           // the longest packet's duration so far
        while (pass.readPacket()) {
            const AVPacket& packet = pass.packet();
            if (packet.pts == AV_NOPTS_VALUE) continue;
            if (!bounded(packet.pts) || packet.duration < 0 || packet.duration >= kBound) return std::nullopt;
            longest = std::max(longest, packet.duration);
            const std::int64_t tolerance = 2 * longest + 1;
            if (end != AV_NOPTS_VALUE && (packet.pts > end + tolerance || packet.pts < end - tolerance))
                return std::nullopt;
            end = packet.pts + packet.duration;
            if (end > start + claimed + offsets + tolerance) return std::nullopt;
        }
        if (end == AV_NOPTS_VALUE || pass.readingBoundReached()) return std::nullopt;
        if (end - start >= claimed - offsets - 2 * longest - 1) return declaredLength;
        std::int64_t length = av_rescale_q(end, stream->time_base, frames);
        if (primingFrames > 0 && primingFrames < length) length -= primingFrames;
        if (length <= 0) return std::nullopt;
        return length;
    }

    // The exact frame count of the stream up to `limit`, by the cheapest means that is exact; sets
    // whether the stream goes on past the limit, and what the file declares of its whole length.
    void countFrames(std::int64_t limit) {
        limit = std::max<std::int64_t>(limit, 0);
        const auto counted = [&](std::int64_t frames) {
            continuesPastLength = frames > limit;
            length = std::min(frames, limit);
        };
        const AVCodecParameters* parameters = pass->stream()->codecpar;
        const int sampleBytes = pcmBytesPerSample(parameters->codec_id);
        if (sampleBytes > 0) {
            const std::int64_t frameBytes = static_cast<std::int64_t>(sampleBytes) * pass->channels();
            if (!pass->readPacket()) return counted(0);
            pass->keepPacketForDecoding();
            const AVStream* stream = pass->stream();
            const std::int64_t dataStart = pass->packet().pos;
            firstPacketPosition = dataStart;
            if (dataStart >= 0 && stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) {
                const std::int64_t header =
                    av_rescale_q(stream->duration, stream->time_base, AVRational{1, pass->sampleRate()});
                const std::int64_t present = std::max<std::int64_t>(0, fileSize - dataStart) / frameBytes;
                const std::int64_t whole = std::min(header, present);
                // The bytes present bound the header's count: it is a count, not a claim.
                if (whole >= 0) declaredLength = confirmedLength = whole;
                return counted(whole);
            }
            // No usable header count: walk the packets (no decoding needed) on a pass of its own, as far
            // as the limit.
            DecodePass scan(path, file.fd, fileSize);
            std::int64_t frames = 0;
            bool ended = false;
            while (frames <= limit && !(ended = !scan.readPacket())) frames += scan.packet().size / frameBytes;
            if (ended) declaredLength = frames;
            return counted(frames);
        }
        declaredLength = containerLength();
        DecodePass counting(path, file.fd, fileSize);
        std::int64_t frames = 0;
        while (frames <= limit)
            if (const AVFrame* frame = counting.nextFrame())
                frames += frame->nb_samples;
            else
                break;
        counted(frames);
        // The claim is all there is to tell the length past the limit: it is checked against the
        // packets there, in the pass that has done its counting. A claim of no more than was read is
        // wrong on its face.
        if (continuesPastLength && declaredLength && *declaredLength > length)
            confirmedLength = lengthByThePackets(counting);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path) : AudioFile(path, nullptr) {}

AudioFile::AudioFile(const std::filesystem::path& path, const FrameLimit& frameLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    FileIO::OpenedRegularFile opened;
    try {
        opened = FileIO::openRegularFile(path);
    } catch (const PlatformError& error) {
        if (FileIO::isRefusedRead(error))
            throw audioError(AudioErrorCode::unsupportedFileType,
                             "The audio file \u201C" + path.string() + "\u201D is not a regular file.", path.string());
        // An audio file reports the system's own error (no such file, no permission).
        std::rethrow_exception(error.underlying());
    }
    const int fd = opened.descriptor;
    impl_->file.fd = fd;
    impl_->fileSize = static_cast<std::int64_t>(opened.size);

    impl_->pass = std::make_unique<DecodePass>(path, fd, impl_->fileSize);
    impl_->processingFormat =
        AudioFormat::standard(impl_->pass->sampleRate(), static_cast<std::uint32_t>(impl_->pass->channels()));
    if (!impl_->processingFormat)
        throw audioError(AudioErrorCode::unsupportedDataFormat,
                         "The audio file \u201C" + path.string() + "\u201D has no usable format.", path.string());
    impl_->countFrames(frameLimit ? frameLimit(impl_->processingFormat->sampleRate())
                                  : std::numeric_limits<std::int64_t>::max());
    impl_->positioned = impl_->positionedLayout();
}

AudioFile::~AudioFile() = default;

const std::filesystem::path& AudioFile::path() const noexcept {
    return impl_->path;
}
const AudioFormat& AudioFile::processingFormat() const noexcept {
    return *impl_->processingFormat;
}
std::int64_t AudioFile::length() const noexcept {
    return impl_->length;
}
std::int64_t AudioFile::framePosition() const noexcept {
    return impl_->position;
}
const std::string& AudioFile::containerName() const noexcept {
    return impl_->pass->containerName();
}
const std::string& AudioFile::codecName() const noexcept {
    return impl_->pass->codecName();
}
bool AudioFile::continuesPastLength() const noexcept {
    return impl_->continuesPastLength;
}
std::optional<std::int64_t> AudioFile::declaredLength() const noexcept {
    return impl_->declaredLength;
}
std::optional<std::int64_t> AudioFile::lengthPastTheLimit() const noexcept {
    if (!impl_->continuesPastLength || !impl_->confirmedLength || *impl_->confirmedLength <= length())
        return std::nullopt;
    return impl_->confirmedLength;
}

void AudioFile::read(AudioPCMBuffer& buffer) {
    read(buffer, buffer.frameCapacity());
}

void AudioFile::read(AudioPCMBuffer& buffer, std::uint32_t frames) {
    Impl& d = *impl_;
    if (!(buffer.format() == *d.processingFormat))
        throw audioError(AudioErrorCode::invalidParameter,
                         "The buffer's format (" + buffer.format().description() +
                             ") is not the file's processing format (" + d.processingFormat->description() + ").",
                         d.path.string());
    const std::int64_t wanted =
        std::min<std::int64_t>({frames, buffer.frameCapacity(), std::max<std::int64_t>(0, d.length - d.position)});
    float* const* planes = buffer.floatChannelData();
    const int channels = d.pass->channels();
    std::uint32_t written = 0;
    buffer.setFrameLength(0);
    while (written < wanted) {
        if (!d.pendingFrame || d.pendingOffset >= d.pendingFrame->nb_samples) {
            d.pendingFrame = d.pass->nextFrame();
            d.pendingOffset = 0;
            if (!d.pendingFrame) break;
            continue;
        }
        const int count =
            static_cast<int>(std::min<std::int64_t>(d.pendingFrame->nb_samples - d.pendingOffset, wanted - written));
        if (!copyFrameSamples(*d.pendingFrame, channels, d.pendingOffset, count, planes, written))
            throw audioError(
                AudioErrorCode::unsupportedDataFormat,
                "The audio file \u201C" + d.path.string() + "\u201D decodes to an unsupported sample type.",
                d.path.string());
        d.pendingOffset += count;
        written += static_cast<std::uint32_t>(count);
    }
    buffer.setFrameLength(written);
    d.position += written;
}

bool AudioFile::positionedReads() const noexcept {
    return impl_->positioned.has_value();
}

std::int64_t AudioFile::readFrames(std::int64_t first, std::int64_t count, float* const* planes) const {
    const Impl& d = *impl_;
    if (!d.positioned)
        throw audioError(AudioErrorCode::invalidParameter,
                         "The audio file \u201C" + d.path.string() + "\u201D cannot be read at a position.",
                         d.path.string());
    if (first < 0)
        throw audioError(AudioErrorCode::invalidParameter,
                         "A read of the audio file \u201C" + d.path.string() + "\u201D cannot start at frame " +
                             std::to_string(first) + ".",
                         d.path.string());
    const PositionedLayout& layout = *d.positioned;
    const std::int64_t wanted = std::clamp<std::int64_t>(count, 0, std::max<std::int64_t>(0, d.length - first));
    if (wanted == 0) return 0;
    // Within the file from here on: `first` is below the length, which the file's size bounds.
    const std::int64_t frameBytes = layout.frameBytes();
    const std::int64_t start = layout.dataStart + first * frameBytes;
    // Stored as delivered: the samples go straight into the plane.
    if (layout.codec == AV_CODEC_ID_PCM_F32LE && layout.channels == 1)
        return static_cast<std::int64_t>(
                   readAt(d.file.fd, planes[0], static_cast<std::size_t>(wanted) * sizeof(float), start, d.path)) /
               frameBytes;
    alignas(8) unsigned char stored[32768];
    const std::int64_t piece = static_cast<std::int64_t>(sizeof stored) / frameBytes;
    std::int64_t done = 0;
    while (done < wanted) {
        const std::int64_t frames = std::min(piece, wanted - done);
        const std::size_t bytes =
            readAt(d.file.fd, stored, static_cast<std::size_t>(frames * frameBytes), start + done * frameBytes, d.path);
        const auto got = static_cast<std::int64_t>(bytes) / frameBytes;
        decodeStored(stored, got, layout, planes, done);
        done += got;
        if (got < frames) break;
    }
    return done;
}

}  // namespace platform
