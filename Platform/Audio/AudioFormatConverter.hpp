#pragma once
// Converts PCM audio from one AudioFormat to another: sample type, layout, channel count and rate.
//
// Pull model: `convert` fills the output buffer and asks the caller's input block for input
// whenever it needs more; the block answers with a buffer (have data), with nothing for now (no
// data now) or with the end of the stream, after which the converter flushes what it holds.
//
// Policies for what a conversion leaves open, fixed so that output lengths are stable:
// - Delay: none. Output frame i is the input at time i / outputRate.
// - Length: a stream of N input frames gives exactly ceil(N x outputRate / inputRate) output frames
//   once it has ended (N when the rates are equal).
// - Ends: the stream is silent before its first frame and after its last, so the first and last
//   outputs are the band-limited resampling of the first and last frames, however short the stream
//   (a single frame included). Nothing is ever padded with silence in place of the filter's output.
// - Channels: to one output channel, the channels are averaged with equal weights (stereo gives
//   (L + R) / 2); with equal counts each channel maps to itself; otherwise output channel i takes
//   input channel i, and output channels without an input stay silent.
// - Resampling: a Kaiser-windowed sinc in single precision, the same filter for every algorithm and
//   quality. With N the lower of the two Nyquist frequencies, it is flat to 7/8 N (within 0.03 dB)
//   and rejects everything from N up by at least 60 dB: to 16 kHz, 7 kHz passes and 8 kHz and above
//   do not fold back. Its cutoff, half-width and window shape are the constants below.
// - Memory: input is read through a window of a few blocks; only the part of a caller's buffer
//   that a conversion call leaves unread is copied, since the caller may reuse the buffer.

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

    // The resampling filter: h(d) = 2 fc sinc(2 fc d) I0(beta sqrt(1 - (d / W)^2)) / I0(beta) for
    // |d| < W input frames, where fc = resamplingCutoff / 2 / s cycles per input frame,
    // W = resamplingHalfWidth x s, and s = max(1, inputRate / outputRate). An output at input
    // position p is the sum of x[i] h(p - i) over the input frames i.
    static constexpr double resamplingCutoff = 0.935;
    static constexpr double resamplingHalfWidth = 32.0;
    static constexpr double resamplingKaiserBeta = 6.5;

    // Called with the number of frames the converter would like (a hint) and the status to set.
    // The returned buffer (in the converter's input format) is consumed before the block is called
    // again, so the caller may refill the same buffer each time. Returning null with `haveData`
    // is an error.
    using InputBlock = std::function<const AudioPCMBuffer*(std::uint32_t frameCount, InputStatus& status)>;

    // Null when no conversion between the two formats exists.
    static std::unique_ptr<AudioFormatConverter> make(const AudioFormat& input, const AudioFormat& output);

    // How far past an output's input position (rounded down) the filter reads, in input frames, when
    // resampling `inputRate` to `outputRate`; 0 without resampling. A stream cut this many frames
    // after the position of its last wanted output gives every output up to that one bit for bit as
    // the whole stream does: no tap of theirs reaches the silence past the cut. Throws the
    // converter's error for rates it cannot resample between.
    static std::int64_t inputFramesAhead(double inputRate, double outputRate);

    ~AudioFormatConverter();
    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    const AudioFormat& inputFormat() const noexcept;
    const AudioFormat& outputFormat() const noexcept;

    // Kept for callers that state them; every setting resamples with the one filter described above.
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
