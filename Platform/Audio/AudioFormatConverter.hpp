#pragma once
// Converts PCM audio from one AudioFormat to another: sample type, layout, channel count and rate.
//
// Pull model: `convert` fills the output buffer and asks the caller's input block for input
// whenever it needs more; the block answers with a buffer (have data), with nothing for now (no
// data now) or with the end of the stream, after which the converter flushes what it holds.
//
// Policies for what a conversion leaves open, fixed so that output lengths are stable:
// - Delay: none. Output frame i is the input at time i / outputRate; the resampler's latency is
//   compensated internally.
// - Length: a stream of N input frames gives exactly ceil(N x outputRate / inputRate) output frames
//   once it has ended (N when the rates are equal).
// - Channels: to one output channel, the channels are averaged with equal weights (stereo gives
//   (L + R) / 2); with equal counts each channel maps to itself; otherwise output channel i takes
//   input channel i, and output channels without an input stay silent.
// - Resampling: a windowed-sinc band-limited resampler (libswresample). The normal algorithm at
//   normal quality uses FFmpeg's default filter; the mastering algorithm or a quality of
//   `highQuality` and above use a longer filter with a sharper cut-off.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform {

class AudioPCMBuffer;

class AudioFormatConverter {
public:
    enum class InputStatus { haveData, noDataNow, endOfStream };
    enum class OutputStatus { haveData, inputRanDry, endOfStream, error };
    enum class SampleRateConverterAlgorithm { normal, mastering, minimumPhase };

    static constexpr std::int64_t minQuality = 0;
    static constexpr std::int64_t lowQuality = 0x20;
    static constexpr std::int64_t mediumQuality = 0x40;
    static constexpr std::int64_t highQuality = 0x60;
    static constexpr std::int64_t maxQuality = 0x7F;

    // Called with the number of frames the converter would like (a hint) and the status to set.
    // The returned buffer (in the converter's input format) is consumed before the block is called
    // again, so the caller may refill the same buffer each time. Returning null with `haveData`
    // is an error.
    using InputBlock = std::function<const AudioPCMBuffer*(std::uint32_t frameCount, InputStatus& status)>;

    // Null when no conversion between the two formats exists.
    static std::unique_ptr<AudioFormatConverter> make(const AudioFormat& input, const AudioFormat& output);
    ~AudioFormatConverter();
    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    const AudioFormat& inputFormat() const noexcept;
    const AudioFormat& outputFormat() const noexcept;

    // Take effect on the next conversion after a `reset()` or on a fresh converter.
    void setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm) noexcept;
    SampleRateConverterAlgorithm sampleRateConverterAlgorithm() const noexcept;
    void setSampleRateConverterQuality(std::int64_t quality) noexcept;
    std::int64_t sampleRateConverterQuality() const noexcept;

    // Fills `output` (whose format must be the output format) from frame 0 and sets its length.
    // Returns `haveData` when the buffer was filled and more may follow, `inputRanDry` when the
    // block had nothing for now, `endOfStream` once the stream has ended and everything is out
    // (the buffer may still hold the last frames), or `error` with `error` set.
    OutputStatus convert(AudioPCMBuffer& output, std::exception_ptr& error, const InputBlock& input);

    // Forgets the stream so far; the next conversion starts a new one.
    void reset();

    struct Impl;

private:
    explicit AudioFormatConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
