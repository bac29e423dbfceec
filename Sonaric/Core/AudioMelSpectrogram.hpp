#pragma once
// The framework's configurable log-mel front end: pre-emphasis, centred or pre-padded framing, a Hann
// window, an unscaled forward DFT, the power spectrum, a Slaney mel filterbank and a floored natural
// logarithm, all in single precision.
//
// The flat operations reuse the instance's working storage, so one instance must not run two of them
// at once (its owner keeps its calls apart); `compute` only reads the instance.
//
//   AudioMelSpectrogram mel;                        // 16 kHz, 128 bands, nFFT 512, hop 160, window 400
//   auto out = mel.computeFlatTransposed(samples, previousSample);
//   // out.mel[t * 128 + m] is band m of frame t, for t < out.melLength

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonaric {

class PowerSpectrumPlan;

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    static constexpr float defaultPreemph = 0.97f;

    struct Result {
        // mel[0][m][t]: a one-entry batch of nMels rows of melLength frames.
        std::vector<std::vector<std::vector<float>>> mel;
        std::int64_t melLength = 0;
    };
    struct FlatResult {
        std::vector<float> mel;
        std::int64_t melLength = 0;  // frames computed
        std::int64_t numFrames = 1;  // melLength raised to a multiple of padTo
    };

    // Callers give hopLength >= 1, nMels >= 0, nFFT >= 0 and 0 <= winLength <= nFFT.
    explicit AudioMelSpectrogram(std::int64_t sampleRate = 16000, std::int64_t nMels = 128, std::int64_t nFFT = 512,
                                 std::int64_t hopLength = 160, std::int64_t winLength = 400,
                                 float preemph = defaultPreemph, std::int64_t padTo = 1, float logFloor = 0x1p-24f,
                                 LogFloorMode logFloorMode = LogFloorMode::additive, bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // No pre-emphasis, no padding, the window at the start of each frame.
    Result compute(std::span<const float> audio) const;
    // Band-major: band m of frame t at m * numFrames + t.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    // Frame-major: band m of frame t at t * nMels + m.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<std::int64_t> expectedFrameCount = std::nullopt);

    const std::vector<float>& getHannWindow() const noexcept { return hannWindow_; }
    const std::vector<std::vector<float>>& getFilterbank() const noexcept { return melFilterbank_; }

    std::int64_t sampleRate() const noexcept { return sampleRate_; }
    std::int64_t nFFT() const noexcept { return nFFT_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }
    std::int64_t winLength() const noexcept { return winLength_; }
    std::int64_t nMels() const noexcept { return nMels_; }
    std::int64_t padTo() const noexcept { return padTo_; }
    float fMin() const noexcept { return fMin_; }
    float fMax() const noexcept { return fMax_; }
    float preemph() const noexcept { return preemph_; }
    float logFloor() const noexcept { return logFloor_; }
    LogFloorMode logFloorMode() const noexcept { return logFloorMode_; }
    float padValue() const noexcept { return padValue_; }
    bool windowPeriodic() const noexcept { return windowPeriodic_; }
    bool hasDftPlan() const noexcept { return plan_ != nullptr; }

    // The building blocks, exposed for the front ends that reuse them.
    static std::vector<float> hannWindow(std::int64_t length, bool periodic);
    static float hzToMel(float hz) noexcept;
    static float melToHz(float mel) noexcept;
    static std::vector<std::vector<float>> melFilterbank(std::int64_t nFFT, std::int64_t nMels, std::int64_t sampleRate,
                                                         float fMin, float fMax);

private:
    struct BandRange {
        std::int64_t begin;
        std::int64_t end;
    };

    // Power spectrum of `frame_` into `powerSpec_` (left as it was without a plan).
    void computePowerSpectrum();
    // Mel energy of band m from a power spectrum, summed over the bins in order.
    float melEnergy(std::int64_t band, const float* power, bool powerFinite) const noexcept;
    float logWithFloor(float value) const noexcept;
    FlatResult emptyFlatResult() const;
    // Frames 0..frameCount-1 of the padded signal; `store(t, m, value)` places each log-mel value.
    template <class Store>
    void runFrames(const std::vector<float>& padded, std::int64_t frameCount, Store store);

    std::int64_t sampleRate_;
    std::int64_t nFFT_;
    std::int64_t hopLength_;
    std::int64_t winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    std::int64_t nMels_;
    std::int64_t padTo_;
    bool windowPeriodic_;
    std::int64_t nBins_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // The nonzero bins of each band: the filterbank is a few triangles in a wide matrix, and skipping
    // the zeros leaves every sum unchanged (adding +0 to a non-negative partial sum is exact).
    std::vector<BandRange> bandRanges_;
    std::unique_ptr<PowerSpectrumPlan> plan_;
    std::vector<float> powerSpec_;
    std::vector<float> frame_;
};

}  // namespace sonaric
