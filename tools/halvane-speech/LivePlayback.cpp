#include "tools/halvane-speech/LivePlayback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/LockedTemporary.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"

namespace halvane::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t sampleRate = 16000;
constexpr std::int64_t framesPerStep = sampleRate / 10;
// The service takes at most two minutes of dictation.
constexpr std::int64_t maximumFrames = 1920000;

// Returns 0 or the errno of the failed write.
int writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

[[noreturn]] void failWriting(const fs::path& file, int error) {
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(error));
}

void putLE(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 32-bit float mono WAV header for `frames` samples.
std::string wavHeader(std::uint32_t frames) {
    std::string header = "RIFF";
    putLE(header, 36 + frames * 4, 4);
    header += "WAVEfmt ";
    putLE(header, 16, 4);
    putLE(header, 3, 2);  // IEEE float
    putLE(header, 1, 2);
    putLE(header, sampleRate, 4);
    putLE(header, sampleRate * 4, 4);
    putLE(header, 4, 2);
    putLE(header, 32, 2);
    header += "data";
    putLE(header, frames * 4, 4);
    return header;
}

// "2:00", "2:30.5", "1:05:00": a length in frames at the service's rate, rounded up to a tenth of a
// second so that a file a little over the limit never reads as the limit itself.
std::string clockText(std::int64_t frames) {
    const std::int64_t tenths = (frames * 10 + sampleRate - 1) / sampleRate;
    const std::int64_t seconds = tenths / 10;
    char text[48];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    std::string clock = text;
    if (tenths % 10 != 0) clock += "." + std::to_string(tenths % 10);
    return clock;
}

constexpr std::string_view scratchPrefix = "halvane-dictate-";
constexpr const char* recordingName = "recording.wav";
constexpr const char* previewName = "preview.raw";

platform::LockedTemporary::Abandoned abandonedScratch() {
    platform::LockedTemporary::Abandoned what;
    what.kind = platform::LockedTemporary::Kind::folder;
    what.prefixes = {std::string(scratchPrefix)};
    what.contents = {recordingName, previewName};
    return what;
}

}  // namespace

LivePlayback::LivePlayback(const fs::path& source) {
    // Only as far as the service takes: a file of hours costs what two minutes do.
    auto prefix = sonaric::AudioConverter().resampleAudioFilePrefix(
        source, static_cast<double>(maximumFrames) / static_cast<double>(sampleRate));
    samples_ = std::move(prefix.samples);
    // The whole length as the file states it: a compressed file's is its container's word (nothing
    // past the limit is decoded to learn it), and where it says nothing the notice goes without it.
    if (prefix.fileSampleCount > maximumFrames && static_cast<std::int64_t>(samples_.size()) == maximumFrames)
        leftOut_ = "dictating the first " + clockText(maximumFrames) + " of " +
                   (prefix.fileSampleCountKnown ? clockText(prefix.fileSampleCount) + " of " : std::string()) +
                   source.string() + "; the rest is left out (a dictation takes at most " + clockText(maximumFrames) +
                   ")";
    // A dictation killed while it plays cannot remove its folder: the next one removes those whose
    // lock no live dictation holds.
    const auto temporary = platform::Directories::temporaryDirectory();
    platform::LockedTemporary::sweep(temporary, abandonedScratch());
    try {
        scratch_.emplace(
            platform::LockedTemporary::make(platform::LockedTemporary::Kind::folder, temporary, scratchPrefix));
    } catch (const platform::PlatformError& error) {
        throw std::runtime_error("cannot make a scratch folder in " + temporary.string() + ": " +
                                 error.errorDescription());
    }
    directory_ = scratch_->path();
    // A constructor that throws runs no destructor: the folder made so far goes here.
    try {
        for (const auto* name : {recordingName, previewName}) {
            const int fd = ::open((directory_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) failWriting(directory_ / name, errno);
            ::close(fd);
        }
        recordingReader_ = ::open((directory_ / recordingName).c_str(), O_RDONLY | O_CLOEXEC);
        previewReader_ = ::open((directory_ / previewName).c_str(), O_RDONLY | O_CLOEXEC);
        if (recordingReader_ < 0 || previewReader_ < 0) throw std::runtime_error("cannot open the scratch files");
    } catch (...) {
        removeScratch();
        throw;
    }
}

LivePlayback::~LivePlayback() {
    removeScratch();
}

void LivePlayback::removeScratch() noexcept {
    if (recordingReader_ >= 0) ::close(recordingReader_);
    if (previewReader_ >= 0) ::close(previewReader_);
    recordingReader_ = previewReader_ = -1;
    std::error_code ignored;
    // Removed while still locked, so that no sweep takes part in the removal.
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
    scratch_.reset();
}

xpc::FileHandle LivePlayback::recordingHandle() const {
    return xpc::FileHandle::duplicate(recordingReader_);
}
xpc::FileHandle LivePlayback::previewHandle() const {
    return xpc::FileHandle::duplicate(previewReader_);
}

void LivePlayback::play(const std::function<void(std::int64_t, bool)>& announce) {
    const auto previewPath = directory_ / previewName;
    const int preview = ::open(previewPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (preview < 0) failWriting(previewPath, errno);
    const auto total = static_cast<std::int64_t>(samples_.size());
    auto next = std::chrono::steady_clock::now();
    std::int64_t written = 0;
    while (written < total && !stopped_) {
        const auto step = std::min(framesPerStep, total - written);
        if (const int error =
                writeAll(preview, samples_.data() + written, static_cast<std::size_t>(step) * sizeof(float))) {
            ::close(preview);
            failWriting(previewPath, error);
        }
        written += step;
        announce(written, false);
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
    ::close(preview);
    if (stopped_) return;
    const auto recordingPath = directory_ / recordingName;
    const int recording = ::open(recordingPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (recording < 0) failWriting(recordingPath, errno);
    const auto header = wavHeader(static_cast<std::uint32_t>(written));
    int error = writeAll(recording, header.data(), header.size());
    if (error == 0) error = writeAll(recording, samples_.data(), static_cast<std::size_t>(written) * sizeof(float));
    // A delayed write error may only show at the close.
    if (::close(recording) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) failWriting(recordingPath, error);
    announce(written, true);
}

}  // namespace halvane::tools
