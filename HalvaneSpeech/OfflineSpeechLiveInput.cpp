#include "HalvaneSpeech/OfflineSpeechLiveInput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"

namespace halvane::speech {

// A busy job skips to the newest announcement instead of queueing stale ones.
OfflineSpeechLiveInput::OfflineSpeechLiveInput()
    : OfflineSpeechLiveInput(Updates::makeStream(platform::StreamBufferingPolicy::bufferingNewest(1))) {}

OfflineSpeechLiveInput::OfflineSpeechLiveInput(std::pair<Updates, Updates::Continuation> stream)
    : updates_(std::move(stream.first)), continuation_(std::move(stream.second)) {}

void OfflineSpeechLiveInput::endLocked(std::optional<OfflineSpeechError> failure, bool replace) noexcept {
    if (failure && (replace || !failure_)) failure_ = failure;
    ended_ = true;
    continuation_.finish();
}

void OfflineSpeechLiveInput::append(std::int64_t frames, bool finished) {
    std::lock_guard lock(lock_);
    if (ended_) return;
    if (frames > LiveLimits::maximumFrames || frames < last_) {
        endLocked(OfflineSpeechError::invalidAudio(), true);
        return;
    }
    last_ = frames;
    continuation_.yield(OfflineSpeechLiveUpdate{frames, finished});
    if (finished) endLocked(std::nullopt, false);
}

void OfflineSpeechLiveInput::interrupt() noexcept {
    std::lock_guard lock(lock_);
    if (!ended_) endLocked(OfflineSpeechError::interrupted(), false);
}

void OfflineSpeechLiveInput::expire() noexcept {
    std::lock_guard lock(lock_);
    endLocked(OfflineSpeechError::interrupted(), true);
}

std::optional<OfflineSpeechError> OfflineSpeechLiveInput::failure() const {
    std::lock_guard lock(lock_);
    return failure_;
}

void OfflineSpeechLiveInput::checkFailure() const {
    if (auto recorded = failure()) throw *recorded;
}

LiveWindow readLiveWindow(int descriptor, std::int64_t frames) {
    struct stat status {};
    if (frames < 0 || frames > LiveLimits::maximumFrames || ::fstat(descriptor, &status) != 0)
        throw OfflineSpeechError::invalidAudio();
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (!S_ISREG(status.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDONLY || status.st_size < 4 * frames ||
        status.st_size > LiveLimits::maximumPreviewBytes)
        throw OfflineSpeechError::invalidAudio();

    LiveWindow window;
    window.firstFrame = frames < LiveLimits::windowFrames ? 0 : frames - LiveLimits::windowFrames;
    window.samples.assign(static_cast<std::size_t>(frames - window.firstFrame), 0.0f);
    auto* bytes = reinterpret_cast<char*>(window.samples.data());
    const std::size_t total = window.samples.size() * sizeof(float);
    const off_t origin = static_cast<off_t>(4 * window.firstFrame);
    for (std::size_t done = 0; done < total;) {
        platform::Task<>::checkCancellation();
        const ssize_t got = ::pread(descriptor, bytes + done, total - done, origin + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 1) throw OfflineSpeechError::invalidAudio();
        done += static_cast<std::size_t>(got);
    }
    for (float sample : window.samples)
        if (!std::isfinite(sample)) throw OfflineSpeechError::invalidAudio();
    return window;
}

void runDictationWatchdog(OfflineSpeechLiveInput& input, std::chrono::nanoseconds limit) {
    try {
        platform::sleep(limit, platform::ContinuousClock{});
    } catch (const platform::CancellationError&) {
        return;
    }
    input.expire();
}

}  // namespace halvane::speech
