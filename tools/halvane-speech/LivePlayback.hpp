#pragma once
// Plays an audio file as a live recording for `halvane-speech dictate`: the file is decoded to the
// service's 16 kHz mono floats, the raw preview file grows at real-time pace with an announcement
// after each step, and the recording (a WAV file) is written once recording has ended.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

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

private:
    void removeScratch() noexcept;

    std::vector<float> samples_;
    std::filesystem::path directory_;
    int recordingReader_ = -1;
    int previewReader_ = -1;
    std::atomic<bool> stopped_{false};
};

}  // namespace halvane::tools
