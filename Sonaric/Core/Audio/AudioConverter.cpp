#include "Sonaric/Core/Audio/AudioConverter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormatConverter.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/AudioSampleBuffer.hpp"
#include "Platform/Foundation/MemoryPages.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/Audio/AudioConverterError.hpp"

namespace sonaric {

using platform::AudioFormat;
using platform::AudioFormatConverter;
using platform::AudioPCMBuffer;

namespace {

constexpr std::uint32_t maxFrames = std::numeric_limits<std::uint32_t>::max();

// Hands one buffer to a converter exactly once, then reports the end of the stream.
class OneShotInput {
public:
    explicit OneShotInput(const AudioPCMBuffer& buffer) : buffer_(buffer) {}

    const AudioPCMBuffer* operator()(std::uint32_t /*frameCount*/, AudioFormatConverter::InputStatus& status) {
        {
            std::lock_guard lock(mutex_);
            if (supplied_) {
                status = AudioFormatConverter::InputStatus::endOfStream;
                return nullptr;
            }
            supplied_ = true;
        }
        status = AudioFormatConverter::InputStatus::haveData;
        return &buffer_;
    }

private:
    const AudioPCMBuffer& buffer_;
    std::mutex mutex_;
    bool supplied_ = false;
};

// Channel 0 of a float buffer, its first frame-length samples; empty without float data.
void appendChannel0(const AudioPCMBuffer& buffer, std::vector<float>& result) {
    const float* const* channels = buffer.floatChannelData();
    const std::uint32_t frames = buffer.frameLength();
    if (!channels || frames == 0) return;
    const float* samples = channels[0];
    const std::uint32_t stride = buffer.stride();
    if (stride == 1) {
        result.insert(result.end(), samples, samples + frames);
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) result.push_back(samples[static_cast<std::size_t>(i) * stride]);
    }
}

std::vector<float> extractSamples(const AudioPCMBuffer& buffer) {
    std::vector<float> result;
    result.reserve(buffer.frameLength());
    appendChannel0(buffer, result);
    return result;
}

void reserveOrFail(std::vector<float>& result, std::size_t count) {
    try {
        result.reserve(count);
    } catch (const std::bad_alloc&) {
        throw AudioConverterError::failedToCreateBuffer();
    } catch (const std::length_error&) {
        throw AudioConverterError::failedToCreateBuffer();
    }
}

// A long recording lives in buffers of gigabytes whose first touch costs more than the conversion
// itself when it takes a page fault every thousand samples; huge pages are asked for (the system
// may refuse, which changes nothing but the time).
void preferHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge = platform::kLargePageBytes;
    if (bytes < 4 * huge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::unique_ptr<AudioPCMBuffer> makeBuffer(const AudioFormat& format, std::uint32_t capacity) {
    auto buffer = AudioPCMBuffer::make(format, capacity);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    for (std::uint32_t p = 0; p < buffer->planeCount(); ++p) preferHugePages(buffer->plane(p), buffer->bytesPerPlane());
    return buffer;
}

// The chunks of one file as mono float samples at the file's own rate. The converter and its
// output buffer are made for the first chunk and serve every later one: a long file has thousands
// of chunks, and fresh buffers for each cost more than the mixing itself.
class MonoChunkReader {
public:
    // The samples of `buffer` in the standard mono format at the file's rate: `buffer` itself when
    // it is in that format already; none when it holds no frames. Valid until the next call.
    const AudioPCMBuffer* readBuffer(const AudioPCMBuffer& buffer) {
        if (buffer.frameLength() == 0) return nullptr;
        const AudioFormat& format = buffer.format();
        if (format.channelCount() == 1 && format.isStandard()) return &buffer;

        if (!converter_) {
            const auto mono = AudioFormat::standard(format.sampleRate(), 1);
            if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
            converter_ = AudioFormatConverter::make(format, *mono);
            if (!converter_) throw AudioConverterError::failedToCreateConverter();
        } else {
            converter_->reset();
        }
        if (!output_ || output_->frameCapacity() < buffer.frameCapacity())
            output_ = makeBuffer(converter_->outputFormat(), buffer.frameCapacity());
        OneShotInput input(buffer);
        std::exception_ptr error;
        const auto status = converter_->convert(
            *output_, error,
            [&input](std::uint32_t count, AudioFormatConverter::InputStatus& s) { return input(count, s); });
        if (status == AudioFormatConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
        return output_.get();
    }

private:
    std::unique_ptr<AudioFormatConverter> converter_;
    std::unique_ptr<AudioPCMBuffer> output_;
};

// A file's chunks read one ahead of their use, on a thread of its own: `read(slot)` for slots 0, 1,
// 0, 1... fills the slot's buffers and returns what it read (null at the end). The consumer holds a
// slot's chunk until it asks for the next one, so at most the chunk after it is being read
// meanwhile. Reading (the decoder's copies and the system's) took about as long as resampling, one
// after the other on one thread. Where no thread can be had, each chunk is read when asked for, in
// slot 0.
class ChunkReadAhead {
public:
    using Read = std::function<const AudioPCMBuffer*(int slot)>;

    explicit ChunkReadAhead(Read read) : read_(std::move(read)) {
        try {
            thread_ = std::thread([this] { produce(); });
        } catch (const std::system_error&) {
        }
    }
    ~ChunkReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ChunkReadAhead(const ChunkReadAhead&) = delete;
    ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

    // The next chunk, or null after the last; the reader's failure is rethrown here, in its turn.
    const AudioPCMBuffer* next() {
        if (!thread_.joinable()) return read_(0);
        std::unique_lock lock(mutex_);
        const std::int64_t wanted = requested_++;
        changed_.notify_all();  // the chunk before the one last taken is given back
        changed_.wait(lock, [&] { return produced_ > wanted || finished_; });
        if (produced_ > wanted) return chunks_[wanted % 2];
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return nullptr;
    }

private:
    void produce() {
        for (std::int64_t item = 0;; ++item) {
            {
                std::unique_lock lock(mutex_);
                // Slot item % 2 is free once the consumer has asked for the chunk after its last one.
                changed_.wait(lock, [&] { return stop_ || item < 2 || requested_ >= item; });
                if (stop_) return;
            }
            const AudioPCMBuffer* chunk = nullptr;
            std::exception_ptr error;
            try {
                chunk = read_(static_cast<int>(item % 2));
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                if (chunk) {
                    chunks_[item % 2] = chunk;
                    ++produced_;
                } else {
                    error_ = error;
                    finished_ = true;
                }
            }
            changed_.notify_all();
            if (!chunk) return;
        }
    }

    Read read_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const AudioPCMBuffer* chunks_[2] = {nullptr, nullptr};
    std::int64_t produced_ = 0, requested_ = 0;
    bool finished_ = false, stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace

AudioFormat AudioConverter::modelAudioFormat() {
    return *AudioFormat::standard(16000.0, 1);
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat ? *targetFormat : modelAudioFormat()), debug_(debug) {}

namespace {
AudioFormat monoTarget(double sampleRate) {
    auto format = AudioFormat::standard(sampleRate, 1);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}
}  // namespace

AudioConverter::AudioConverter(double sampleRate, bool debug) : AudioConverter(monoTarget(sampleRate), debug) {}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    if (matchesTargetFormat(buffer.format())) return extractSamples(buffer);
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceSampleRate) const {
    if (samples.empty()) return {};
    if (sourceSampleRate == targetFormat_.sampleRate()) return std::vector<float>(samples.begin(), samples.end());
    return resampleSamples(samples, sourceSampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleSamples(std::span<const float> samples, double sourceRate,
                                                   double destinationRate) const {
    const auto source = AudioFormat::standard(sourceRate, 1);
    if (!source) throw AudioConverterError::failedToCreateSourceFormat();
    if (samples.size() > maxFrames) throw AudioConverterError::failedToCreateBuffer();
    const auto count = static_cast<std::uint32_t>(samples.size());
    auto buffer = makeBuffer(*source, count);
    buffer->setFrameLength(count);
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    const auto destination = AudioFormat::standard(destinationRate, 1);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    return convertBuffer(*buffer, *destination);
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& destination) const {
    if (buffer.format().channelCount() > 2) return manualMonoResample(buffer, destination);

    auto converter = AudioFormatConverter::make(buffer.format(), destination);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    converter->setSampleRateConverterAlgorithm(AudioFormatConverter::SampleRateConverterAlgorithm::mastering);
    converter->setSampleRateConverterQuality(AudioFormatConverter::maxQuality);

    const std::uint32_t frames = buffer.frameLength();
    const double capacity = std::ceil((destination.sampleRate() / buffer.format().sampleRate()) * frames);
    // A capacity beyond 32-bit frame counts (an extreme rate ratio) cannot be a platform buffer.
    if (!(capacity >= 0.0 && capacity <= static_cast<double>(maxFrames)))
        throw AudioConverterError::failedToCreateBuffer();
    const auto firstCapacity = static_cast<std::uint32_t>(capacity);

    std::vector<float> result;
    reserveOrFail(result, firstCapacity);
    preferHugePages(result.data(), result.capacity() * sizeof(float));
    OneShotInput input(buffer);
    const AudioFormatConverter::InputBlock block =
        [&input](std::uint32_t count, AudioFormatConverter::InputStatus& status) { return input(count, status); };

    auto output = makeBuffer(destination, firstCapacity);
    std::exception_ptr error;
    auto status = converter->convert(*output, error, block);
    if (status == AudioFormatConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
    if (output->frameLength() >= 1) appendChannel0(*output, result);

    // Whatever the first call left (the converter may hold frames back until the end), drained
    // in small buffers; at least one pass even after the end so that nothing held back is lost.
    do {
        auto more = makeBuffer(destination, 4096);
        status = converter->convert(*more, error, block);
        if (status == AudioFormatConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
        if (more->frameLength() >= 1 && more->floatChannelData()) appendChannel0(*more, result);
    } while (status != AudioFormatConverter::OutputStatus::endOfStream);

    if (debug_) {
        logger_.debug(
            "Audio conversion: " + std::to_string(frames) + " samples \u2192 " + std::to_string(result.size()) +
            " samples, ratio: " +
            platform::NumberText::description(static_cast<double>(result.size()) / static_cast<double>(frames)));
    }
    return result;
}

std::vector<float> AudioConverter::manualMonoResample(const AudioPCMBuffer& buffer,
                                                      const AudioFormat& destination) const {
    const float* const* channels = buffer.floatChannelData();
    if (!channels) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t channelCount = buffer.format().channelCount();
    const std::size_t frames = buffer.frameLength();
    const std::size_t stride = buffer.stride();
    const bool interleaved = buffer.format().isInterleaved();
    const auto sampleAt = [&](std::uint32_t c, std::size_t i) {
        return interleaved ? channels[0][i * stride + c] : channels[c][i];
    };

    std::vector<float> mix;
    reserveOrFail(mix, frames);
    const float scale = 1.0f / static_cast<float>(channelCount);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channelCount; ++c) sum += sampleAt(c, i);
        mix.push_back(sum * scale);
    }

    const double sourceRate = buffer.format().sampleRate();
    if (sourceRate == destination.sampleRate()) return mix;

    const double ratio = sourceRate / destination.sampleRate();
    const double outputLength = static_cast<double>(frames) / ratio;
    if (!(outputLength <= static_cast<double>(maxFrames))) throw AudioConverterError::failedToCreateBuffer();
    const auto length = static_cast<std::size_t>(outputLength);
    std::vector<float> output;
    reserveOrFail(output, length);
    for (std::size_t i = 0; i < length; ++i) {
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(position);
        if (k + 1 < frames) {
            const auto f = static_cast<float>(position - static_cast<double>(k));
            output.push_back((1.0f - f) * mix[k] + mix[k + 1] * f);
        } else if (k < frames) {
            output.push_back(mix[k]);
        } else {
            output.push_back(0.0f);
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels \u2192 mono, " +
                      platform::NumberText::description(sourceRate) + "Hz \u2192 " +
                      platform::NumberText::description(destination.sampleRate()) + "Hz");
    }
    return output;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    platform::AudioFile file(url);
    return resampleFileFrames(file, file.length());
}

AudioConverter::AudioFilePrefix AudioConverter::resampleAudioFilePrefix(const std::filesystem::path& url,
                                                                        double maximumSeconds) const {
    const double target = targetFormat_.sampleRate();
    // Counts are worked out in double precision and clamped before they become integers.
    const auto count = [](double value) {
        if (!(value > 0.0)) return std::int64_t{0};
        return value < 9.0e15 ? static_cast<std::int64_t>(value) : std::int64_t{9'000'000'000'000'000};
    };
    const std::int64_t cut = count(std::ceil(maximumSeconds * target));
    // The input frames of the wanted outputs, and past them what the filter's taps reach; a frame more
    // for a rate ratio the converter approximates by a nearby fraction. Nothing past them is decoded,
    // not even to learn the file's length.
    const auto framesNeeded = [&](double rate) {
        if (rate == target) return cut;
        return count(std::ceil(static_cast<double>(cut) * rate / target)) +
               AudioFormatConverter::inputFramesAhead(rate, target) + 1;
    };
    platform::AudioFile file(url, framesNeeded);
    const double rate = file.processingFormat().sampleRate();
    const auto atTarget = [&](std::int64_t frames) {
        return rate == target ? frames : count(std::ceil(static_cast<double>(frames) * target / rate));
    };
    const std::int64_t length = std::max<std::int64_t>(file.length(), 0);
    AudioFilePrefix prefix;
    if (!file.continuesPastLength()) {
        prefix.fileSampleCount = atTarget(length);
    } else {
        // Past what was read, only what the file states of its length; without a statement it can be
        // trusted, the file is known only to be longer than the cut.
        const auto stated = file.lengthPastTheLimit();
        prefix.fileSampleCountKnown = stated.has_value();
        prefix.fileSampleCount = stated ? atTarget(*stated) : cut + 1;
    }
    prefix.samples = resampleFileFrames(file, length);
    // A file that ends before the cut is converted whole.
    const std::int64_t wanted = std::min(cut, prefix.fileSampleCount);
    if ((file.continuesPastLength() || wanted < prefix.fileSampleCount) &&
        prefix.samples.size() > static_cast<std::size_t>(wanted))
        prefix.samples.resize(static_cast<std::size_t>(wanted));
    return prefix;
}

std::vector<float> AudioConverter::resampleFileFrames(platform::AudioFile& file, std::int64_t frames) const {
    const AudioFormat& format = file.processingFormat();
    const double rate = format.sampleRate();
    const std::int64_t chunk = std::max<std::int64_t>(static_cast<std::int64_t>(rate), 4096);
    const std::int64_t length = std::clamp<std::int64_t>(frames, 0, std::max<std::int64_t>(file.length(), 0));
    if (length > static_cast<std::int64_t>(maxFrames)) throw AudioConverterError::failedToCreateBuffer();

    // A buffer and a mono mix per slot, each serving every other chunk: each read sets its length anew.
    std::unique_ptr<AudioPCMBuffer> buffers[2] = {makeBuffer(format, static_cast<std::uint32_t>(chunk)), nullptr};
    MonoChunkReader readers[2];
    bool gathered = false;
    // Where the results go, once reserved. The reader writes zeros over the results of each chunk it
    // reads before handing the chunk over, so that the first writes to those pages (a page fault each,
    // and a first touch dearer still on a virtual machine) are made on its thread rather than on the
    // resampler's, the slower of the two. No result of a chunk can be written before the chunk is
    // handed over: every output reads its own input frame and frames after it.
    float* results = nullptr;
    std::size_t resultCapacity = 0;
    const double resultsPerFrame = targetFormat_.sampleRate() / rate;
    // The next chunk's mono samples, in `slot`'s buffers; none at the end of the file. A failure after
    // audio was gathered ends the recording there: a damaged tail should not cost the whole recording.
    const auto nextChunk = [&](int slot) -> const AudioPCMBuffer* {
        const std::int64_t from = file.framePosition();
        if (from >= length) return nullptr;
        const auto frames = static_cast<std::uint32_t>(std::min(length - from, chunk));
        if (!buffers[slot]) buffers[slot] = makeBuffer(format, static_cast<std::uint32_t>(chunk));
        try {
            file.read(*buffers[slot], frames);
        } catch (...) {
            if (!gathered) throw;
            return nullptr;
        }
        const AudioPCMBuffer* mono = readers[slot].readBuffer(*buffers[slot]);
        gathered = gathered || mono != nullptr;
        if (results && mono) {
            // From one past the first result whose input frame lies in this chunk (a margin for the
            // rounding of the rate), to the first of the next chunk's.
            const auto begin = static_cast<std::size_t>(std::ceil(static_cast<double>(from) * resultsPerFrame)) + 1;
            const std::size_t end =
                std::min(static_cast<std::size_t>(std::ceil(static_cast<double>(from + frames) * resultsPerFrame)),
                         resultCapacity);
            if (end > begin) std::fill(results + begin, results + end, 0.0f);
        }
        return mono;
    };

    if (rate == targetFormat_.sampleRate()) {
        std::vector<float> result;
        reserveOrFail(result, static_cast<std::size_t>(length));
        while (const AudioPCMBuffer* mono = nextChunk(0)) appendChannel0(*mono, result);
        return result;
    }

    // The resampler is a streaming filter whose every output reads the same input frames however
    // the input is split, so the chunks go through it as they are read: the result equals one pass
    // over the whole recording, without ever holding the recording at its own rate.
    const auto source = AudioFormat::standard(rate, 1);
    const auto destination = AudioFormat::standard(targetFormat_.sampleRate(), 1);
    if (!source || !destination) throw AudioConverterError::failedToCreateSourceFormat();
    auto converter = AudioFormatConverter::make(*source, *destination);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    converter->setSampleRateConverterAlgorithm(AudioFormatConverter::SampleRateConverterAlgorithm::mastering);
    converter->setSampleRateConverterQuality(AudioFormatConverter::maxQuality);

    const double capacity = std::ceil(targetFormat_.sampleRate() / rate * static_cast<double>(length));
    if (!(capacity >= 0.0 && capacity <= static_cast<double>(maxFrames)))
        throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    reserveOrFail(result, static_cast<std::size_t>(capacity));
    results = result.data();  // before the reader's thread starts, which then reads it
    resultCapacity = result.capacity();
    // The reader's failure, kept apart from the converter's own so that it reaches the caller as it was.
    std::exception_ptr readError;
    bool received = false;  // the reader's own `gathered`, as this thread sees it
    ChunkReadAhead ahead(nextChunk);
    const AudioFormatConverter::InputBlock block = [&](std::uint32_t, AudioFormatConverter::InputStatus& status) {
        const AudioPCMBuffer* mono = nullptr;
        try {
            mono = ahead.next();
        } catch (...) {
            readError = std::current_exception();
        }
        received = received || mono != nullptr;
        status = mono ? AudioFormatConverter::InputStatus::haveData : AudioFormatConverter::InputStatus::endOfStream;
        return mono;
    };
    auto output = makeBuffer(*destination, 65536);
    std::exception_ptr error;
    AudioFormatConverter::OutputStatus status;
    do {
        status = converter->convert(*output, error, block);
        if (readError) std::rethrow_exception(readError);
        if (status == AudioFormatConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
        // The reader writes into the reserved results: they must never move while it runs. The
        // converter gives ceil(frames x rate ratio) results, which the reservation holds.
        if (output->frameLength() > resultCapacity - result.size()) throw AudioConverterError::failedToCreateBuffer();
        appendChannel0(*output, result);
    } while (status != AudioFormatConverter::OutputStatus::endOfStream);
    if (!received) return {};
    return result;
}

std::vector<float> AudioConverter::resampleAudioFilePath(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::unique_ptr<AudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const platform::AudioSampleBuffer& sampleBuffer) const {
    const platform::AudioFormatDescription* description = sampleBuffer.formatDescription();
    const platform::AudioStreamBasicDescription* stream = description ? description->streamBasicDescription() : nullptr;
    if (!stream) throw AudioConverterError::sampleBufferFormatMissing();
    const auto format = AudioFormat::make(*stream);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::int64_t frames = sampleBuffer.numSamples();
    if (frames < 0 || frames > static_cast<std::int64_t>(maxFrames)) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = makeBuffer(*format, static_cast<std::uint32_t>(frames));
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    if (frames > 0) {
        const std::int32_t status = sampleBuffer.copyPCMData(0, frames, *buffer);
        if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::AudioSampleBuffer& sampleBuffer) const {
    const auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
    return convertBuffer(*buffer, targetFormat_);
}

}  // namespace sonaric
