#pragma once
// The Cohere encoder's front end: pre-emphasis, zero centre padding, a symmetric Hann window centred
// in a power-of-two FFT, the unscaled DFT magnitude raised to a power, a Slaney mel filter bank with
// area-normalised triangles, a guarded natural logarithm, and per-band normalisation over the frames
// that carry audio. It is configured entirely by the caller and shares nothing with the framework's
// general log-mel spectrogram, whose filter bank and window differ in detail.
//
// The instance is immutable after construction; `compute` works in buffers of its own, so calls may
// run on several threads at once.
//
//   CohereMelSpectrogram mel({.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128,
//                             .fMin = 0, .fMax = 8000, .preemph = 0.97f, .magPower = 2,
//                             .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f});
//   auto out = mel.compute(samples);   // out.mel[band][frame], out.validFrames
//   auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(out.mel), out.validFrames, 3500);

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sonaric {

class CohereMelSpectrogram {
public:
    struct Config {
        std::int64_t sampleRate;  // only for the filter bank's bin frequencies
        std::int64_t winLength;   // at least 2; the FFT size is the next power of two
        std::int64_t hopLength;   // at least 1
        std::int64_t nMels;
        float fMin;
        float fMax;
        float preemph;  // 0 turns pre-emphasis off
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows (band-major), one value per frame
        std::int64_t validFrames = 0;         // frames that carry audio
    };

    struct Fitted {
        std::vector<std::vector<float>> mel;
        std::int64_t featureLength = 0;
    };

    // Throws CohereAsrError.invalidInput for a hop below 1, a window below 2 samples (or beyond 2^24)
    // or a negative band count, and an error reading "vDSP.FFT setup failed for n=<nFFT>" when the
    // transform cannot be set up.
    explicit CohereMelSpectrogram(Config config);
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const noexcept { return config_; }
    std::int64_t nFFT() const noexcept { return nFFT_; }
    const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const noexcept { return melFilter_; }

    // Frames n / hop + 1 for n samples, of which the first n / hop are valid and normalised (when
    // there are at least two); the rest are 0.
    Output compute(std::span<const float> audio) const;

    // max(samples, 0) / hop, the remainder dropped.
    std::int64_t validFrameCount(std::int64_t samples) const noexcept;

    // Every row cut to, or zero-padded to, `fixedFrames` values (decided by the first row's length);
    // featureLength = min(fixedFrames, validFrames), or 0 when there are no rows.
    static Fitted padOrTruncate(std::vector<std::vector<float>> mel, std::int64_t validFrames,
                                std::int64_t fixedFrames);

    // The smallest power of two that is at least `winLength` (1 below 2).
    static std::int64_t fftSize(std::int64_t winLength) noexcept;

private:
    Config config_;
    std::int64_t nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // The first and one-past-last nonzero bin of each band: the filter bank is a few triangles in a
    // wide matrix, and skipping its zeros leaves every sum of finite spectra unchanged.
    std::vector<std::pair<std::int64_t, std::int64_t>> bandBins_;
};

}  // namespace sonaric
