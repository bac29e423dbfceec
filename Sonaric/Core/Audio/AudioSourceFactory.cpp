#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormatConverter.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/LockedTemporary.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/Audio/AudioSourceError.hpp"
#include "Sonaric/Core/Audio/DiskBackedFilling.hpp"

namespace sonaric {

using platform::AudioFormat;
using platform::AudioFormatConverter;
using platform::AudioPCMBuffer;

namespace {

constexpr std::uint32_t inputCapacity = AudioSourceFactory::inputBlockFrames;

// The write side of the temporary file. Closing ignores errors unless asked through `close()`.
class WriteHandle {
public:
    explicit WriteHandle(int fd) : fd_(fd) {}
    ~WriteHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriteHandle(const WriteHandle&) = delete;
    WriteHandle& operator=(const WriteHandle&) = delete;

    void write(const void* data, std::size_t size, const std::filesystem::path& path) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw platform::PlatformError::posix(errno, path.string());
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int descriptor() const noexcept { return fd_; }

    void close(const std::filesystem::path& path) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw platform::PlatformError::posix(errno, path.string());
    }

private:
    int fd_;
};

// A value shared with the converter's input block, behind its own lock.
template <class T>
class LockedBox {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

std::string allocationMessage(const char* role, std::uint64_t frames) {
    return std::string("Failed to allocate ") + role + " buffer (" + std::to_string(frames) + " frames)";
}

// Block buffers kept between conversions. A conversion's blocks (a quarter of a megabyte for a
// copy) are what the allocator tends to give back to the system when they are freed: the next
// conversion then faults every page in again (on its way to the first samples the readers wait
// for). At most `kKept` buffers are kept; the cache lives as long as the process (a conversion
// ending during exit still gives its blocks back to it).
class BlockBufferCache {
public:
    static constexpr std::size_t kKept = 8;

    static BlockBufferCache& shared() {
        static auto* cache = new BlockBufferCache;
        return *cache;
    }

    // A buffer of `format` with room for exactly `frames` frames (its contents are not cleared);
    // null when none can be made.
    std::unique_ptr<AudioPCMBuffer> take(const AudioFormat& format, std::uint32_t frames) {
        {
            const std::lock_guard lock(mutex_);
            for (auto at = kept_.begin(); at != kept_.end(); ++at) {
                if ((*at)->frameCapacity() != frames || !((*at)->format() == format)) continue;
                std::unique_ptr<AudioPCMBuffer> buffer = std::move(*at);
                kept_.erase(at);
                return buffer;
            }
        }
        return AudioPCMBuffer::make(format, frames);
    }

    void giveBack(std::vector<std::unique_ptr<AudioPCMBuffer>> buffers) noexcept {
        const std::lock_guard lock(mutex_);
        for (auto& buffer : buffers) {
            if (!buffer || kept_.size() >= kKept) continue;  // freed as `buffers` goes
            try {
                kept_.push_back(std::move(buffer));
            } catch (...) {  // no room to keep it: it is freed instead
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<AudioPCMBuffer>> kept_;
};

// A block buffer from the cache, handed back to it when it goes (on every way out of a conversion).
class CachedBlock {
public:
    // `role` and `reported` name the buffer in the failure when none can be made.
    CachedBlock(const AudioFormat& format, std::uint32_t frames, const char* role, std::uint32_t reported)
        : buffer_(BlockBufferCache::shared().take(format, frames)) {
        if (!buffer_) throw AudioSourceError::processingFailed(allocationMessage(role, reported));
    }
    ~CachedBlock() {
        std::vector<std::unique_ptr<AudioPCMBuffer>> back;
        try {
            back.push_back(std::move(buffer_));
        } catch (...) {
            return;  // no room to hand it back: it is freed instead
        }
        BlockBufferCache::shared().giveBack(std::move(back));
    }
    CachedBlock(const CachedBlock&) = delete;
    CachedBlock& operator=(const CachedBlock&) = delete;

    AudioPCMBuffer& operator*() const noexcept { return *buffer_; }
    AudioPCMBuffer* operator->() const noexcept { return buffer_.get(); }
    AudioPCMBuffer* get() const noexcept { return buffer_.get(); }

private:
    std::unique_ptr<AudioPCMBuffer> buffer_;
};

// What a caller's sample check threw, carried past the wrapping of every other failure into an
// AudioSourceError (deliberately no std::exception) so that it reaches the readers as it was.
struct RefusedSamples {
    std::exception_ptr error;
};

// Every block is written on the thread that reads or converts it, right after: a writing thread of
// its own had to be woken for every block (and the reading side for every buffer it freed), which
// cost more processor time than the overlap saved, and on a busy machine each wake-up could wait
// milliseconds for a core while the file, and the chunk workers reading it, stood still.
// A block the check refuses is never written, so no reader ever sees it.
void writeBlock(const AudioPCMBuffer& block, WriteHandle& handle, const std::filesystem::path& path,
                std::int64_t& total, const std::function<void(std::int64_t)>& written,
                const AudioSourceFactory::SampleCheck& check) {
    if (block.frameLength() == 0) return;
    const float* const* channels = block.floatChannelData();
    if (!channels) throw AudioSourceError::processingFailed("Missing channel data during conversion");
    if (check) {
        try {
            check(std::span<const float>(channels[0], block.frameLength()), total);
        } catch (...) {
            throw RefusedSamples{std::current_exception()};
        }
    }
    handle.write(channels[0], static_cast<std::size_t>(block.frameLength()) * sizeof(float), path);
    total += block.frameLength();
    if (written) written(total);
}

// Frames copied per block when the input needs no conversion: fewer, longer writes (a block is
// 256 KB, which stays in the core's cache between its read and its write, and the readers of the
// file see it a block at a time).
constexpr std::uint32_t kUnconvertedBlockFrames = 4 * inputCapacity;

std::exception_ptr readFailure(std::exception_ptr failure) {
    return std::make_exception_ptr(
        AudioSourceError::processingFailed("Failed while reading audio: " + platform::localizedDescription(failure)));
}

// Audio already in the target format is copied a block at a time, each block read and then written.
// `written(total)` is told after each block and may throw to stop.
std::int64_t copyToFile(platform::AudioFile& file, const AudioFormat& format, WriteHandle& handle,
                        const std::filesystem::path& path, const std::function<void(std::int64_t)>& written,
                        const AudioSourceFactory::SampleCheck& check) {
    const CachedBlock block(format, kUnconvertedBlockFrames, "input", kUnconvertedBlockFrames);
    AudioPCMBuffer& input = *block;
    // Frames that can be read where they lie are read straight into the block, without the decoder's
    // copies of every packet and frame.
    const bool positioned = file.positionedReads();
    std::int64_t total = 0;
    for (bool ended = false; !ended;) {
        const std::int64_t at = positioned ? total : file.framePosition();
        const std::int64_t left =
            std::clamp<std::int64_t>(file.length() - at, 0, std::numeric_limits<std::uint32_t>::max());
        const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(left, kUnconvertedBlockFrames));
        if (frames == 0) break;
        input.setFrameLength(0);
        try {
            if (positioned) {
                const std::int64_t got = file.readFrames(total, frames, input.floatChannelData());
                input.setFrameLength(static_cast<std::uint32_t>(got));
                // The file has shrunk since it was opened: its frames end here.
                ended = got < frames;
            } else {
                file.read(input, frames);
            }
        } catch (...) {
            std::rethrow_exception(readFailure(std::current_exception()));
        }
        if (input.frameLength() == 0) break;
        writeBlock(input, handle, path, total, written, check);
    }
    return total;
}

// `written(total)` is told each time the file has grown, and may throw to stop the conversion.
std::int64_t convertToFile(platform::AudioFile& file, AudioFormatConverter& converter, const AudioFormat& targetFormat,
                           WriteHandle& handle, const std::filesystem::path& path,
                           const std::function<void(std::int64_t)>& written,
                           const AudioSourceFactory::SampleCheck& check) {
    const AudioFormat& inputFormat = file.processingFormat();

    // Audio already in the target format goes to the file as it is read: through the converter it
    // would only be copied twice more, on the road every long recording waits for.
    if (inputFormat == targetFormat) return copyToFile(file, inputFormat, handle, path, written, check);

    const CachedBlock input(inputFormat, inputCapacity, "input", inputCapacity);
    const std::uint32_t capacity =
        AudioSourceFactory::outputBufferCapacity(inputFormat.sampleRate(), targetFormat.sampleRate());
    const CachedBlock output(targetFormat, std::max<std::uint32_t>(capacity, 1024), "output", capacity);
    std::int64_t total = 0;

    LockedBox<bool> endOfInput;
    LockedBox<std::exception_ptr> readError;
    const AudioFormatConverter::InputBlock block =
        [&](std::uint32_t, AudioFormatConverter::InputStatus& status) -> const AudioPCMBuffer* {
        if (endOfInput.get()) {
            status = AudioFormatConverter::InputStatus::endOfStream;
            return nullptr;
        }
        const std::int64_t left = std::clamp<std::int64_t>(file.length() - file.framePosition(), 0,
                                                           std::numeric_limits<std::uint32_t>::max());
        const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(left, inputCapacity));
        if (frames > 0) {
            try {
                file.read(*input, frames);
            } catch (...) {
                readError.set(std::current_exception());
                input->setFrameLength(0);
            }
        } else {
            input->setFrameLength(0);
        }
        if (input->frameLength() > 0) {
            status = AudioFormatConverter::InputStatus::haveData;
            return input.get();
        }
        endOfInput.set(true);
        status = AudioFormatConverter::InputStatus::endOfStream;
        return nullptr;
    };

    for (;;) {
        output->setFrameLength(0);
        std::exception_ptr error;
        const auto status = converter.convert(*output, error, block);
        if (status == AudioFormatConverter::OutputStatus::error)
            throw AudioSourceError::processingFailed("Audio conversion failed: " +
                                                     platform::localizedDescription(error));
        if (const auto failure = readError.get()) std::rethrow_exception(readFailure(failure));
        writeBlock(*output, handle, path, total, written, check);
        if (status == AudioFormatConverter::OutputStatus::endOfStream) return total;
    }
}

}  // namespace

namespace {

// Everything a conversion needs, opened before it starts so that an unreadable file, an unsupported
// format or an unwritable temporary directory fail the call itself. A failure before the file is
// handed over leaves no partial file behind: nobody else would ever remove it.
struct PreparedConversion {
    std::unique_ptr<platform::AudioFile> file;
    std::optional<AudioFormat> targetFormat;
    std::unique_ptr<AudioFormatConverter> converter;
    // The file's lock, which keeps it from the sweeps of other conversions while it is in use: shared
    // with the sources it fills, and let go only after the file is removed (members go after the body).
    std::shared_ptr<const platform::LockedTemporary> ownership;
    std::filesystem::path path;
    std::unique_ptr<WriteHandle> handle;
    bool keepFile = false;

    PreparedConversion() = default;
    PreparedConversion(const PreparedConversion&) = delete;
    PreparedConversion& operator=(const PreparedConversion&) = delete;
    ~PreparedConversion() {
        handle.reset();
        if (!keepFile && !path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }

    // The samples the conversion will write: exact without resampling (the file's length is), the
    // resampled length rounded up otherwise.
    std::int64_t expectedSamples() const {
        const double inputRate = file->processingFormat().sampleRate();
        const auto length = static_cast<double>(std::max<std::int64_t>(file->length(), 0));
        if (inputRate == targetFormat->sampleRate()) return file->length();
        const double estimate = std::ceil(length * targetFormat->sampleRate() / inputRate);
        return estimate < 9.0e15 ? static_cast<std::int64_t>(estimate) : std::int64_t{9'000'000'000'000'000};
    }
};

// Every failure becomes an AudioSourceError; cancellation stays what it is.
std::exception_ptr asSourceError(const AppLogger& logger, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RefusedSamples& refused) {
        return refused.error;
    } catch (const AudioSourceError&) {
        return std::current_exception();
    } catch (const platform::CancellationError&) {
        return std::current_exception();
    } catch (const std::exception& failure) {
        const std::string message = std::string("Streaming audio source creation failed: ") + failure.what();
        logger.error(message);
        return std::make_exception_ptr(AudioSourceError::processingFailed(message));
    } catch (...) {
        return std::current_exception();
    }
}

constexpr std::string_view sampleFilePrefix = "sonaric-streaming-";
constexpr std::string_view sampleFileSuffix = ".raw";

platform::LockedTemporary::Abandoned abandonedSampleFiles() {
    platform::LockedTemporary::Abandoned what;
    what.kind = platform::LockedTemporary::Kind::file;
    what.prefixes = {std::string(sampleFilePrefix)};
    what.suffix = sampleFileSuffix;
    return what;
}

void prepare(PreparedConversion& prepared, const AppLogger& logger, const std::filesystem::path& url,
             std::int64_t targetSampleRate) {
    prepared.file = std::make_unique<platform::AudioFile>(url);
    const AudioFormat& inputFormat = prepared.file->processingFormat();
    prepared.targetFormat = AudioFormat::standard(static_cast<double>(targetSampleRate), 1);
    if (!prepared.targetFormat)
        throw AudioSourceError::processingFailed("Unsupported target sample rate " + std::to_string(targetSampleRate));

    // A process killed while it converts (a service in the middle of a recording of hours) leaves its
    // file of up to a gigabyte behind; the next conversion of any process of this user removes it.
    const std::filesystem::path temporary = platform::Directories::temporaryDirectory();
    platform::LockedTemporary::sweep(temporary, abandonedSampleFiles());
    try {
        // Readable as well: readers of a source handed out while it is converted copy through it.
        prepared.ownership = std::make_shared<const platform::LockedTemporary>(platform::LockedTemporary::make(
            platform::LockedTemporary::Kind::file, temporary, sampleFilePrefix, sampleFileSuffix));
    } catch (const platform::PlatformError& error) {
        throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                                 error.filePath().value_or(temporary.string()) + " (" +
                                                 error.errorDescription() + ")");
    }
    prepared.path = prepared.ownership->path();
    // The writes' own descriptor of the file: closing it when the conversion ends leaves the lock held.
    const int fd = ::fcntl(prepared.ownership->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw platform::PlatformError::posix(errno, prepared.path.string());
    prepared.handle = std::make_unique<WriteHandle>(fd);

    prepared.converter = AudioFormatConverter::make(inputFormat, *prepared.targetFormat);
    if (!prepared.converter)
        throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                 "; failed to create converter");

    logger.debug("Streaming conversion " + platform::NumberText::description(inputFormat.sampleRate()) + "Hz\u00D7" +
                 std::to_string(inputFormat.channelCount()) + "ch \u2192 " +
                 platform::NumberText::description(prepared.targetFormat->sampleRate()) + "Hz\u00D7" +
                 std::to_string(prepared.targetFormat->channelCount()) + "ch");
}

std::int64_t convert(PreparedConversion& prepared, const AppLogger& logger,
                     const std::function<void(std::int64_t)>& written, const AudioSourceFactory::SampleCheck& check) {
    try {
        return convertToFile(*prepared.file, *prepared.converter, *prepared.targetFormat, *prepared.handle,
                             prepared.path, written, check);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
        throw;
    }
}

void logWritten(const AppLogger& logger, const std::filesystem::path& path, std::int64_t total) {
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) != 0) throw platform::PlatformError::posix(errno, path.string());
    logger.debug("Streaming audio temp file size=" + std::to_string(attributes.st_size) + " bytes");
    logger.debug("Streaming audio total samples=" + std::to_string(total));
}

std::size_t bytesOf(std::int64_t samples) {
    return static_cast<std::size_t>(std::max<std::int64_t>(samples, 0)) * sizeof(float);
}

// The conversion behind a source handed out before it ends: every block written is published to
// the source's readers; the end publishes the sample count, a failure (cancellation included) is
// what their waits throw.
void run(PreparedConversion& prepared, DiskBackedAudioSampleSource::Filling& filling, const AppLogger& logger,
         const AudioSourceFactory::SampleCheck& check) {
    try {
        const std::int64_t total = convert(
            prepared, logger,
            [&](std::int64_t written) {
                platform::Task<>::checkCancellation();
                filling.publish(written);
            },
            check);
        // The sparse tail the file was made with goes: the file holds the samples and nothing more.
        if (::ftruncate(prepared.handle->descriptor(), static_cast<off_t>(bytesOf(total))) != 0)
            throw platform::PlatformError::posix(errno, prepared.path.string());
        prepared.handle->close(prepared.path);
        logWritten(logger, prepared.path, total);
        std::int64_t readable = 0;
        filling.samples(readable);
        // More samples than the file was first made for: the whole file is mapped again.
        platform::MappedFile remapped;
        if (total > readable) remapped = platform::MappedFile::open(prepared.path, bytesOf(total));
        filling.finish(total, std::move(remapped));
    } catch (...) {
        // Nobody can use a half-converted file: it goes with the failure.
        prepared.keepFile = false;
        filling.fail(asSourceError(logger, std::current_exception()));
    }
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

std::uint32_t AudioSourceFactory::outputBufferCapacity(double inputSampleRate, double targetSampleRate) {
    const double computed = std::ceil(targetSampleRate * inputBlockFrames / inputSampleRate);
    // Clamped before the conversion (a float outside the range, or NaN, has no integer value).
    if (!(computed >= 0.0)) return 0;
    return static_cast<std::uint32_t>(
        std::min(computed, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                    std::int64_t targetSampleRate,
                                                                    const SampleCheck& check) const {
    const auto start = std::chrono::steady_clock::now();
    PreparedConversion prepared;
    try {
        prepare(prepared, logger_, url, targetSampleRate);
        const std::int64_t total = convert(prepared, logger_, {}, check);
        // The file is read back through the same page cache by this process, and deleted by its
        // owner: forcing it to the storage device would only cost time, so closing is enough.
        prepared.handle->close(prepared.path);
        logWritten(logger_, prepared.path, total);

        // The file holds what the conversion wrote to it, and nothing more.
        auto mapped = platform::MappedFile::open(prepared.path, bytesOf(total));
        DiskBackedAudioSampleSource source(std::move(mapped), prepared.path);
        source.fileOwnership_ = prepared.ownership;
        if (source.sampleCount() != total) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(total) + "); continuing");
        }
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        prepared.keepFile = true;
        return Result{std::move(source), loadDuration};
    } catch (...) {
        std::rethrow_exception(asSourceError(logger_, std::current_exception()));
    }
}

DiskBackedAudioSampleSource AudioSourceFactory::startDiskBackedSource(const std::filesystem::path& url,
                                                                      std::int64_t targetSampleRate,
                                                                      SampleCheck check) const {
    auto prepared = std::make_shared<PreparedConversion>();
    std::shared_ptr<DiskBackedAudioSampleSource::Filling> filling;
    try {
        prepare(*prepared, logger_, url, targetSampleRate);
        // The file is made as long as the conversion should make it (sparse: nothing is stored) and
        // mapped at once, so that readers can follow the conversion through one mapping: a private
        // mapping that is never written shows the file's cached pages, so samples written before
        // they are published are what readers see (and nobody reads a page before it is written).
        const std::int64_t expected = prepared->expectedSamples();
        const std::int64_t capacity =
            expected + (prepared->file->processingFormat().sampleRate() == prepared->targetFormat->sampleRate()
                            ? 0
                            : targetSampleRate);
        if (::ftruncate(prepared->handle->descriptor(), static_cast<off_t>(bytesOf(capacity))) != 0)
            throw platform::PlatformError::posix(errno, prepared->path.string());
        platform::MappedFile mapping = platform::MappedFile::open(prepared->path, bytesOf(capacity));
        // The readers' own descriptor of the file (a failure leaves them the mapping alone); reads do
        // not move the writes' file position.
        const int readDescriptor = ::fcntl(prepared->handle->descriptor(), F_DUPFD_CLOEXEC, 0);
        try {
            filling =
                std::make_shared<DiskBackedAudioSampleSource::Filling>(std::move(mapping), expected, readDescriptor);
        } catch (...) {
            if (readDescriptor >= 0) ::close(readDescriptor);
            throw;
        }
    } catch (...) {
        std::rethrow_exception(asSourceError(logger_, std::current_exception()));
    }

    DiskBackedAudioSampleSource source(filling, prepared->path);
    source.fileOwnership_ = prepared->ownership;
    prepared->keepFile = true;
    const AppLogger logger = logger_;
    try {
        filling->conversion = platform::Task<void>([prepared, filling, logger, check = std::move(check)]() mutable {
            // What the conversion holds goes when it ends, not with the task's handle (which the source
            // keeps): the input file is closed and a failed conversion's file removed.
            const auto ownPrepared = std::move(prepared);
            const auto ownFilling = std::move(filling);
            const auto ownCheck = std::move(check);
            run(*ownPrepared, *ownFilling, logger, ownCheck);
        });
    } catch (...) {
        // No task was started, so nobody would ever remove the file: it goes with the failed call.
        prepared->keepFile = false;
        std::rethrow_exception(asSourceError(logger_, std::current_exception()));
    }
    return source;
}

}  // namespace sonaric
