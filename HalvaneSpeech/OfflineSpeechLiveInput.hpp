#pragma once
// The receiving side of live dictation. The client records itself and shares two files: the
// recording (any readable audio format, complete once recording has ended) and the raw preview file
// (mono 32-bit native floats at 16 kHz, no header). It announces how many preview frames exist with
// `dictationAudioAvailable:finished:`; those announcements become the updates the dictation job
// reads, of which only the newest undelivered one is kept.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechEndpoint.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Concurrency/AsyncStream.hpp"

namespace halvane::speech {

namespace LiveLimits {
inline constexpr std::int64_t framesPerSecond = 16000;
inline constexpr std::int64_t maximumFrames = 1920000;
inline constexpr std::int64_t maximumPreviewBytes = 4 * maximumFrames;
inline constexpr std::int64_t windowFrames = 128000;
inline constexpr std::chrono::seconds watchdog{240};
}  // namespace LiveLimits

struct OfflineSpeechLiveUpdate {
    std::int64_t frames = 0;
    bool finished = false;

    friend bool operator==(const OfflineSpeechLiveUpdate&, const OfflineSpeechLiveUpdate&) = default;
};

class OfflineSpeechLiveInput : public OfflineSpeechLiveInputControl {
public:
    using Updates = platform::AsyncStream<OfflineSpeechLiveUpdate>;

    OfflineSpeechLiveInput();

    // Accepts counts that neither decrease nor pass the cap; anything else ends the input with
    // invalidAudio. Ignored once the input has ended. Never throws.
    void append(std::int64_t frames, bool finished) override;
    // The dictation was stopped from outside (cancel, connection closed): ends the input as
    // interrupted so that a job waiting for an update wakes up.
    void interrupt() noexcept override;
    // The watchdog's end: interrupted, replacing any earlier failure, even on an ended input.
    void expire() noexcept;

    const Updates& updates() const noexcept { return updates_; }
    std::optional<OfflineSpeechError> failure() const;
    // Throws the recorded failure, if any.
    void checkFailure() const;

private:
    explicit OfflineSpeechLiveInput(std::pair<Updates, Updates::Continuation> stream);
    void endLocked(std::optional<OfflineSpeechError> failure, bool replace) noexcept;

    Updates updates_;
    Updates::Continuation continuation_;
    mutable std::mutex lock_;
    std::int64_t last_ = 0;
    bool ended_ = false;
    std::optional<OfflineSpeechError> failure_;
};

struct LiveWindow {
    std::vector<float> samples;
    std::int64_t firstFrame = 0;
};

// The newest 8 s (at most) of the `frames` announced in the preview file open read-only behind
// `descriptor`. Throws invalidAudio for a count over the cap, a file that is not a read-only regular
// file of 4 x frames to 7,680,000 bytes, a short read or a non-finite sample; CancellationError.
LiveWindow readLiveWindow(int descriptor, std::int64_t frames);

// Sleeps `limit` on the continuous clock, then expires the input; returns quietly when cancelled.
void runDictationWatchdog(OfflineSpeechLiveInput& input,
                          std::chrono::nanoseconds limit = std::chrono::nanoseconds(LiveLimits::watchdog));

}  // namespace halvane::speech
