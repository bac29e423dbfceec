/*
 * Moves PCM audio between an AudioPCMBuffer and the packed bytes of an AudioSampleBuffer.
 * copying() packs each plane's valid frames one after another, behind a format description taken
 * from the buffer. copyPCMData() runs its checks in a fixed order: description, format, frame
 * range, destination room, then data size. It returns the status of the first check that fails,
 * before any byte is written.
 */
#include "Platform/Audio/AudioSampleBuffer.hpp"

#include <cstring>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

namespace platform {

AudioSampleBuffer AudioSampleBuffer::copying(const AudioPCMBuffer& buffer) {
    // Only the valid frames are packed, not the whole capacity. For example, 2 planes, frameLength
    // 3 and 4 bytes per frame give planeBytes 12 and 24 bytes of data, with plane 1 starting at
    // byte 12.
    const std::size_t planeBytes = static_cast<std::size_t>(buffer.frameLength()) * buffer.format().bytesPerFrame();
    std::vector<std::byte> data(planeBytes * buffer.planeCount());
    for (std::uint32_t p = 0; p < buffer.planeCount(); ++p)
        if (planeBytes > 0) std::memcpy(data.data() + p * planeBytes, buffer.plane(p), planeBytes);
    return AudioSampleBuffer(std::make_shared<AudioFormatDescription>(buffer.format().streamDescription()),
                             buffer.frameLength(), std::move(data));
}

std::int32_t AudioSampleBuffer::copyPCMData(std::int64_t frameOffset, std::int64_t frameCount,
                                            AudioPCMBuffer& destination) const {
    using namespace SampleBufferStatus;
    const AudioStreamBasicDescription* description =
        formatDescription_ ? formatDescription_->streamBasicDescription() : nullptr;
    if (!description) return requiredParameterMissing;
    const auto format = AudioFormat::make(*description);
    // The format is checked before the range, so a mismatched destination is reported even when
    // the range is also bad.
    if (!format || !(*format == destination.format())) return invalidMediaFormat;
    // The end is tested as frameCount > numSamples_ - frameOffset so that the sum cannot overflow.
    // With 10 samples, offset 8 and count 3, 3 > 2 gives sampleIndexOutOfRange.
    if (frameOffset < 0 || frameCount < 0 || numSamples_ < 0 || frameOffset > numSamples_ ||
        frameCount > numSamples_ - frameOffset)
        return sampleIndexOutOfRange;
    if (frameCount > destination.frameCapacity()) return arrayTooSmall;
    const std::size_t frameBytes = format->bytesPerFrame();
    const std::size_t planes = destination.planeCount();
    // The data must hold every frame the buffer claims, in every plane.
    const auto claimed = static_cast<unsigned __int128>(numSamples_) * frameBytes * planes;
    // Widened before multiplying, so a huge numSamples_ cannot wrap the product below
    // data_.size().
    if (claimed > data_.size()) return invalidSampleData;
    // This product fits in size_t because the check above bounds it by data_.size().
    const std::size_t planeBytes = static_cast<std::size_t>(numSamples_) * frameBytes;
    for (std::size_t p = 0; p < planes; ++p) {
        // A zero count copies nothing, and no plane pointer is touched.
        if (frameCount == 0) break;
        std::memcpy(destination.plane(static_cast<std::uint32_t>(p)),
                    data_.data() + p * planeBytes + static_cast<std::size_t>(frameOffset) * frameBytes,
                    static_cast<std::size_t>(frameCount) * frameBytes);
    }
    return noErr;
}

}  // namespace platform
