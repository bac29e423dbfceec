#pragma once
// The packed description of a linear-PCM stream that media sample buffers carry.
//
// The field meanings and flag values follow the media layer the system was designed on, because
// capture code and tests describe sample buffers in those terms.

#include <cstdint>

namespace platform {

struct AudioStreamBasicDescription {
    double sampleRate = 0.0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const AudioStreamBasicDescription&) const = default;
};

// 'lpcm': the only format identifier our PCM layer understands.
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636Du;

namespace AudioFormatFlag {
inline constexpr std::uint32_t isFloat = 1u << 0;
inline constexpr std::uint32_t isBigEndian = 1u << 1;
inline constexpr std::uint32_t isSignedInteger = 1u << 2;
inline constexpr std::uint32_t isPacked = 1u << 3;
inline constexpr std::uint32_t isNonInterleaved = 1u << 5;
}  // namespace AudioFormatFlag

}  // namespace platform
