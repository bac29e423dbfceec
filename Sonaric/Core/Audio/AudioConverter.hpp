#pragma once
// Converts audio files, PCM buffers, media sample buffers and float arrays to single-channel
// 32-bit float samples at the target rate (by default the model audio format: 16 kHz mono float).
//
// A converter holds no mutable state: any number of conversions may run on one converter at once.
// Every result is channel 0 of the converted audio. Samples are never clamped or scaled.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace platform {
class AudioFile;
class AudioPCMBuffer;
class AudioSampleBuffer;
}  // namespace platform

namespace sonaric {

class AudioConverter {
public:
    // 32-bit float, 16,000 Hz, one channel, not interleaved.
    static platform::AudioFormat modelAudioFormat();

    // No format means the model audio format.
    explicit AudioConverter(std::optional<platform::AudioFormat> targetFormat = std::nullopt, bool debug = false);
    // Mono 32-bit float at `sampleRate`. Throws AudioConverterError (failedToCreateSourceFormat)
    // when no format has that rate (zero, negative, not finite).
    explicit AudioConverter(double sampleRate, bool debug = false);

    const AppLogger& logger() const noexcept { return logger_; }
    const platform::AudioFormat& targetFormat() const noexcept { return targetFormat_; }
    bool debug() const noexcept { return debug_; }

    // The whole file as mono float samples at the target rate. Throws the file reader's
    // PlatformError, or AudioConverterError.
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    std::vector<float> resampleAudioFilePath(const std::string& path) const;

    // The start of a file, for a use that takes at most so much of it (a voice-cloning reference, a
    // prompt clip): a file of hours costs what one of seconds does.
    struct AudioFilePrefix {
        // The first samples at the target rate: at most the maximum asked for.
        std::vector<float> samples;
        // The whole file's length at the target rate as the file states it (nothing past the cut is
        // decoded to learn it): what resampleAudioFile would return for an undamaged file that ends
        // within the cut or is plain PCM, the duration its container declares for compressed audio.
        // Where the file goes on past the cut and states no length, only that it is longer is known:
        // one sample more than the cut, and `fileSampleCountKnown` is false.
        std::int64_t fileSampleCount = 0;
        bool fileSampleCountKnown = true;
    };
    // The first `maximumSeconds` of the file, rounded up to whole samples at the target rate (the
    // whole file when it is shorter): bit for bit what resampleAudioFile gives up to that point. Only
    // the frames before the cut are read and decoded, and past it what the resampling filter reaches.
    // A negative or NaN maximum reads nothing. Throws as resampleAudioFile does.
    AudioFilePrefix resampleAudioFilePrefix(const std::filesystem::path& url, double maximumSeconds) const;

    std::vector<float> resampleBuffer(const platform::AudioPCMBuffer& buffer) const;
    std::vector<float> resample(std::span<const float> samples, double sourceSampleRate) const;
    std::vector<float> resampleSampleBuffer(const platform::AudioSampleBuffer& sampleBuffer) const;
    // A new buffer in the sample buffer's own format holding all its frames.
    std::unique_ptr<platform::AudioPCMBuffer> extractAVAudioPCMBuffer(
        const platform::AudioSampleBuffer& sampleBuffer) const;

    // Whether `format` equals the target in sample rate, channel count, common format and layout.
    bool matchesTargetFormat(const platform::AudioFormat& format) const noexcept { return format == targetFormat_; }
    // The buffer converted to `destination`, channel 0.
    std::vector<float> convertBuffer(const platform::AudioPCMBuffer& buffer,
                                     const platform::AudioFormat& destination) const;

private:
    // The file's first `frames` frames (at most its length) as resampleAudioFile converts them.
    std::vector<float> resampleFileFrames(platform::AudioFile& file, std::int64_t frames) const;
    std::vector<float> manualMonoResample(const platform::AudioPCMBuffer& buffer,
                                          const platform::AudioFormat& destination) const;
    std::vector<float> resampleSamples(std::span<const float> samples, double sourceRate, double destinationRate) const;

    AppLogger logger_;
    platform::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace sonaric
