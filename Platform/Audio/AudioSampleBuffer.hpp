#pragma once
// A media sample buffer: a block of linear-PCM audio as a capture pipeline hands it over, with the
// format description it arrived with (which may be missing) and its number of frames.
//
// Unlike AudioPCMBuffer nothing about it is checked when it is made: a producer may describe its
// data wrongly, and the consumer learns so from the status of `copyPCMData`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioStreamBasicDescription.hpp"

namespace platform {

class AudioPCMBuffer;

// Status codes of sample-buffer operations (0 is success).
namespace SampleBufferStatus {
inline constexpr std::int32_t noErr = 0;
inline constexpr std::int32_t requiredParameterMissing = -12731;
inline constexpr std::int32_t sampleIndexOutOfRange = -12734;
inline constexpr std::int32_t arrayTooSmall = -12737;
inline constexpr std::int32_t invalidSampleData = -12742;
inline constexpr std::int32_t invalidMediaFormat = -12743;
}  // namespace SampleBufferStatus

class AudioFormatDescription {
public:
    AudioFormatDescription() = default;
    explicit AudioFormatDescription(const AudioStreamBasicDescription& description) : description_(description) {}
    // Null when the description carries no stream description.
    const AudioStreamBasicDescription* streamBasicDescription() const noexcept {
        return description_ ? &*description_ : nullptr;
    }

private:
    std::optional<AudioStreamBasicDescription> description_;
};

class AudioSampleBuffer {
public:
    AudioSampleBuffer(std::shared_ptr<const AudioFormatDescription> formatDescription, std::int64_t numSamples,
                      std::vector<std::byte> data)
        : formatDescription_(std::move(formatDescription)), numSamples_(numSamples), data_(std::move(data)) {}

    // The buffer's frames, packed as its format describes (one plane after another when not
    // interleaved).
    static AudioSampleBuffer copying(const AudioPCMBuffer& buffer);

    const AudioFormatDescription* formatDescription() const noexcept { return formatDescription_.get(); }
    std::int64_t numSamples() const noexcept { return numSamples_; }
    const std::vector<std::byte>& data() const noexcept { return data_; }

    // Copies frames [frameOffset, frameOffset + frameCount) into the start of `destination`'s
    // planes and returns 0, or returns a negative status and leaves `destination` unchanged. The
    // destination's format must be the one the description gives, with room for the frames.
    std::int32_t copyPCMData(std::int64_t frameOffset, std::int64_t frameCount, AudioPCMBuffer& destination) const;

private:
    std::shared_ptr<const AudioFormatDescription> formatDescription_;
    std::int64_t numSamples_;
    std::vector<std::byte> data_;
};

}  // namespace platform
