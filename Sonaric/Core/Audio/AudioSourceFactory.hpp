#pragma once
// Turns an audio file into a DiskBackedAudioSampleSource: the file is streamed through a converter
// in fixed-size blocks into a temporary file of raw 32-bit float samples at the target rate, which
// is mapped once complete. Memory stays at a few blocks whatever the recording's length.
//
// The temporary file, "sonaric-streaming-<UUID>.raw" in the temporary directory, is created
// exclusively and readable by its owner only; the caller owns it on success (the source's
// `cleanup()`), and a failed call removes it.

#include <cstdint>
#include <filesystem>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/DiskBackedAudioSampleSource.hpp"

namespace sonaric {

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds of wall-clock time the whole call took
    };

    AudioSourceFactory();

    const AppLogger& logger() const noexcept { return logger_; }

    // Every failure is an AudioSourceError (processingFailed).
    Result makeDiskBackedSource(const std::filesystem::path& url, std::int64_t targetSampleRate) const;

private:
    AppLogger logger_;
};

}  // namespace sonaric
