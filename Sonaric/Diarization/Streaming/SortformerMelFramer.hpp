#pragma once
// The streaming Sortformer diarizer's log-mel front end for audio that arrives in pieces. Frames are
// computed as soon as their window is complete, and together with the frames of the end-of-input
// flush they are bit for bit the frames a centred spectrogram of the whole signal has: the buffer
// starts with the centred spectrogram's nFFT / 2 leading zeros, pre-emphasis continues across pieces
// through the last consumed sample, and the flush pads with samples whose pre-emphasis is exactly
// zero, as the centred spectrogram's zero padding is.
//
//   SortformerMelFramer framer;
//   framer.append(piece, frames);   // frames: frame-major, 128 values per frame
//   framer.flush(frames);           // the frames that need the right padding

#include <cstdint>
#include <span>
#include <vector>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace sonaric {

namespace sortformer_detail {
// The front end both Sortformer diarizers use, whatever their configurations say about the audio:
// 16 kHz, 128 bands, nFFT 512, hop 160, a non-periodic Hann window of 400 samples, pre-emphasis 0.97,
// the log floor 2^-24 added before the logarithm.
AudioMelSpectrogram makeMelSpectrogram();
}  // namespace sortformer_detail

class SortformerMelFramer {
public:
    // With sortformer_detail::makeMelSpectrogram().
    SortformerMelFramer();

    // Back to the start of a signal (the buffers keep their capacity).
    void reset();
    // Appends 16 kHz samples and the frames whose window became complete to `frames`. Ignored after
    // flush() (the caller decides what to say about it).
    void append(std::span<const float> samples, std::vector<float>& frames);
    // Ends the input: appends the frames still missing from a centred spectrogram of everything
    // appended. Only the first call does anything.
    void flush(std::vector<float>& frames);

    bool isExhausted() const noexcept { return exhausted_; }
    // Samples appended since the last reset.
    std::int64_t realSamplesReceived() const noexcept { return realSamplesReceived_; }
    std::int64_t framesEmitted() const noexcept { return framesEmitted_; }
    // Samples held for frames still to come (the leading zeros included).
    std::size_t bufferedSamples() const noexcept { return audioBuffer_.size(); }

private:
    void emitReady(std::vector<float>& frames);
    void appendFrames(std::int64_t count, std::vector<float>& frames);

    AudioMelSpectrogram mel_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f;
    std::int64_t framesEmitted_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool exhausted_ = false;
};

}  // namespace sonaric
