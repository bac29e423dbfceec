#pragma once
// The log-mel front end of one unified encoder window: the framework's log-mel spectrogram over the
// whole (zero-padded) window, each mel bin normalised over the window's valid frames only, as a
// bin-major (1, nMels, frames) tensor with the valid frame count beside it.
//
// Normalisation: n = min(frames, validSamples / 160) valid frames; per bin the mean over them and
// the sample variance (divided by n - 1, by 1 when n = 1); each valid value becomes
// (value - mean) / (sqrt(variance) + 1e-5); every frame from n on, and everything when n < 1, is 0.
//
// The spectrogram keeps scratch buffers, so one extractor serves one caller at a time; copies share
// the spectrogram.

#include <cstdint>
#include <memory>
#include <span>

namespace coreml {
class MLMultiArray;
}

namespace sonaric {

class AudioMelSpectrogram;

struct UnifiedMelFeatures {
    std::shared_ptr<coreml::MLMultiArray> mel;        // Float32 (1, nMels, totalFrames)
    std::shared_ptr<coreml::MLMultiArray> melLength;  // Int32 (1): the valid frames
};

struct UnifiedMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 128;
    std::int64_t hopLength = 160;
    std::int64_t windowSamples = 0;
    std::int64_t totalFrames = 1;  // windowSamples / 160 + 1

    // 16 kHz, nFFT 512, hop 160, a symmetric Hann window of 400, pre-emphasis 0.97, log floor 2^-24
    // added before the logarithm.
    static UnifiedMelExtractor make(std::int64_t nMels, std::int64_t windowSamples);

    // `window` holds exactly windowSamples samples: the audio at the front, zeros after it.
    // Throws ASRError::processingFailed for a buffer of another length, the platform's error when an
    // array cannot be made. `validSamples` is clamped to the buffer.
    UnifiedMelFeatures extract(std::span<const float> window, std::int64_t validSamples) const;
};

}  // namespace sonaric
