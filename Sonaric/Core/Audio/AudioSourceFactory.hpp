#pragma once
// Turns an audio file into a DiskBackedAudioSampleSource: the file is streamed through a converter
// in fixed-size blocks into a temporary file of raw 32-bit float samples at the target rate, which
// is mapped once complete, or from the start for a source that is read while it is converted.
// Memory stays at a few blocks whatever the recording's length.
//
// The temporary file, "sonaric-streaming-<UUID>.raw" in the temporary directory, is created
// exclusively and readable by its owner only; the caller owns it on success (the source's
// `cleanup()`), and a failed call removes it. It is locked while the source or a copy of it lives
// (platform::LockedTemporary), and each new conversion first removes the files of this user whose
// lock is free: those of a process killed while it converted or read them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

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

    // Frames of audio converted per block, in the input file's rate.
    static constexpr std::uint32_t inputBlockFrames = 16384;
    // The output buffer's computed capacity for one block: ceil(target x 16,384 / input), as an
    // unsigned 32-bit count (the buffer itself has at least 1,024 frames).
    static std::uint32_t outputBufferCapacity(double inputSampleRate, double targetSampleRate);

    // Sees every block of converted samples before it is written, and so before any reader can see
    // it; `offset` is the block's first sample in the recording. What it throws ends the conversion
    // and reaches the caller (or the readers) as it is, not as an AudioSourceError: a recogniser
    // refuses audio it cannot take with its own error, at the first block that holds it.
    using SampleCheck = std::function<void(std::span<const float> samples, std::int64_t offset)>;

    // Every failure is an AudioSourceError (processingFailed), except what `check` throws.
    Result makeDiskBackedSource(const std::filesystem::path& url, std::int64_t targetSampleRate,
                                const SampleCheck& check = {}) const;
    // The same source handed out as soon as the file is open and the temporary file made, while the
    // conversion goes on in a child task of the caller: readers follow it (`awaitSamples`), and its
    // failures reach them as the same AudioSourceErrors (a cancelled conversion as CancellationError).
    // Failures before the conversion starts (unreadable file, unsupported format) are thrown here.
    // `check` runs on the conversion's task.
    DiskBackedAudioSampleSource startDiskBackedSource(const std::filesystem::path& url, std::int64_t targetSampleRate,
                                                      SampleCheck check = {}) const;

private:
    AppLogger logger_;
};

}  // namespace sonaric
