#pragma once
// Plays an audio file as a live recording for `halvane-speech dictate`: the file's first two
// minutes (all the service takes of a dictation) are decoded to the service's 16 kHz mono floats,
// and nothing past them, whatever the file's length and codec; the raw preview file grows at
// real-time pace with an announcement after each step, and the recording (a WAV file) is written
// once recording has ended.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/LockedTemporary.hpp"
#include "Platform/XPC/FileHandle.hpp"

namespace halvane::tools {

class LivePlayback {
public:
    // Throws std::runtime_error when the file cannot be decoded or the scratch files made.
    explicit LivePlayback(const std::filesystem::path& source);
    ~LivePlayback();
    LivePlayback(const LivePlayback&) = delete;
    LivePlayback& operator=(const LivePlayback&) = delete;

    // Read-only handles for the service.
    xpc::FileHandle recordingHandle() const;
    xpc::FileHandle previewHandle() const;

    // Grows the preview file in steps of 0.1 s, calling `announce(frames, false)` after each, then
    // writes the recording and calls `announce(frames, true)`. Returns early after stop(). Throws
    // std::runtime_error, naming the file and the system's reason, as soon as a scratch file cannot be
    // written (a full temporary folder): the service is then still waiting for audio, and the caller
    // has to cancel the request.
    void play(const std::function<void(std::int64_t, bool)>& announce);
    void stop() noexcept { stopped_ = true; }

    // The frames that will be played: the file's, up to the limit.
    std::int64_t frames() const noexcept { return static_cast<std::int64_t>(samples_.size()); }
    // When the file is longer than the limit, a line saying how much of it is dictated ("dictating
    // the first 2:00 of 2:30 of FILE; the rest is left out ..."; without "of 2:30" for a file that
    // states no length of its own); otherwise empty.
    const std::string& leftOut() const noexcept { return leftOut_; }

private:
    void removeScratch() noexcept;

    std::vector<float> samples_;
    std::string leftOut_;
    std::optional<platform::LockedTemporary> scratch_;  // locked while the dictation lives
    std::filesystem::path directory_;
    int recordingReader_ = -1;
    int previewReader_ = -1;
    std::atomic<bool> stopped_{false};
};

}  // namespace halvane::tools
