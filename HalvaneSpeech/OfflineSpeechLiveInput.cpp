/*
 * Receives a dictation's frame announcements and hands them to the job as a stream that keeps only
 * the newest update. It records the first failure, or a replacing one from an invalid count or the
 * watchdog, under one lock. It also reads a bounded, checked window of the client's preview file.
 * A watchdog sleep expires the input unless it is cancelled first.
 */
#include "HalvaneSpeech/OfflineSpeechLiveInput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"

namespace halvane::speech {

// A busy job skips to the newest announcement instead of queueing stale ones.
OfflineSpeechLiveInput::OfflineSpeechLiveInput()
    : OfflineSpeechLiveInput(Updates::makeStream(platform::StreamBufferingPolicy::bufferingNewest(1))) {}

// Splits the stream pair, so the job reads `updates_` while announcements are pushed through
// `continuation_`.
OfflineSpeechLiveInput::OfflineSpeechLiveInput(std::pair<Updates, Updates::Continuation> stream)
    : updates_(std::move(stream.first)), continuation_(std::move(stream.second)) {}

// Caller holds `lock_`. A failure is stored only when `replace` is set or none is recorded yet,
// while `ended_` and finishing the stream happen on every call.
void OfflineSpeechLiveInput::endLocked(std::optional<OfflineSpeechError> failure, bool replace) noexcept {
    if (failure && (replace || !failure_)) failure_ = failure;
    ended_ = true;
    continuation_.finish();
}

void OfflineSpeechLiveInput::append(std::int64_t frames, bool finished) {
    std::lock_guard lock(lock_);
    if (ended_) return;
    // A negative count is refused too, since `last_` starts at 0; after 16000, an announcement of
    // 8000 ends the input with "after 16000".
    if (frames > LiveLimits::maximumFrames || frames < last_) {
        endLocked(OfflineSpeechError::invalidAudio(
                      "the client announced " + std::to_string(frames) + " preview frames " +
                      (frames < last_ ? "after " + std::to_string(last_)
                                      : "of at most " + std::to_string(LiveLimits::maximumFrames))),
                  true);
        return;
    }
    // Stored before yielding, so the next announcement is checked against this one.
    last_ = frames;
    continuation_.yield(OfflineSpeechLiveUpdate{frames, finished});
    // A normal finish ends the input with no failure; later announcements are then ignored by the
    // check on `ended_`.
    if (finished) endLocked(std::nullopt, false);
}

void OfflineSpeechLiveInput::interrupt() noexcept {
    std::lock_guard lock(lock_);
    // Once the input has ended, whether finished or failed, its state is kept rather than turned
    // into a cancel.
    if (!ended_) endLocked(OfflineSpeechError::stoppedByClient(), false);
}

void OfflineSpeechLiveInput::expire() noexcept {
    std::lock_guard lock(lock_);
    // Ignores `ended_`: an input that finished normally but whose job is still working at 240 s
    // now reports interrupted.
    endLocked(OfflineSpeechError::interrupted("the dictation ran past its watchdog"), true);
}

std::optional<OfflineSpeechError> OfflineSpeechLiveInput::failure() const {
    std::lock_guard lock(lock_);
    return failure_;
}

void OfflineSpeechLiveInput::checkFailure() const {
    // failure() copies under the lock, so the throw happens outside it.
    if (auto recorded = failure()) throw *recorded;
}

LiveWindow readLiveWindow(int descriptor, std::int64_t frames) {
    if (frames < 0 || frames > LiveLimits::maximumFrames)
        throw OfflineSpeechError::invalidAudio("the client announced " + std::to_string(frames) +
                                               " preview frames, outside 0 to " +
                                               std::to_string(LiveLimits::maximumFrames));
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        throw OfflineSpeechError::invalidAudio("the preview file cannot be examined: " +
                                               std::system_category().message(errno));
    // Directories, pipes and devices are refused before any read.
    if (!S_ISREG(status.st_mode)) throw OfflineSpeechError::invalidAudio("the preview file is not a regular file");
    const int flags = ::fcntl(descriptor, F_GETFL);
    // A descriptor open for writing as well as reading is refused, not only a write-only one.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
        throw OfflineSpeechError::invalidAudio("the preview file is not open for reading only");
    // Four bytes per frame, so 16000 announced frames need at least 64000 bytes.
    if (status.st_size < 4 * frames)
        throw OfflineSpeechError::invalidAudio("the preview file holds " + std::to_string(status.st_size) +
                                               " bytes, fewer than the " + std::to_string(4 * frames) + " of the " +
                                               std::to_string(frames) + " frames announced");
    if (status.st_size > LiveLimits::maximumPreviewBytes)
        throw OfflineSpeechError::invalidAudio("the preview file holds " + std::to_string(status.st_size) +
                                               " bytes, over the limit of " +
                                               std::to_string(LiveLimits::maximumPreviewBytes) + " bytes");

    LiveWindow window;
    // At most 128000 frames (8 s at 16 kHz): 200000 announced gives first frame 72000 and 128000
    // samples; 50000 gives first frame 0 and 50000 samples.
    window.firstFrame = frames < LiveLimits::windowFrames ? 0 : frames - LiveLimits::windowFrames;
    window.samples.assign(static_cast<std::size_t>(frames - window.firstFrame), 0.0f);
    auto* bytes = reinterpret_cast<char*>(window.samples.data());
    const std::size_t total = window.samples.size() * sizeof(float);
    // The byte offset of the window's first sample: 288000 in the 200000-frame example.
    const off_t origin = static_cast<off_t>(4 * window.firstFrame);
    for (std::size_t done = 0; done < total;) {
        // Checked on every pass, so a cancelled job stops between reads.
        platform::Task<>::checkCancellation();
        const ssize_t got = ::pread(descriptor, bytes + done, total - done, origin + static_cast<off_t>(done));
        // An interrupted read is retried with `done` unchanged.
        if (got < 0 && errno == EINTR) continue;
        const auto at = std::to_string(origin + static_cast<off_t>(done));
        if (got < 0)
            throw OfflineSpeechError::invalidAudio("the preview file cannot be read at byte " + at + ": " +
                                                   std::system_category().message(errno));
        // The file became shorter than fstat reported, so the window cannot be filled.
        if (got == 0) throw OfflineSpeechError::invalidAudio("the preview file ended at byte " + at);
        done += static_cast<std::size_t>(got);
    }
    // Named as the recognisers name such a sample, by its index in the whole preview.
    if (const auto index = sonaric::firstNonFiniteSample(window.samples))
        throw OfflineSpeechError::invalidAudio(sonaric::nonFiniteSampleMessage(
            "the preview", window.samples[*index], window.firstFrame + static_cast<std::int64_t>(*index)));
    return window;
}

void runDictationWatchdog(OfflineSpeechLiveInput& input, std::chrono::nanoseconds limit) {
    try {
        // A cancelled sleep returns without expiring, so the input's state is left as it was.
        platform::sleep(limit, platform::ContinuousClock{});
    } catch (const platform::CancellationError&) {
        return;
    }
    // Reached only after the full limit has passed.
    input.expire();
}

}  // namespace halvane::speech
