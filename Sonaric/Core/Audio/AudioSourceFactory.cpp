#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormatConverter.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/Core/Audio/AudioSourceError.hpp"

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

std::int64_t convertToFile(platform::AudioFile& file, AudioFormatConverter& converter, const AudioFormat& targetFormat,
                           WriteHandle& handle, const std::filesystem::path& path) {
    const AudioFormat& inputFormat = file.processingFormat();
    auto input = AudioPCMBuffer::make(inputFormat, inputCapacity);
    if (!input) throw AudioSourceError::processingFailed(allocationMessage("input", inputCapacity));

    const std::uint32_t capacity =
        AudioSourceFactory::outputBufferCapacity(inputFormat.sampleRate(), targetFormat.sampleRate());
    auto output = AudioPCMBuffer::make(targetFormat, std::max<std::uint32_t>(capacity, 1024));
    if (!output) throw AudioSourceError::processingFailed(allocationMessage("output", capacity));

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

    std::int64_t total = 0;
    for (;;) {
        output->setFrameLength(0);
        std::exception_ptr error;
        const auto status = converter.convert(*output, error, block);
        if (status == AudioFormatConverter::OutputStatus::error)
            throw AudioSourceError::processingFailed("Audio conversion failed: " +
                                                     platform::localizedDescription(error));
        if (const auto failure = readError.get())
            throw AudioSourceError::processingFailed("Failed while reading audio: " +
                                                     platform::localizedDescription(failure));
        if (output->frameLength() > 0) {
            const float* const* channels = output->floatChannelData();
            if (!channels) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            handle.write(channels[0], static_cast<std::size_t>(output->frameLength()) * sizeof(float), path);
            total += output->frameLength();
        }
        if (status == AudioFormatConverter::OutputStatus::endOfStream) return total;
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
                                                                    std::int64_t targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::filesystem::path> temporaryFile;
    // A failed call leaves no partial file behind: nobody else would ever remove it.
    struct RemoveOnFailure {
        std::optional<std::filesystem::path>* file;
        bool keep = false;
        ~RemoveOnFailure() {
            if (!keep && *file) {
                std::error_code ignored;
                std::filesystem::remove(**file, ignored);
            }
        }
    } removeOnFailure{&temporaryFile};

    try {
        platform::AudioFile file(url);
        const AudioFormat& inputFormat = file.processingFormat();
        const auto targetFormat = AudioFormat::standard(static_cast<double>(targetSampleRate), 1);
        if (!targetFormat)
            throw AudioSourceError::processingFailed("Unsupported target sample rate " +
                                                     std::to_string(targetSampleRate));

        const std::filesystem::path path = platform::Directories::temporaryDirectory() /
                                           ("sonaric-streaming-" + platform::UUID().uuidString() + ".raw");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd < 0)
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());
        temporaryFile = path;
        WriteHandle handle(fd);

        auto converter = AudioFormatConverter::make(inputFormat, *targetFormat);
        if (!converter)
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");

        logger_.debug("Streaming conversion " + platform::NumberText::description(inputFormat.sampleRate()) +
                      "Hz\u00D7" + std::to_string(inputFormat.channelCount()) + "ch \u2192 " +
                      platform::NumberText::description(targetFormat->sampleRate()) + "Hz\u00D7" +
                      std::to_string(targetFormat->channelCount()) + "ch");

        std::int64_t total;
        try {
            total = convertToFile(file, *converter, *targetFormat, handle, path);
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }

        // The file is read back through the same page cache by this process, and deleted by its
        // owner: forcing it to the storage device would only cost time, so closing is enough.
        handle.close(path);

        struct stat attributes {};
        if (::stat(path.c_str(), &attributes) != 0) throw platform::PlatformError::posix(errno, path.string());
        logger_.debug("Streaming audio temp file size=" + std::to_string(attributes.st_size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(total));

        // The file holds what the conversion wrote to it, and nothing more.
        auto mapped = platform::MappedFile::open(path, static_cast<std::size_t>(total) * sizeof(float));
        DiskBackedAudioSampleSource source(std::move(mapped), path);
        if (source.sampleCount() != total) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(total) + "); continuing");
        }
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        removeOnFailure.keep = true;
        return Result{std::move(source), loadDuration};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace sonaric
