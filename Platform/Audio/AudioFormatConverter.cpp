#include "Platform/Audio/AudioFormatConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace platform {

namespace {

// Float planes with a read position at the front and room to grow at the back.
class PlanarFifo {
public:
    explicit PlanarFifo(std::size_t channels) : planes_(channels) {}

    std::size_t size() const { return planes_[0].size() - head_; }
    const float* front(std::size_t channel) const { return planes_[channel].data() + head_; }

    // Room for `frames` more at the back; `commit` keeps the first `used` of them.
    std::size_t reserveBack(std::size_t frames) {
        const std::size_t base = planes_[0].size();
        for (auto& plane : planes_) plane.resize(base + frames);
        return base;
    }
    float* at(std::size_t channel, std::size_t index) { return planes_[channel].data() + index; }
    void commit(std::size_t base, std::size_t used) {
        for (auto& plane : planes_) plane.resize(base + used);
    }

    void consume(std::size_t frames) {
        head_ += frames;
        if (head_ >= planes_[0].size()) {
            clear();
        } else if (head_ >= 65536 && head_ * 2 >= planes_[0].size()) {
            for (auto& plane : planes_) plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        for (auto& plane : planes_) plane.clear();
        head_ = 0;
    }

private:
    std::vector<std::vector<float>> planes_;
    std::size_t head_ = 0;
};

template <class T, class Convert>
void readChannel(const AudioPCMBuffer& buffer, std::uint32_t channel, float* destination, std::uint32_t frames,
                 Convert convert) {
    const bool interleaved = buffer.format().isInterleaved();
    const T* source = reinterpret_cast<const T*>(buffer.plane(interleaved ? 0 : channel)) + (interleaved ? channel : 0);
    const std::size_t stride = buffer.stride();
    for (std::uint32_t i = 0; i < frames; ++i) destination[i] = convert(source[i * stride]);
}

void readChannelAsFloat(const AudioPCMBuffer& buffer, std::uint32_t channel, float* destination, std::uint32_t frames) {
    switch (buffer.format().commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32:
            if (buffer.stride() == 1) {
                std::memcpy(destination, buffer.plane(channel), frames * sizeof(float));
            } else {
                readChannel<float>(buffer, channel, destination, frames, [](float v) { return v; });
            }
            return;
        case AudioCommonFormat::pcmFormatFloat64:
            readChannel<double>(buffer, channel, destination, frames, [](double v) { return static_cast<float>(v); });
            return;
        case AudioCommonFormat::pcmFormatInt16:
            readChannel<std::int16_t>(buffer, channel, destination, frames,
                                      [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
            return;
        case AudioCommonFormat::pcmFormatInt32:
            readChannel<std::int32_t>(buffer, channel, destination, frames, [](std::int32_t v) {
                return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
            });
            return;
        case AudioCommonFormat::otherFormat:
            break;
    }
}

template <class T, class Convert>
void writeChannel(AudioPCMBuffer& buffer, std::uint32_t channel, std::uint32_t offset, const float* source,
                  std::uint32_t frames, Convert convert) {
    const bool interleaved = buffer.format().isInterleaved();
    T* destination = reinterpret_cast<T*>(buffer.plane(interleaved ? 0 : channel)) + (interleaved ? channel : 0);
    const std::size_t stride = buffer.stride();
    for (std::uint32_t i = 0; i < frames; ++i) destination[(offset + i) * stride] = convert(source[i]);
}

template <class T>
T toInteger(float value, double scale) {
    // Clamped before the conversion: a float outside the integer range has no defined conversion.
    const double scaled = std::nearbyint(static_cast<double>(value) * scale);
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double high = static_cast<double>(std::numeric_limits<T>::max());
    if (!(scaled >= low)) return std::numeric_limits<T>::min();  // also NaN
    if (scaled >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(scaled);
}

void writeChannelFromFloat(AudioPCMBuffer& buffer, std::uint32_t channel, std::uint32_t offset, const float* source,
                           std::uint32_t frames) {
    switch (buffer.format().commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32:
            if (buffer.stride() == 1) {
                std::memcpy(reinterpret_cast<float*>(buffer.plane(channel)) + offset, source, frames * sizeof(float));
            } else {
                writeChannel<float>(buffer, channel, offset, source, frames, [](float v) { return v; });
            }
            return;
        case AudioCommonFormat::pcmFormatFloat64:
            writeChannel<double>(buffer, channel, offset, source, frames,
                                 [](float v) { return static_cast<double>(v); });
            return;
        case AudioCommonFormat::pcmFormatInt16:
            writeChannel<std::int16_t>(buffer, channel, offset, source, frames,
                                       [](float v) { return toInteger<std::int16_t>(v, 32768.0); });
            return;
        case AudioCommonFormat::pcmFormatInt32:
            writeChannel<std::int32_t>(buffer, channel, offset, source, frames,
                                       [](float v) { return toInteger<std::int32_t>(v, 2147483648.0); });
            return;
        case AudioCommonFormat::otherFormat:
            break;
    }
}

bool isWholeRate(double rate) {
    return rate >= 1.0 && rate <= static_cast<double>(std::numeric_limits<int>::max()) && rate == std::floor(rate);
}

}  // namespace

struct AudioFormatConverter::Impl {
    AudioFormat input;
    AudioFormat output;
    SampleRateConverterAlgorithm algorithm = SampleRateConverterAlgorithm::normal;
    std::int64_t quality = mediumQuality;

    bool resampling;
    SwrContext* swr = nullptr;
    PlanarFifo staged;  // input mixed to the output's channels, at the input rate
    PlanarFifo ready;   // output frames not yet handed out
    std::vector<float> scratch;
    std::int64_t totalIn = 0;
    std::int64_t totalOut = 0;
    bool inputEnded = false;
    bool resamplerDrained = false;
    bool tailDone = false;

    Impl(const AudioFormat& in, const AudioFormat& out)
        : input(in),
          output(out),
          resampling(in.sampleRate() != out.sampleRate()),
          staged(out.channelCount()),
          ready(out.channelCount()) {}
    ~Impl() { swr_free(&swr); }

    void resetStream() {
        swr_free(&swr);
        staged.clear();
        ready.clear();
        totalIn = totalOut = 0;
        inputEnded = resamplerDrained = tailDone = false;
    }

    bool finished() const { return inputEnded && staged.size() == 0 && tailDone && ready.size() == 0; }

    // The frame count a finished stream must have: ceil(totalIn x outputRate / inputRate).
    std::int64_t expectedTotal() const {
        if (!resampling) return totalIn;
        const double in = input.sampleRate();
        const double out = output.sampleRate();
        if (isWholeRate(in) && isWholeRate(out)) {
            const auto numerator = static_cast<unsigned __int128>(totalIn) * static_cast<std::uint64_t>(out);
            const auto denominator = static_cast<std::uint64_t>(in);
            return static_cast<std::int64_t>((numerator + denominator - 1) / denominator);
        }
        return static_cast<std::int64_t>(std::ceil(static_cast<long double>(totalIn) * out / in));
    }

    void startResampler() {
        int inRate;
        int outRate;
        if (isWholeRate(input.sampleRate()) && isWholeRate(output.sampleRate())) {
            inRate = static_cast<int>(input.sampleRate());
            outRate = static_cast<int>(output.sampleRate());
        } else {
            // Only the ratio matters to the resampler; non-integral rates become the nearest
            // small fraction.
            av_reduce(&inRate, &outRate, static_cast<std::int64_t>(input.sampleRate() * 1000.0 + 0.5),
                      static_cast<std::int64_t>(output.sampleRate() * 1000.0 + 0.5), 1 << 24);
            if (inRate <= 0 || outRate <= 0)
                throw audioError(AudioErrorCode::unsupportedDataFormat, "unusable sample rates");
        }
        AVChannelLayout layout;
        av_channel_layout_default(&layout, static_cast<int>(output.channelCount()));
        // Both sides have the same layout, so the resampler never remixes: mixing is ours.
        int result = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, outRate, &layout, AV_SAMPLE_FMT_FLTP,
                                         inRate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (result < 0 || !swr) throw audioError(AudioErrorCode::unspecified, "the resampler could not be made");
        if (algorithm == SampleRateConverterAlgorithm::mastering || quality >= highQuality) {
            av_opt_set_int(swr, "filter_size", 64, 0);
            av_opt_set_double(swr, "cutoff", 0.98, 0);
        }
        result = swr_init(swr);
        if (result < 0) throw audioError(AudioErrorCode::unspecified, "the resampler could not be started");
    }

    // Brings one input buffer to the output's channel count (still at the input rate).
    void stage(const AudioPCMBuffer& buffer) {
        const std::uint32_t frames = buffer.frameLength();
        const std::uint32_t inChannels = input.channelCount();
        const std::uint32_t outChannels = output.channelCount();
        const std::size_t base = staged.reserveBack(frames);
        if (outChannels == 1 && inChannels > 1) {
            float* mix = staged.at(0, base);
            readChannelAsFloat(buffer, 0, mix, frames);
            scratch.resize(frames);
            for (std::uint32_t c = 1; c < inChannels; ++c) {
                readChannelAsFloat(buffer, c, scratch.data(), frames);
                for (std::uint32_t i = 0; i < frames; ++i) mix[i] += scratch[i];
            }
            const float scale = 1.0f / static_cast<float>(inChannels);
            for (std::uint32_t i = 0; i < frames; ++i) mix[i] *= scale;
        } else {
            for (std::uint32_t c = 0; c < outChannels; ++c) {
                if (c < inChannels) readChannelAsFloat(buffer, c, staged.at(c, base), frames);
                // Output channels without an input keep the zeros they were reserved with.
            }
        }
        totalIn += frames;
    }

    // Moves staged input towards the output, about `room` output frames' worth.
    void feed(std::uint32_t room) {
        const std::size_t pending = staged.size();
        const std::uint32_t channels = output.channelCount();
        if (!resampling) {
            const std::size_t n = std::min<std::size_t>(pending, room);
            const std::size_t base = ready.reserveBack(n);
            for (std::uint32_t c = 0; c < channels; ++c)
                std::memcpy(ready.at(c, base), staged.front(c), n * sizeof(float));
            staged.consume(n);
            totalOut += static_cast<std::int64_t>(n);
            return;
        }
        if (!swr) startResampler();
        const double inFramesForRoom = std::ceil(static_cast<double>(room) * input.sampleRate() / output.sampleRate());
        const std::size_t piece = static_cast<std::size_t>(
            std::clamp(inFramesForRoom + 1.0, 1.0, static_cast<double>(std::min<std::size_t>(pending, 1u << 16))));
        const int space = swr_get_out_samples(swr, static_cast<int>(piece));
        if (space < 0) throw audioError(AudioErrorCode::unspecified, "the resampler failed");
        const std::size_t base = ready.reserveBack(static_cast<std::size_t>(space));
        std::vector<std::uint8_t*> out(channels);
        std::vector<const std::uint8_t*> in(channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[c] = reinterpret_cast<std::uint8_t*>(ready.at(c, base));
            in[c] = reinterpret_cast<const std::uint8_t*>(staged.front(c));
        }
        const int produced = swr_convert(swr, out.data(), space, in.data(), static_cast<int>(piece));
        if (produced < 0) throw audioError(AudioErrorCode::unspecified, "the resampler failed");
        ready.commit(base, static_cast<std::size_t>(produced));
        staged.consume(piece);
        totalOut += produced;
    }

    // After the input ended: the resampler's held-back frames, then the exact length.
    void finishTail(std::uint32_t room) {
        const std::int64_t expected = expectedTotal();
        const std::uint32_t channels = output.channelCount();
        if (resampling && swr && !resamplerDrained) {
            const int space = std::max<int>(static_cast<int>(std::min<std::uint32_t>(room, 1u << 16)), 4096);
            const std::size_t base = ready.reserveBack(static_cast<std::size_t>(space));
            std::vector<std::uint8_t*> out(channels);
            for (std::uint32_t c = 0; c < channels; ++c) out[c] = reinterpret_cast<std::uint8_t*>(ready.at(c, base));
            const int produced = swr_convert(swr, out.data(), space, nullptr, 0);
            if (produced < 0) throw audioError(AudioErrorCode::unspecified, "the resampler failed");
            const std::int64_t keep = std::clamp<std::int64_t>(expected - totalOut, 0, produced);
            ready.commit(base, static_cast<std::size_t>(keep));
            totalOut += keep;
            if (produced == 0 || keep < produced) resamplerDrained = true;
            return;
        }
        if (totalOut < expected) {
            // The resampler gave slightly less than the exact length: the missing end is silence.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::int64_t>(expected - totalOut, std::max<std::uint32_t>(room, 1)));
            const std::size_t base = ready.reserveBack(n);
            for (std::uint32_t c = 0; c < channels; ++c) std::fill_n(ready.at(c, base), n, 0.0f);
            totalOut += static_cast<std::int64_t>(n);
            return;
        }
        tailDone = true;
    }

    std::uint32_t drainReady(AudioPCMBuffer& buffer, std::uint32_t offset, std::uint32_t room) {
        const std::size_t n = std::min<std::size_t>(ready.size(), room);
        if (n == 0) return 0;
        for (std::uint32_t c = 0; c < output.channelCount(); ++c)
            writeChannelFromFloat(buffer, c, offset, ready.front(c), static_cast<std::uint32_t>(n));
        ready.consume(n);
        return static_cast<std::uint32_t>(n);
    }
};

std::unique_ptr<AudioFormatConverter> AudioFormatConverter::make(const AudioFormat& input, const AudioFormat& output) {
    if (input.bytesPerSample() == 0 || output.bytesPerSample() == 0) return nullptr;
    return std::unique_ptr<AudioFormatConverter>(new AudioFormatConverter(std::make_unique<Impl>(input, output)));
}

AudioFormatConverter::AudioFormatConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFormatConverter::~AudioFormatConverter() = default;

const AudioFormat& AudioFormatConverter::inputFormat() const noexcept {
    return impl_->input;
}
const AudioFormat& AudioFormatConverter::outputFormat() const noexcept {
    return impl_->output;
}

void AudioFormatConverter::setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm) noexcept {
    impl_->algorithm = algorithm;
}
AudioFormatConverter::SampleRateConverterAlgorithm AudioFormatConverter::sampleRateConverterAlgorithm() const noexcept {
    return impl_->algorithm;
}
void AudioFormatConverter::setSampleRateConverterQuality(std::int64_t quality) noexcept {
    impl_->quality = std::clamp(quality, minQuality, maxQuality);
}
std::int64_t AudioFormatConverter::sampleRateConverterQuality() const noexcept {
    return impl_->quality;
}

void AudioFormatConverter::reset() {
    impl_->resetStream();
}

AudioFormatConverter::OutputStatus AudioFormatConverter::convert(AudioPCMBuffer& output, std::exception_ptr& error,
                                                                 const InputBlock& input) {
    Impl& d = *impl_;
    error = nullptr;
    if (!(output.format() == d.output)) {
        error = std::make_exception_ptr(audioError(
            AudioErrorCode::invalidParameter, "The output buffer's format (" + output.format().description() +
                                                  ") is not the converter's output format (" + d.output.description() +
                                                  ")."));
        return OutputStatus::error;
    }
    output.setFrameLength(0);
    const std::uint32_t capacity = output.frameCapacity();
    std::uint32_t written = 0;
    try {
        for (;;) {
            written += d.drainReady(output, written, capacity - written);
            if (written == capacity) {
                output.setFrameLength(written);
                return d.finished() ? OutputStatus::endOfStream : OutputStatus::haveData;
            }
            const std::uint32_t room = capacity - written;
            if (d.staged.size() > 0) {
                d.feed(room);
                continue;
            }
            if (d.inputEnded) {
                if (!d.tailDone) {
                    d.finishTail(room);
                    continue;
                }
                output.setFrameLength(written);
                return OutputStatus::endOfStream;
            }
            const double wanted = std::ceil(static_cast<double>(room) * d.input.sampleRate() / d.output.sampleRate());
            const auto hint = static_cast<std::uint32_t>(
                std::clamp(wanted, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
            InputStatus status = InputStatus::haveData;
            const AudioPCMBuffer* buffer = input ? input(hint, status) : nullptr;
            if (!input) status = InputStatus::endOfStream;
            if (status == InputStatus::endOfStream) {
                d.inputEnded = true;
                continue;
            }
            if (status == InputStatus::noDataNow || (buffer && buffer->frameLength() == 0)) {
                output.setFrameLength(written);
                return written > 0 ? OutputStatus::haveData : OutputStatus::inputRanDry;
            }
            if (!buffer)
                throw audioError(AudioErrorCode::invalidParameter, "The input block reported data but gave no buffer.");
            if (!(buffer->format() == d.input))
                throw audioError(AudioErrorCode::invalidParameter,
                                 "The input buffer's format (" + buffer->format().description() +
                                     ") is not the converter's input format (" + d.input.description() + ").");
            d.stage(*buffer);
        }
    } catch (...) {
        output.setFrameLength(written);
        error = std::current_exception();
        return OutputStatus::error;
    }
}

}  // namespace platform
