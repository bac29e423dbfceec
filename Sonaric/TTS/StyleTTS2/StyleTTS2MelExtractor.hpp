#pragma once
// The normalised log-mel spectrogram of a StyleTTS2 reference recording: reflect padding, a periodic
// Hann window centred in the frame, the power spectrum of an unscaled forward DFT, an unnormalised
// HTK mel filter bank and (ln(logEps + energy) - mean) / std, all in single precision.
//
// The filter bank's frequency axis follows `filterSampleRate`, not the audio's rate: the engine
// analyses 24 kHz audio with a bank laid on a 16 kHz axis, as its reference encoder was trained.
//
// Window and filter bank are built once. `compute` changes nothing in the extractor and uses working
// storage of its own, so one extractor may serve several threads.

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric {

class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;  // band-major: band j of frame i at j * frames + i
        std::int64_t frames = 0;
    };

    // The engine's extractor: the mel settings of StyleTTS2Constants.
    static StyleTTS2MelExtractor standard();

    // Throws StyleTTS2Error.invalidTensorShape (stage "StyleTTS2MelExtractor") unless
    // 1 <= winLength <= nFFT, hopLength >= 1, nMels >= 0 and filterSampleRate >= 1.
    StyleTTS2MelExtractor(std::int64_t nFFT, std::int64_t winLength, std::int64_t hopLength, std::int64_t nMels,
                          std::int64_t filterSampleRate, float mean, float standardDeviation, float logEpsilon);

    // (n + 2 * (nFFT / 2) - nFFT) / hopLength + 1 frames of n samples: an empty input gives one frame
    // of silence. Without a DFT every spectrum is silence.
    Result compute(std::span<const float> audio) const;

    std::int64_t nFFT() const noexcept { return nFFT_; }
    std::int64_t winLength() const noexcept { return winLength_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }
    std::int64_t nMels() const noexcept { return nMels_; }
    float mean() const noexcept { return mean_; }
    float std() const noexcept { return std_; }
    float logEps() const noexcept { return logEps_; }
    std::int64_t nFreqBins() const noexcept { return nFreqBins_; }
    std::int64_t log2N() const noexcept { return log2N_; }
    bool hasDftSetup() const noexcept { return hasDftSetup_; }
    // nFFT values: the window between (nFFT - winLength) / 2 zeros on the left and the rest on the right.
    const std::vector<float>& window() const noexcept { return window_; }
    // nMels x nFreqBins weights, band-major.
    const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }

    // The unnormalised HTK triangles on a filterSampleRate axis from 0 to filterSampleRate / 2.
    static std::vector<float> htkFilterbank(std::int64_t nFFT, std::int64_t nMels, std::int64_t filterSampleRate);

private:
    struct BandRange {
        std::int64_t begin = 0;
        std::int64_t end = 0;
    };

    std::int64_t nFFT_;
    std::int64_t winLength_;
    std::int64_t hopLength_;
    std::int64_t nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    std::int64_t nFreqBins_;
    std::int64_t log2N_;
    bool hasDftSetup_ = false;
    // The bins where each band's weight is not zero: skipping the zeros leaves every sum unchanged
    // while the spectrum is finite.
    std::vector<BandRange> bandRanges_;
};

}  // namespace sonaric
