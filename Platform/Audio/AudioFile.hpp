#pragma once
// An audio file opened for reading: any container and codec FFmpeg can decode, chosen by probing
// the content (never by the file name), read as 32-bit float, one plane per channel, at the
// file's own rate and channel count (the processing format).
//
// `length()` is exact: it is the number of frames that reading delivers, worked out when the file
// is opened. For plain PCM it comes from the header, capped by the bytes actually present, so a
// header that promises more than the file holds (a truncated or forged file) reports the frames
// that are there; for compressed codecs it comes from a decoding pass over the file (over the part
// to be read, for a file opened with a limit). Packets the decoder rejects as damaged are skipped,
// the same way on both passes.
//
// Only regular files are opened (a FIFO or a device could block forever or never end), and the
// file's bytes are the only input: container formats that would open further files or URLs
// (playlists, concatenation lists) are refused.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform {

class AudioPCMBuffer;

class AudioFile {
public:
    // Rates outside this range are refused when the file is opened: below it the per-second
    // working buffers of a conversion to speech rates would be enormous, above it nothing real
    // is recorded.
    static constexpr double minimumSampleRate = 1000.0;
    static constexpr double maximumSampleRate = 768000.0;

    // Throws PlatformError: POSIX domain for file-system failures, the audio domain
    // (Platform/Audio/AudioError.hpp) for content that is not readable audio.
    explicit AudioFile(const std::filesystem::path& path);

    // How far a file is to be read: a number of frames at the file's own rate, worked out from that
    // rate once the file's format is known.
    using FrameLimit = std::function<std::int64_t(double sampleRate)>;
    // Opens the file to read no further than its first `frameLimit(rate)` frames (a negative limit
    // reads nothing): `length()` is then the frames reading delivers, the file's own length or the
    // limit when that is less, and learning it decodes nothing past the limit, so that the start of a
    // compressed recording of hours costs what the start does. `continuesPastLength()` tells whether
    // the limit left frames out. Throws as the constructor above does.
    AudioFile(const std::filesystem::path& path, const FrameLimit& frameLimit);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const noexcept;
    const AudioFormat& processingFormat() const noexcept;
    std::int64_t length() const noexcept;
    std::int64_t framePosition() const noexcept;
    // The container and codec names as FFmpeg knows them ("wav", "pcm_s16le").
    const std::string& containerName() const noexcept;
    const std::string& codecName() const noexcept;

    // Whether the file has frames after the first `length()`: those that a limit left out. Always
    // false for a file opened without one.
    bool continuesPastLength() const noexcept;
    // The whole file's length in frames as the file itself states it, learnt without decoding: the
    // frames of a plain PCM stream whose header sizes it (the same as an unlimited `length()`), or the
    // duration the container declares for a compressed stream (in its header, or by the timestamp of
    // its last packet; less the codec's priming samples where the stream names them), which is the
    // writer's claim rather than a count: fit for telling a person how long a recording is, not for
    // sizing what reading delivers. nullopt where the file states none, or only an estimate from its
    // bit rate (a raw stream without a header of lengths).
    std::optional<std::int64_t> declaredLength() const noexcept;
    // For a file that continues past `length()`: its whole length, where the file tells it and that is
    // more than was read. A compressed file's claim is held against the timestamps of its last packets
    // (demuxed near its end, not decoded): where they end well before the claim, they are the length;
    // where they cannot tell (none, timestamps that jump, packets that go on past the claim) the length
    // is unknown. A statement of no more than was read is wrong, and the file is then known only to be
    // longer than what was read. nullopt then, where it states none or its packets cannot tell, and
    // for a file read to its end.
    std::optional<std::int64_t> lengthPastTheLimit() const noexcept;

    // Reads up to min(frames, buffer capacity) frames at the current position into `buffer`, whose
    // format must be the processing format, sets its frame length and advances the position.
    // At the end of the file the length is 0 and nothing is thrown. Throws PlatformError when the
    // buffer does not fit or the file cannot be read.
    void read(AudioPCMBuffer& buffer, std::uint32_t frames);
    void read(AudioPCMBuffer& buffer);

    // Whether `readFrames` can read any stretch of the file directly: plain little-endian integer or
    // float PCM in a WAV file whose frames lie one after the other, each where its index says, within
    // the data chunk that reading in order takes them from. Compressed audio, other containers and any
    // header whose sizes or alignment do not add up keep the sequential `read` alone.
    bool positionedReads() const noexcept;
    // Reads the frames [first, first + count) (cut at `length()`) into one float plane per channel,
    // exactly as `read` delivers them, without touching the position. Safe from several threads at
    // once. Returns the frames read: fewer than asked only where the file has shrunk since it was
    // opened (its frames end there; the frame after them in the planes may then hold part of a torn
    // one). Throws PlatformError: the audio domain (invalidParameter)
    // without `positionedReads()` or for a negative `first`, POSIX when the file cannot be read.
    std::int64_t readFrames(std::int64_t first, std::int64_t count, float* const* planes) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
