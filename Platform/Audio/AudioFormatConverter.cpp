#include "Platform/Audio/AudioFormatConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace platform {

namespace {

// Float planes with a read position at the front and room to grow at the back.
class PlanarFifo {
public:
    explicit PlanarFifo(std::size_t channels) : planes_(channels) {}

    std::size_t size() const { return planes_[0].size() - head_; }
    const float* front(std::size_t channel) const { return planes_[channel].data() + head_; }

    // Room for `frames` more at the back, zeroed; returns where they start.
    std::size_t reserveBack(std::size_t frames) {
        const std::size_t base = planes_[0].size();
        for (auto& plane : planes_) plane.resize(base + frames);
        return base;
    }
    float* at(std::size_t channel, std::size_t index) { return planes_[channel].data() + index; }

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
void readChannel(const AudioPCMBuffer& buffer, std::uint32_t channel, std::uint32_t offset, float* destination,
                 std::uint32_t frames, Convert convert) {
    const bool interleaved = buffer.format().isInterleaved();
    const T* source = reinterpret_cast<const T*>(buffer.plane(interleaved ? 0 : channel)) + (interleaved ? channel : 0);
    const std::size_t stride = buffer.stride();
    for (std::uint32_t i = 0; i < frames; ++i) destination[i] = convert(source[(offset + i) * stride]);
}

void readChannelAsFloat(const AudioPCMBuffer& buffer, std::uint32_t channel, std::uint32_t offset, float* destination,
                        std::uint32_t frames) {
    switch (buffer.format().commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32:
            if (buffer.stride() == 1) {
                std::memcpy(destination, reinterpret_cast<const float*>(buffer.plane(channel)) + offset,
                            frames * sizeof(float));
            } else {
                readChannel<float>(buffer, channel, offset, destination, frames, [](float v) { return v; });
            }
            return;
        case AudioCommonFormat::pcmFormatFloat64:
            readChannel<double>(buffer, channel, offset, destination, frames,
                                [](double v) { return static_cast<float>(v); });
            return;
        case AudioCommonFormat::pcmFormatInt16:
            readChannel<std::int16_t>(buffer, channel, offset, destination, frames,
                                      [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
            return;
        case AudioCommonFormat::pcmFormatInt32:
            readChannel<std::int32_t>(buffer, channel, offset, destination, frames, [](std::int32_t v) {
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

// The resampling ratio as input frames per output frames, step / phases in lowest terms. Whole
// rates are exact; other rates become the nearest fraction with terms below 2^24.
struct Ratio {
    std::int64_t step;
    std::int64_t phases;
};

Ratio ratioOf(double inputRate, double outputRate) {
    if (isWholeRate(inputRate) && isWholeRate(outputRate)) {
        const auto in = static_cast<std::int64_t>(inputRate);
        const auto out = static_cast<std::int64_t>(outputRate);
        const std::int64_t divisor = std::gcd(in, out);
        return {in / divisor, out / divisor};
    }
    const double scaledIn = inputRate * 1000.0 + 0.5;
    const double scaledOut = outputRate * 1000.0 + 0.5;
    constexpr double bound = 9.0e18;
    int step = 0;
    int phases = 0;
    if (scaledIn >= 1.0 && scaledIn < bound && scaledOut >= 1.0 && scaledOut < bound)
        av_reduce(&step, &phases, static_cast<std::int64_t>(scaledIn), static_cast<std::int64_t>(scaledOut), 1 << 24);
    if (step <= 0 || phases <= 0) throw audioError(AudioErrorCode::unsupportedDataFormat, "unusable sample rates");
    return {step, phases};
}

double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double quarterSquare = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= quarterSquare / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

constexpr std::int64_t interpolatedRows = 1024;
// Bounds on what one kernel may cost: taps per output frame, and floats in its table.
constexpr std::int64_t maxSpan = 1 << 16;
constexpr std::int64_t maxTable = 1 << 22;
// Taps are computed eight at a time.
constexpr std::int64_t lanes = 8;

// The windowed-sinc filter for one ratio, as rows of coefficients: row r serves the outputs whose
// position falls r / phases of the way between two input frames (exact tables), or the phase is
// interpolated between neighbouring rows (ratios with too many phases for a table).
struct Kernel {
    Ratio ratio;
    bool interpolated = false;
    std::int64_t rows = 0;
    // Tap t of an output at input position k + phase reads input frame k + first + t.
    std::int64_t first = 0;
    std::int64_t span = 0;
    std::vector<float> coefficients;

    const float* row(std::int64_t index) const { return coefficients.data() + index * span; }
};

std::shared_ptr<const Kernel> makeKernel(Ratio ratio) {
    auto kernel = std::make_shared<Kernel>();
    kernel->ratio = ratio;
    // Lengths are in input frames; `scale` is how many input frames one frame of the lower rate spans.
    const double scale = std::max(1.0, static_cast<double>(ratio.step) / static_cast<double>(ratio.phases));
    const double cutoff = AudioFormatConverter::resamplingCutoff * 0.5 / scale;
    const double halfWidth = AudioFormatConverter::resamplingHalfWidth * scale;
    const auto last = static_cast<std::int64_t>(std::ceil(halfWidth));
    kernel->first = static_cast<std::int64_t>(std::floor(-halfWidth)) + 1;
    const std::int64_t taps = last - kernel->first + 1;
    kernel->span = (taps + lanes - 1) / lanes * lanes;
    if (kernel->span > maxSpan)
        throw audioError(AudioErrorCode::unsupportedDataFormat, "the sample rates are too far apart to convert");
    if (ratio.phases <= 1024 && ratio.phases * kernel->span <= maxTable) {
        kernel->rows = ratio.phases;
    } else {
        kernel->interpolated = true;
        kernel->rows = std::min(interpolatedRows, maxTable / kernel->span - 1) + 1;
    }
    const double beta = AudioFormatConverter::resamplingKaiserBeta;
    const double windowScale = 1.0 / besselI0(beta);
    kernel->coefficients.assign(static_cast<std::size_t>(kernel->rows * kernel->span), 0.0f);
    const double rowPhases =
        kernel->interpolated ? static_cast<double>(kernel->rows - 1) : static_cast<double>(ratio.phases);
    for (std::int64_t r = 0; r < kernel->rows; ++r) {
        const double phase = static_cast<double>(r) / rowPhases;
        float* row = kernel->coefficients.data() + r * kernel->span;
        for (std::int64_t t = 0; t < taps; ++t) {
            const double distance = phase - static_cast<double>(kernel->first + t);
            if (std::fabs(distance) >= halfWidth) continue;
            const double x = 2.0 * cutoff * distance;
            const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double relative = distance / halfWidth;
            const double window = besselI0(beta * std::sqrt(1.0 - relative * relative)) * windowScale;
            row[t] = static_cast<float>(2.0 * cutoff * sinc * window);
        }
    }
    return kernel;
}

// Kernels cost a few milliseconds to compute and a live stream converts every buffer with a new
// converter, so the few ratios in use are kept.
std::shared_ptr<const Kernel> kernelFor(Ratio ratio) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const Kernel>> recent;
    {
        std::lock_guard lock(mutex);
        for (auto it = recent.begin(); it != recent.end(); ++it) {
            if ((*it)->ratio.step == ratio.step && (*it)->ratio.phases == ratio.phases) {
                auto found = *it;
                recent.erase(it);
                recent.push_back(found);
                return found;
            }
        }
    }
    auto kernel = makeKernel(ratio);
    std::lock_guard lock(mutex);
    recent.push_back(kernel);
    if (recent.size() > 8) recent.erase(recent.begin());
    return kernel;
}

// The sum of x[t] * c[t] over `span` taps (a multiple of `lanes`), in four independent partial
// sums so that the additions do not wait on each other. The order of the additions is fixed, so
// results do not depend on the build's instruction set.
float dot(const float* x, const float* c, std::int64_t span) {
    typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));
    // Products by reference: a vector wider than the baseline's registers is never passed by value.
    const auto product = [](Lanes& sum, const float* a, const float* b) {
        Lanes u;
        Lanes v;
        __builtin_memcpy(&u, a, sizeof u);
        __builtin_memcpy(&v, b, sizeof v);
        sum += u * v;
    };
    Lanes s0 = {};
    Lanes s1 = {};
    Lanes s2 = {};
    Lanes s3 = {};
    std::int64_t t = 0;
    for (; t + 4 * lanes <= span; t += 4 * lanes) {
        product(s0, x + t, c + t);
        product(s1, x + t + lanes, c + t + lanes);
        product(s2, x + t + 2 * lanes, c + t + 2 * lanes);
        product(s3, x + t + 3 * lanes, c + t + 3 * lanes);
    }
    for (; t < span; t += lanes) product(s0, x + t, c + t);
    const Lanes sum = (s0 + s1) + (s2 + s3);
    float total = 0.0f;
    for (std::int64_t i = 0; i < lanes; ++i) total += sum[i];
    return total;
}

}  // namespace

struct AudioFormatConverter::Impl {
    AudioFormat input;
    AudioFormat output;
    SampleRateConverterAlgorithm algorithm = SampleRateConverterAlgorithm::normal;
    std::int64_t quality = mediumQuality;

    bool resampling;
    Ratio ratio{1, 1};
    std::shared_ptr<const Kernel> kernel;
    // Input mixed to the output's channels at the input rate: `window` holds the frames the next
    // outputs read (its front is input frame `windowStart`, negative before the stream's first
    // frame: the silence ahead of it); `pending` holds frames of a caller's buffer that did not fit
    // the output it came with, since the caller may reuse that buffer.
    PlanarFifo window;
    PlanarFifo pending;
    std::int64_t windowStart = 0;
    // The caller's buffer being read during one conversion call, and how far.
    const AudioPCMBuffer* current = nullptr;
    std::uint32_t currentOffset = 0;
    // The next output frame's position in the input: frame `position` plus `remainder` / phases.
    std::int64_t position = 0;
    std::int64_t remainder = 0;
    std::int64_t totalIn = 0;
    std::int64_t totalOut = 0;
    bool inputEnded = false;
    bool flushed = false;
    std::vector<float> mixScratch;
    std::vector<float> rowScratch;
    std::vector<float> outScratch;

    Impl(const AudioFormat& in, const AudioFormat& out)
        : input(in),
          output(out),
          resampling(in.sampleRate() != out.sampleRate()),
          window(out.channelCount()),
          pending(out.channelCount()) {}

    void resetStream() {
        kernel.reset();
        window.clear();
        pending.clear();
        windowStart = 0;
        current = nullptr;
        currentOffset = 0;
        position = remainder = 0;
        totalIn = totalOut = 0;
        inputEnded = flushed = false;
    }

    bool finished() const { return inputEnded && flushed && totalOut == expectedTotal(); }

    // The frame count a finished stream has: ceil(totalIn x outputRate / inputRate).
    std::int64_t expectedTotal() const {
        if (!resampling) return totalIn;
        const auto numerator = static_cast<unsigned __int128>(totalIn) * static_cast<std::uint64_t>(ratio.phases);
        const auto denominator = static_cast<std::uint64_t>(ratio.step);
        return static_cast<std::int64_t>((numerator + denominator - 1) / denominator);
    }

    // Taps of the filter and where they start relative to an output's input frame.
    std::int64_t first() const { return resampling ? kernel->first : 0; }
    std::int64_t span() const { return resampling ? kernel->span : 1; }

    void start() {
        if (kernel || !resampling) return;
        ratio = ratioOf(input.sampleRate(), output.sampleRate());
        kernel = kernelFor(ratio);
        // The silence before the first frame that the first outputs' taps reach.
        windowStart = kernel->first;
        window.reserveBack(static_cast<std::size_t>(-kernel->first));
    }

    // Mixes frames [offset, offset + frames) of `buffer` to the output's channels into `fifo`.
    void mixInto(PlanarFifo& fifo, const AudioPCMBuffer& buffer, std::uint32_t offset, std::uint32_t frames) {
        const std::uint32_t inChannels = input.channelCount();
        const std::uint32_t outChannels = output.channelCount();
        const std::size_t base = fifo.reserveBack(frames);
        if (outChannels == 1 && inChannels > 1) {
            float* mix = fifo.at(0, base);
            readChannelAsFloat(buffer, 0, offset, mix, frames);
            mixScratch.resize(frames);
            for (std::uint32_t c = 1; c < inChannels; ++c) {
                readChannelAsFloat(buffer, c, offset, mixScratch.data(), frames);
                for (std::uint32_t i = 0; i < frames; ++i) mix[i] += mixScratch[i];
            }
            const float scale = 1.0f / static_cast<float>(inChannels);
            for (std::uint32_t i = 0; i < frames; ++i) mix[i] *= scale;
        } else {
            for (std::uint32_t c = 0; c < outChannels; ++c) {
                if (c < inChannels) {
                    readChannelAsFloat(buffer, c, offset, fifo.at(c, base), frames);
                } else {
                    std::fill_n(fifo.at(c, base), frames, 0.0f);
                }
            }
        }
    }

    // Moves one block of input into the window: from `pending` first, then from the caller's
    // buffer. False when there is none.
    bool refill() {
        constexpr std::size_t block = 16384;
        if (pending.size() > 0) {
            const std::size_t n = std::min(pending.size(), block);
            const std::size_t base = window.reserveBack(n);
            for (std::uint32_t c = 0; c < output.channelCount(); ++c)
                std::memcpy(window.at(c, base), pending.front(c), n * sizeof(float));
            pending.consume(n);
            return true;
        }
        if (current && currentOffset < current->frameLength()) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(current->frameLength() - currentOffset, block));
            mixInto(window, *current, currentOffset, n);
            currentOffset += n;
            return true;
        }
        current = nullptr;
        return false;
    }

    // What a conversion call did not read of the caller's buffer is kept: the caller may refill
    // that buffer once the call returns.
    void keepRemainder() {
        if (current && currentOffset < current->frameLength())
            mixInto(pending, *current, currentOffset, current->frameLength() - currentOffset);
        current = nullptr;
        currentOffset = 0;
    }

    // After the input ended: silence past the last frame, as far as the last output's taps reach.
    void flush() {
        flushed = true;
        const std::int64_t expected = expectedTotal();
        if (!resampling || totalOut >= expected) return;
        const auto lastPosition = static_cast<std::int64_t>(static_cast<unsigned __int128>(expected - 1) *
                                                            static_cast<std::uint64_t>(ratio.step) /
                                                            static_cast<std::uint64_t>(ratio.phases));
        const std::int64_t windowEnd = windowStart + static_cast<std::int64_t>(window.size());
        const std::int64_t zeros = lastPosition + kernel->first + kernel->span - windowEnd;
        if (zeros > 0) window.reserveBack(static_cast<std::size_t>(zeros));
    }

    // Computes up to `room` output frames from the window into `buffer` from `offset`.
    std::uint32_t produce(AudioPCMBuffer& buffer, std::uint32_t offset, std::uint32_t room) {
        const std::int64_t windowEnd = windowStart + static_cast<std::int64_t>(window.size());
        std::int64_t count = room;
        if (flushed) count = std::min<std::int64_t>(count, expectedTotal() - totalOut);
        if (!resampling) {
            count = std::min<std::int64_t>(count, windowEnd - position);
        } else {
            // Outputs whose taps all lie in the window.
            const std::int64_t reach = windowEnd - kernel->first - kernel->span;  // last usable position
            if (reach < position) return 0;
            const auto available = static_cast<std::int64_t>(
                (static_cast<unsigned __int128>(reach - position) * static_cast<std::uint64_t>(ratio.phases) +
                 static_cast<std::uint64_t>(ratio.phases - 1 - remainder)) /
                static_cast<std::uint64_t>(ratio.step));
            count = std::min<std::int64_t>(count, available + 1);
        }
        if (count <= 0) return 0;
        const auto n = static_cast<std::uint32_t>(count);
        // Float planes are written in place; other sample types go through a bounded scratch row.
        const bool direct =
            buffer.format().commonFormat() == AudioCommonFormat::pcmFormatFloat32 && buffer.stride() == 1;
        const std::uint32_t batch = direct ? n : 4096;
        for (std::uint32_t done = 0; done < n; done += batch)
            compute(buffer, offset + done, std::min(batch, n - done), direct);
        totalOut += n;
        // Frames before the next output's first tap are no longer needed.
        const std::int64_t unneeded = position + first() - windowStart;
        if (unneeded > 0) {
            window.consume(static_cast<std::size_t>(unneeded));
            windowStart += unneeded;
        }
        return n;
    }

    // Computes `n` outputs (all available) into `buffer` from `offset`, every channel.
    void compute(AudioPCMBuffer& buffer, std::uint32_t offset, std::uint32_t n, bool direct) {
        if (!direct) outScratch.resize(n);
        const std::int64_t startPosition = position;
        const std::int64_t startRemainder = remainder;
        for (std::uint32_t c = 0; c < output.channelCount(); ++c) {
            float* destination = direct ? reinterpret_cast<float*>(buffer.plane(c)) + offset : outScratch.data();
            const float* frames = window.front(c);  // input frame windowStart onwards
            position = startPosition;
            remainder = startRemainder;
            if (!resampling) {
                std::memcpy(destination, frames + (position - windowStart), n * sizeof(float));
                position += n;
            } else {
                const std::int64_t whole = ratio.step / ratio.phases;
                const std::int64_t part = ratio.step % ratio.phases;
                rowScratch.resize(static_cast<std::size_t>(kernel->span));
                for (std::uint32_t i = 0; i < n; ++i) {
                    destination[i] = dot(frames + (position + kernel->first - windowStart), coefficientsFor(remainder),
                                         kernel->span);
                    position += whole;
                    remainder += part;
                    if (remainder >= ratio.phases) {
                        remainder -= ratio.phases;
                        ++position;
                    }
                }
            }
            if (!direct) writeChannelFromFloat(buffer, c, offset, outScratch.data(), n);
        }
    }

    const float* coefficientsFor(std::int64_t phase) {
        if (!kernel->interpolated) return kernel->row(phase);
        const double at =
            static_cast<double>(phase) / static_cast<double>(ratio.phases) * static_cast<double>(kernel->rows - 1);
        const auto index = std::min<std::int64_t>(static_cast<std::int64_t>(at), kernel->rows - 2);
        const auto fraction = static_cast<float>(at - static_cast<double>(index));
        const float* low = kernel->row(index);
        const float* high = kernel->row(index + 1);
        for (std::int64_t t = 0; t < kernel->span; ++t) rowScratch[t] = low[t] + fraction * (high[t] - low[t]);
        return rowScratch.data();
    }
};

std::unique_ptr<AudioFormatConverter> AudioFormatConverter::make(const AudioFormat& input, const AudioFormat& output) {
    if (input.bytesPerSample() == 0 || output.bytesPerSample() == 0) return nullptr;
    return std::unique_ptr<AudioFormatConverter>(new AudioFormatConverter(std::make_unique<Impl>(input, output)));
}

std::int64_t AudioFormatConverter::inputFramesAhead(double inputRate, double outputRate) {
    if (inputRate == outputRate) return 0;
    const auto kernel = kernelFor(ratioOf(inputRate, outputRate));
    // The last tap of an output at position k reads frame k + first + span - 1.
    return kernel->first + kernel->span;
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
        d.start();
        for (;;) {
            written += d.produce(output, written, capacity - written);
            if (written == capacity) {
                d.keepRemainder();
                output.setFrameLength(written);
                return d.finished() ? OutputStatus::endOfStream : OutputStatus::haveData;
            }
            if (d.refill()) continue;
            if (d.inputEnded) {
                if (!d.flushed) {
                    d.flush();
                    continue;
                }
                if (!d.finished())
                    throw audioError(AudioErrorCode::unspecified, "the resampler stopped short of the stream's end");
                output.setFrameLength(written);
                return OutputStatus::endOfStream;
            }
            const std::uint32_t room = capacity - written;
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
            d.current = buffer;
            d.currentOffset = 0;
            d.totalIn += buffer->frameLength();
        }
    } catch (...) {
        d.current = nullptr;
        output.setFrameLength(written);
        error = std::current_exception();
        return OutputStatus::error;
    }
}

}  // namespace platform
