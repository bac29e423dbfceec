#pragma once
// Cuts a live sample stream into encoder windows of left context, chunk and look-ahead. The first
// window covers [0, chunk + right); each later one moves the end on by one chunk, and windows grow
// until they span `windowSamples`, after which they slide. Window starts are rounded up to whole
// encoder frames. When the stream has ended, one final window reaches to its last sample with no
// look-ahead held back (also when no audio arrived since the previous window: it decodes the
// look-ahead frames that window kept back). After the final window nothing more is cut.
//
// `decodedFrames` belongs to the recogniser, which decodes a window's frames from there up to the
// window's end less its `rightContextFrames`.

#include <cstdint>
#include <optional>

#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"

namespace sonaric {

struct StreamingWindow {
    std::int64_t startSample = 0;  // global, a multiple of frameSamples
    std::int64_t endSample = 0;    // global, one past the last sample
    std::int64_t startFrame = 0;   // startSample / frameSamples
    std::int64_t rightContextFrames = 0;

    friend bool operator==(const StreamingWindow&, const StreamingWindow&) = default;
};

struct UnifiedStreamingWindower {
    UnifiedConfig config;
    std::int64_t consumedSamples = 0;
    std::int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;

    // `totalSamples`: every sample received since the stream began. Nothing when the next window
    // needs more audio, when the final window was already cut, or when the ended stream has no audio.
    std::optional<StreamingWindow> nextWindow(std::int64_t totalSamples, bool isFinal);

    void reset() noexcept {
        consumedSamples = 0;
        decodedFrames = 0;
        finalFlushEmitted = false;
    }
};

}  // namespace sonaric
