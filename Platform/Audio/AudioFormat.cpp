/*
 * Builds, converts and describes uncompressed PCM formats. Both `make` overloads end in the
 * four-argument one, which alone enforces the rate and channel limits. A stream description is
 * first mapped to a sample type and layout, then checked that its byte counts agree.
 * `streamDescription` goes the other way, deriving flags and byte counts from the stored fields.
 * `description` renders the same fields as text.
 */
#include "Platform/Audio/AudioFormat.hpp"

#include <cmath>

#include <fmt/format.h>

namespace platform {

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
    if (commonFormat == AudioCommonFormat::otherFormat) return std::nullopt;
    // NaN and infinities fail `isfinite`; zero and negative rates fail the comparison.
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return std::nullopt;
    if (channelCount == 0 || channelCount > maxChannelCount) return std::nullopt;
    // One channel has nothing to interleave: both layouts are the same, and the platform we
    // emulate reports such a format as not interleaved.
    if (channelCount == 1) interleaved = false;
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    return make(AudioCommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

std::optional<AudioFormat> AudioFormat::make(const AudioStreamBasicDescription& d) {
    using namespace AudioFormatFlag;
    // Big-endian samples, other format IDs and multi-frame packets are all refused before the
    // sample type is looked at.
    if (d.formatID != kAudioFormatLinearPCM) return std::nullopt;
    if ((d.formatFlags & isBigEndian) != 0) return std::nullopt;
    if (d.framesPerPacket != 1) return std::nullopt;
    const bool isFloatFormat = (d.formatFlags & isFloat) != 0;
    const bool isSigned = (d.formatFlags & isSignedInteger) != 0;
    AudioCommonFormat common;
    if (isFloatFormat && d.bitsPerChannel == 32) {
        common = AudioCommonFormat::pcmFormatFloat32;
    } else if (isFloatFormat && d.bitsPerChannel == 64) {
        common = AudioCommonFormat::pcmFormatFloat64;
    } else if (!isFloatFormat && isSigned && d.bitsPerChannel == 16) {
        common = AudioCommonFormat::pcmFormatInt16;
    } else if (!isFloatFormat && isSigned && d.bitsPerChannel == 32) {
        common = AudioCommonFormat::pcmFormatInt32;
    } else {
        return std::nullopt;
    }
    const bool interleaved = (d.formatFlags & isNonInterleaved) == 0;
    // A channel count of 0 or above `maxChannelCount` is refused here, before the byte counts are
    // compared.
    auto format = make(common, d.sampleRate, d.channelsPerFrame, interleaved);
    if (!format) return std::nullopt;
    // The byte counts must describe exactly this layout; a description that disagrees with
    // itself would make every later byte count a guess.
    const std::uint32_t expectedFrameBytes = (d.bitsPerChannel / 8) * (interleaved ? d.channelsPerFrame : 1u);
    // With one frame per packet, packet and frame sizes must be equal.
    if (d.bytesPerFrame != expectedFrameBytes || d.bytesPerPacket != expectedFrameBytes) return std::nullopt;
    return format;
}

std::uint32_t AudioFormat::bytesPerSample() const noexcept {
    switch (commonFormat_) {
        case AudioCommonFormat::pcmFormatFloat32:
            return 4;
        case AudioCommonFormat::pcmFormatFloat64:
            return 8;
        case AudioCommonFormat::pcmFormatInt16:
            return 2;
        case AudioCommonFormat::pcmFormatInt32:
            return 4;
        case AudioCommonFormat::otherFormat:
            break;
    }
    // Reached only for `otherFormat`, which `make` never builds; `AudioFormatConverter::make`
    // takes a 0 here as a format it cannot convert.
    return 0;
}

AudioStreamBasicDescription AudioFormat::streamDescription() const noexcept {
    using namespace AudioFormatFlag;
    AudioStreamBasicDescription d;
    d.sampleRate = sampleRate_;
    d.formatID = kAudioFormatLinearPCM;
    const bool isFloatFormat =
        commonFormat_ == AudioCommonFormat::pcmFormatFloat32 || commonFormat_ == AudioCommonFormat::pcmFormatFloat64;
    // These flags are the ones `make(description)` accepts: no big-endian bit, and the
    // non-interleaved bit exactly when the format is planar. Feeding the result back gives an
    // equal format.
    d.formatFlags = (isFloatFormat ? isFloat : isSignedInteger) | isPacked | (interleaved_ ? 0u : isNonInterleaved);
    d.framesPerPacket = 1;
    d.bytesPerFrame = bytesPerFrame();
    d.bytesPerPacket = d.bytesPerFrame;
    d.channelsPerFrame = channelCount_;
    d.bitsPerChannel = bytesPerSample() * 8;
    return d;
}

std::string AudioFormat::description() const {
    const char* type = "Other";
    switch (commonFormat_) {
        case AudioCommonFormat::pcmFormatFloat32:
            type = "Float32";
            break;
        case AudioCommonFormat::pcmFormatFloat64:
            type = "Float64";
            break;
        case AudioCommonFormat::pcmFormatInt16:
            type = "Int16";
            break;
        case AudioCommonFormat::pcmFormatInt32:
            type = "Int32";
            break;
        case AudioCommonFormat::otherFormat:
            break;
    }
    // Mono is always stored non-interleaved, so it gets no layout label, as in "1 ch, 16000 Hz,
    // Int16".
    return fmt::format("{} ch, {} Hz, {}{}", channelCount_, sampleRate_, type,
                       interleaved_ ? ", interleaved" : (channelCount_ > 1 ? ", deinterleaved" : ""));
}

}  // namespace platform
