#pragma once
// An uncompressed audio format: sample type, rate, channel count and layout in memory.
//
// A format is only ever made through `make`, which refuses what no buffer or converter could
// carry (a rate that is not a positive finite number, no channels, too many channels), so holders
// of an AudioFormat never re-check it.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Audio/AudioStreamBasicDescription.hpp"

namespace platform {

enum class AudioCommonFormat : std::uint8_t {
    otherFormat = 0,
    pcmFormatFloat32 = 1,
    pcmFormatFloat64 = 2,
    pcmFormatInt16 = 3,
    pcmFormatInt32 = 4,
};

class AudioFormat {
public:
    // More channels than any recording this system handles; a header claiming more is refused
    // before anything is allocated for it.
    static constexpr std::uint32_t maxChannelCount = 64;

    // Absent when the values describe no usable PCM format (see above; `otherFormat` is refused).
    static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                           std::uint32_t channelCount, bool interleaved);
    // 32-bit float, one plane per channel.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channelCount);
    // From a linear-PCM stream description: native byte order, packed, one frame per packet,
    // 16/32-bit signed integers or 32/64-bit floats. Anything else is absent.
    static std::optional<AudioFormat> make(const AudioStreamBasicDescription& description);

    AudioCommonFormat commonFormat() const noexcept { return commonFormat_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channelCount_; }
    bool isInterleaved() const noexcept { return interleaved_; }
    // 32-bit float and not interleaved.
    bool isStandard() const noexcept { return commonFormat_ == AudioCommonFormat::pcmFormatFloat32 && !interleaved_; }
    // Bytes of one sample of one channel.
    std::uint32_t bytesPerSample() const noexcept;
    // Bytes of one frame within one plane (all channels when interleaved, one otherwise).
    std::uint32_t bytesPerFrame() const noexcept {
        return interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
    }

    AudioStreamBasicDescription streamDescription() const noexcept;

    // "2 ch, 44100 Hz, Float32, deinterleaved"
    std::string description() const;

    // Equal in all four of sample rate, channel count, common format and interleaving.
    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
        : commonFormat_(commonFormat),
          sampleRate_(sampleRate),
          channelCount_(channelCount),
          interleaved_(interleaved) {}

    AudioCommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform
