#pragma once
// A buffer of uncompressed audio in one AudioFormat: a fixed capacity in frames and a length that
// says how many of them hold audio.
//
// Non-interleaved formats keep one plane per channel; interleaved formats keep a single plane
// whose frames hold every channel in turn (`stride()` samples apart).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform {

class AudioPCMBuffer {
public:
    // Null when the memory cannot be had (or its size does not fit in memory at all). The planes
    // start zeroed; the length starts at 0.
    static std::unique_ptr<AudioPCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    ~AudioPCMBuffer();
    AudioPCMBuffer(const AudioPCMBuffer&) = delete;
    AudioPCMBuffer& operator=(const AudioPCMBuffer&) = delete;

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    std::uint32_t frameLength() const noexcept { return frameLength_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(std::uint32_t frames);

    std::uint32_t planeCount() const noexcept { return format_.isInterleaved() ? 1 : format_.channelCount(); }
    // Samples between two consecutive frames of one channel within a plane.
    std::uint32_t stride() const noexcept { return format_.isInterleaved() ? format_.channelCount() : 1; }

    // The planes in the buffer's own sample type; null unless the format has that type.
    float* const* floatChannelData() noexcept { return typed<float>(AudioCommonFormat::pcmFormatFloat32); }
    const float* const* floatChannelData() const noexcept { return typed<float>(AudioCommonFormat::pcmFormatFloat32); }
    std::int16_t* const* int16ChannelData() noexcept { return typed<std::int16_t>(AudioCommonFormat::pcmFormatInt16); }
    const std::int16_t* const* int16ChannelData() const noexcept {
        return typed<std::int16_t>(AudioCommonFormat::pcmFormatInt16);
    }
    std::int32_t* const* int32ChannelData() noexcept { return typed<std::int32_t>(AudioCommonFormat::pcmFormatInt32); }
    const std::int32_t* const* int32ChannelData() const noexcept {
        return typed<std::int32_t>(AudioCommonFormat::pcmFormatInt32);
    }

    // The planes as bytes, whatever the sample type.
    std::byte* plane(std::uint32_t index) noexcept { return planes_[index]; }
    const std::byte* plane(std::uint32_t index) const noexcept { return planes_[index]; }
    std::size_t bytesPerPlane() const noexcept {
        return static_cast<std::size_t>(frameCapacity_) * format_.bytesPerFrame();
    }

private:
    AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    template <class T>
    T* const* typed(AudioCommonFormat f) const noexcept {
        return format_.commonFormat() == f ? reinterpret_cast<T* const*>(planes_) : nullptr;
    }

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::byte* storage_ = nullptr;
    std::byte** planes_ = nullptr;
};

}  // namespace platform
