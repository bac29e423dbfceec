/*
 * Brings a client's audio recording into a private job folder and checks it. copyClientAudio first
 * validates the client's descriptor: a regular file, opened read-only, within the byte limits. It
 * then copies the file block by block with pread into a newly created file, and rejects the copy
 * if the source's size or modification time changed meanwhile. audioDuration opens the copy and
 * checks sample rate, channel count and length against IntakeLimits. JobDirectory sweeps abandoned
 * job folders, makes a locked temporary folder, and removes that folder when destroyed.
 */
#include "HalvaneSpeech/AudioIntake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/LockedTemporary.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

namespace {

using platform::Descriptor;

// Two stats match only when the size and the modification time, down to the nanosecond, are equal.
bool sameContentStamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// It is checked before each read and each write, so a cancelled task stops within one block.
void throwIfCancelled() {
    if (platform::Task<>::isCancelled()) throw platform::CancellationError();
}

std::string systemText(int code) {
    return std::system_category().message(code);
}

std::string wholeNumber(double value) {
    return std::to_string(static_cast<std::int64_t>(value));
}

}  // namespace

void copyClientAudio(int sourceDescriptor, const fs::path& destination) {
    detail::copyClientAudio(sourceDescriptor, destination, nullptr);
}

void detail::copyClientAudio(int sourceDescriptor, const fs::path& destination,
                             const std::function<void(std::int64_t)>& afterBlock) {
    struct stat before {};
    // fstat on the descriptor, not a path, so every check applies to the very file that is read.
    if (::fstat(sourceDescriptor, &before) != 0)
        throw OfflineSpeechError::invalidAudio("the client's file cannot be examined: " + systemText(errno));
    if (!S_ISREG(before.st_mode)) throw OfflineSpeechError::invalidAudio("the client's file is not a regular file");
    const int flags = ::fcntl(sourceDescriptor, F_GETFL);
    // O_ACCMODE isolates the access mode; descriptors opened write-only or read-write are refused.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
        throw OfflineSpeechError::invalidAudio("the client's file is not open for reading only");
    if (before.st_size < IntakeLimits::minimumBytes)
        throw OfflineSpeechError::invalidAudio("the client's file is empty");
    if (before.st_size > IntakeLimits::maximumBytes)
        throw OfflineSpeechError::invalidAudio("the client's file holds " + std::to_string(before.st_size) +
                                               " bytes, over the limit of " +
                                               std::to_string(IntakeLimits::maximumBytes) + " bytes (512 MiB)");

    Descriptor target(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (target.get() < 0) throw OfflineSpeechError::failed("the job's copy cannot be made: " + systemText(errno));

    std::vector<char> buffer(IntakeLimits::copyBufferBytes, 0);
    const auto size = static_cast<std::int64_t>(before.st_size);
    std::int64_t offset = 0;
    // The loop copies exactly the size seen at the start; bytes appended later are not copied.
    while (offset < size) {
        throwIfCancelled();
        // Each read asks for min(buffer size, bytes left). For example, with a 64-byte buffer and
        // 100 bytes the reads are 64, then 36.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - offset));
        ssize_t got;
        do {
            got = ::pread(sourceDescriptor, buffer.data(), wanted, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            throw OfflineSpeechError::invalidAudio("the client's file cannot be read at byte " +
                                                   std::to_string(offset) + ": " + systemText(errno));
        // A zero-byte read before reaching size means the file shrank during the copy.
        if (got == 0)
            throw OfflineSpeechError::invalidAudio("the client's file ended at byte " + std::to_string(offset) +
                                                   " of the " + std::to_string(size) + " it had");

        for (ssize_t written = 0; written < got;) {
            throwIfCancelled();
            const ssize_t put = ::write(target.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            // A write of zero bytes is reported as EIO instead of being retried, so the loop
            // cannot spin forever.
            if (put < 1)
                throw OfflineSpeechError::failed("the job's copy cannot be written: " +
                                                 systemText(put < 0 ? errno : EIO));
            written += put;
        }
        offset += got;
        // The callback receives the running total of bytes copied, not the size of the block.
        if (afterBlock) afterBlock(offset);
    }

    struct stat after {};
    // A second fstat after the copy catches changes made during it, comparing against the stamp
    // taken before.
    if (::fstat(sourceDescriptor, &after) != 0 || !sameContentStamp(before, after))
        throw OfflineSpeechError::invalidAudio("the client's file changed while it was copied");
}

double audioDuration(const fs::path& copy) {
    platform::AudioFile file(copy);
    const auto& format = file.processingFormat();
    const double rate = format.sampleRate();
    // The format is checked before dividing, so the rate is finite and at least the minimum, and
    // the frame count is non-negative.
    if (!std::isfinite(rate) || rate < IntakeLimits::minimumSampleRate || rate > IntakeLimits::maximumSampleRate ||
        format.channelCount() < 1 || format.channelCount() > IntakeLimits::maximumChannels || file.length() < 0)
        throw OfflineSpeechError::invalidAudio(
            "the recording's format is outside the bounds of " + wholeNumber(IntakeLimits::minimumSampleRate) + " to " +
            wholeNumber(IntakeLimits::maximumSampleRate) + " Hz and 1 to " +
            std::to_string(IntakeLimits::maximumChannels) + " channels: " + platform::NumberText::description(rate) +
            " Hz, channels " + std::to_string(format.channelCount()) + ", frames " + std::to_string(file.length()));
    // Duration is frames divided by the sample rate; for example, 48000 frames at 16000 Hz gives 3
    // s.
    const double duration = static_cast<double>(file.length()) / rate;
    if (!std::isfinite(duration) || duration > IntakeLimits::maximumDuration)
        throw OfflineSpeechError::limit("the recording lasts " + platform::NumberText::description(duration) +
                                        " s, over the limit of " + wholeNumber(IntakeLimits::maximumDuration) +
                                        " s (4 hours)");
    return duration;
}

namespace {

platform::LockedTemporary::Abandoned abandonedJobDirectories() {
    platform::LockedTemporary::Abandoned what;
    what.kind = platform::LockedTemporary::Kind::folder;
    what.prefixes = {std::string(JobDirectory::transcriptionPrefix), std::string(JobDirectory::dictationPrefix)};
    what.contents = {std::string(JobDirectory::audioCopyName)};
    return what;
}

}  // namespace

void sweepAbandonedJobDirectories() noexcept {
    try {
        // Any exception from the sweep is swallowed, so the noexcept function never throws and the
        // job continues.
        platform::LockedTemporary::sweep(platform::Directories::temporaryDirectory(), abandonedJobDirectories());
    } catch (...) {
        // A sweep that cannot start leaves folders for the next one; the job goes on.
    }
}

JobDirectory::JobDirectory(std::string_view prefix) : JobDirectory(prefix, nullptr) {}

JobDirectory::JobDirectory(std::string_view prefix, const std::function<void(const fs::path&)>& afterMaking) {
    sweepAbandonedJobDirectories();
    const fs::path temporary = platform::Directories::temporaryDirectory();
    try {
        // Only PlatformError is turned into an OfflineSpeechError; other exceptions pass through
        // unchanged.
        folder_.emplace(platform::LockedTemporary::make(platform::LockedTemporary::Kind::folder, temporary, prefix, {},
                                                        afterMaking));
    } catch (const platform::PlatformError& error) {
        throw OfflineSpeechError::failed("the job's folder cannot be made in " + temporary.string() + ": " +
                                         error.errorDescription());
    }
}

JobDirectory::~JobDirectory() {
    // Removed while still locked, so that no sweep takes part in the removal.
    std::error_code ignored;
    // If construction threw, the destructor never runs, so folder_ is always set here. The
    // error_code overload keeps remove_all from throwing inside the destructor.
    fs::remove_all(folder_->path(), ignored);
}

}  // namespace halvane::speech
