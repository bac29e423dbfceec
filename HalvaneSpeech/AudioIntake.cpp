#include "HalvaneSpeech/AudioIntake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

bool sameContentStamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void throwIfCancelled() {
    if (platform::Task<>::isCancelled()) throw platform::CancellationError();
}

}  // namespace

void copyClientAudio(int sourceDescriptor, const fs::path& destination) {
    detail::copyClientAudio(sourceDescriptor, destination, nullptr);
}

void detail::copyClientAudio(int sourceDescriptor, const fs::path& destination,
                             const std::function<void(std::int64_t)>& afterBlock) {
    struct stat before {};
    if (::fstat(sourceDescriptor, &before) != 0 || !S_ISREG(before.st_mode)) throw OfflineSpeechError::invalidAudio();
    const int flags = ::fcntl(sourceDescriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) throw OfflineSpeechError::invalidAudio();
    if (before.st_size < IntakeLimits::minimumBytes || before.st_size > IntakeLimits::maximumBytes)
        throw OfflineSpeechError::invalidAudio();

    Descriptor target(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (target.get() < 0) throw OfflineSpeechError::failed();

    std::vector<char> buffer(IntakeLimits::copyBufferBytes, 0);
    const auto size = static_cast<std::int64_t>(before.st_size);
    std::int64_t offset = 0;
    while (offset < size) {
        throwIfCancelled();
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - offset));
        ssize_t got;
        do {
            got = ::pread(sourceDescriptor, buffer.data(), wanted, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 1) throw OfflineSpeechError::invalidAudio();

        for (ssize_t written = 0; written < got;) {
            throwIfCancelled();
            const ssize_t put = ::write(target.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 1) throw OfflineSpeechError::failed();
            written += put;
        }
        offset += got;
        if (afterBlock) afterBlock(offset);
    }

    struct stat after {};
    if (::fstat(sourceDescriptor, &after) != 0 || !sameContentStamp(before, after))
        throw OfflineSpeechError::invalidAudio();
}

double audioDuration(const fs::path& copy) {
    platform::AudioFile file(copy);
    const auto& format = file.processingFormat();
    const double rate = format.sampleRate();
    if (!std::isfinite(rate) || rate < IntakeLimits::minimumSampleRate || rate > IntakeLimits::maximumSampleRate ||
        format.channelCount() < 1 || format.channelCount() > IntakeLimits::maximumChannels || file.length() < 0)
        throw OfflineSpeechError::invalidAudio();
    const double duration = static_cast<double>(file.length()) / rate;
    if (!std::isfinite(duration) || duration > IntakeLimits::maximumDuration) throw OfflineSpeechError::limit();
    return duration;
}

JobDirectory::JobDirectory(std::string_view prefix)
    : path_(platform::Directories::temporaryDirectory() / (std::string(prefix) + platform::UUID().uuidString())) {
    if (::mkdir(path_.c_str(), S_IRWXU) != 0) throw OfflineSpeechError::failed();
}

JobDirectory::~JobDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace halvane::speech
