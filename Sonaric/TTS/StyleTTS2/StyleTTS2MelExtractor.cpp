/*
 * Builds the analysis tables once in the constructor: an nFFT-long Hann window centred between
 * zeros, an nMels by (nFFT / 2 + 1) HTK triangle bank, and for each band the span of bins with
 * nonzero weight. compute() reflect-pads the signal by nFFT / 2 on each side and windows each hop.
 * It takes the power spectrum through PowerSpectrumPlan, sums it through the bank and writes
 * normalised log energies band-major. The tables are only read after construction, and each
 * compute() call uses local buffers.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Core/PowerSpectrum.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"

namespace sonaric {

namespace {

// A transform longer than this is no analysis frame; the bound keeps the tables small.
constexpr std::int64_t kMaximumFFT = std::int64_t{1} << 24;
// Caps nMels in the constructor, which bounds the bank at kMaximumBands rows.
constexpr std::int64_t kMaximumBands = 1 << 16;

// HTK mel scale: 700 Hz maps to 2595 * log10(2), about 781.2 mel.
float htkMel(float hz) noexcept {
    return 2595.0f * std::log10(1.0f + hz / 700.0f);
}

// Exact inverse of htkMel, used to turn evenly spaced mel points back into Hz.
float htkHz(float mel) noexcept {
    return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
}

// Any NaN or infinity makes compute() fall back to summing every bin of every band.
bool allFinite(const std::vector<float>& values) noexcept {
    for (const float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

StyleTTS2MelExtractor StyleTTS2MelExtractor::standard() {
    namespace C = StyleTTS2Constants;
    return StyleTTS2MelExtractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate,
                                 C::melLogMean, C::melLogStd, C::melLogEpsilon);
}

// Spaces nMels + 2 points evenly in mel from 0 to filterSampleRate / 2 and maps them back to Hz.
// Band i rises linearly from point i to a peak of 1 at point i + 1, then falls to point i + 2,
// with no area normalisation. Example: nFFT 2048 at 16000 gives 1025 bins 7.8125 Hz apart,
// whatever rate the audio really has.
std::vector<float> StyleTTS2MelExtractor::htkFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                        std::int64_t filterSampleRate) {
    const std::int64_t bins = nFFT / 2 + 1;
    const float sampleRate = static_cast<float>(filterSampleRate);
    const float binWidth = sampleRate / static_cast<float>(nFFT);
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (std::int64_t j = 0; j < bins; ++j) frequencies[static_cast<std::size_t>(j)] = static_cast<float>(j) * binWidth;

    const float melMin = htkMel(0.0f);
    const float melMax = htkMel(sampleRate / 2.0f);
    std::vector<float> points(static_cast<std::size_t>(nMels + 2));
    // Each band needs a left, centre and right edge, and neighbouring bands share two of them,
    // hence nMels + 2 points.
    for (std::int64_t k = 0; k < nMels + 2; ++k) {
        const float mel = melMin + ((melMax - melMin) * static_cast<float>(k)) / static_cast<float>(nMels + 1);
        points[static_cast<std::size_t>(k)] = htkHz(mel);
    }

    std::vector<float> bank(static_cast<std::size_t>(nMels * bins), 0.0f);
    for (std::int64_t i = 0; i < nMels; ++i) {
        const float left = points[static_cast<std::size_t>(i)];
        const float centre = points[static_cast<std::size_t>(i + 1)];
        const float right = points[static_cast<std::size_t>(i + 2)];
        float* row = bank.data() + i * bins;
        for (std::int64_t j = 0; j < bins; ++j) {
            const float t = frequencies[static_cast<std::size_t>(j)];
            // Bins outside the triangle keep weight 0. A side of zero width gives 0 instead of a
            // division by zero.
            if (t < left || t > right) continue;
            float weight;
            if (t <= centre)
                weight = centre - left > 0.0f ? (t - left) / (centre - left) : 0.0f;
            else
                weight = right - centre > 0.0f ? (right - t) / (right - centre) : 0.0f;
            row[j] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor(std::int64_t nFFT, std::int64_t winLength, std::int64_t hopLength,
                                             std::int64_t nMels, std::int64_t filterSampleRate, float mean,
                                             float standardDeviation, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(standardDeviation),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1),
      log2N_(0) {
    // nMels may be 0, which gives an empty bank and a result with frames but no mel values.
    if (nFFT < 1 || nFFT > kMaximumFFT || winLength < 1 || winLength > nFFT || hopLength < 1 || nMels < 0 ||
        nMels > kMaximumBands || filterSampleRate < 1) {
        throw StyleTTS2Error::invalidTensorShape(
            "StyleTTS2MelExtractor",
            "1 <= winLength <= nFFT <= " + std::to_string(kMaximumFFT) +
                ", hopLength >= 1, 0 <= nMels <= " + std::to_string(kMaximumBands) + ", filterSampleRate >= 1",
            "nFFT " + std::to_string(nFFT) + ", winLength " + std::to_string(winLength) + ", hopLength " +
                std::to_string(hopLength) + ", nMels " + std::to_string(nMels) + ", filterSampleRate " +
                std::to_string(filterSampleRate));
    }
    // Nearest integer to log2(nFFT): 2048 gives 11.
    log2N_ = static_cast<std::int64_t>(std::lround(std::log2(static_cast<double>(nFFT))));

    window_.assign(static_cast<std::size_t>(nFFT), 0.0f);
    const auto hann = AudioMelSpectrogram::hannWindow(winLength, true);
    // Centres the window in the frame. Example: nFFT 2048 and winLength 1200 give 424 zeros, 1200
    // Hann values, then 424 zeros.
    std::copy(hann.begin(), hann.end(), window_.begin() + (nFFT - winLength) / 2);

    melFilterbankFlat_ = htkFilterbank(nFFT, nMels, filterSampleRate);
    bandRanges_.reserve(static_cast<std::size_t>(nMels));
    // begin is the first nonzero bin and end is one past the last; end still being 0 marks that no
    // bin has been seen yet. A band with no nonzero weight keeps {0, 0} and sums nothing.
    for (std::int64_t i = 0; i < nMels; ++i) {
        const float* row = melFilterbankFlat_.data() + i * nFreqBins_;
        BandRange range;
        for (std::int64_t k = 0; k < nFreqBins_; ++k) {
            if (row[k] != 0.0f) {
                if (range.end == 0) range.begin = k;
                range.end = k + 1;
            }
        }
        bandRanges_.push_back(range);
    }
    // Only records whether a plan of this size is valid; compute() builds its own plan on each
    // call.
    hasDftSetup_ = PowerSpectrumPlan(nFFT).valid();
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t pad = nFFT_ / 2;
    // Keeps n + 2 * pad and every i * hopLength inside std::int64_t.
    if (n > std::numeric_limits<std::int64_t>::max() / 2 - 2 * pad) {
        throw StyleTTS2Error::invalidTensorShape("StyleTTS2MelExtractor", "an addressable signal",
                                                 std::to_string(n) + " samples");
    }

    // Reflection without repeating the edge sample, clamped for signals shorter than the padding.
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    // Example with n = 5 and pad = 2: padded is a2 a1 a0 a1 a2 a3 a4 a3 a2. With n = 1 every
    // padding sample is a0. An empty signal leaves all padding at zero.
    if (n > 0) {
        for (std::int64_t k = 0; k < pad; ++k)
            padded[static_cast<std::size_t>(k)] = audio[static_cast<std::size_t>(std::min(n - 1, pad - k))];
        std::copy(audio.begin(), audio.end(), padded.begin() + pad);
        for (std::int64_t r = 0; r < pad; ++r)
            padded[static_cast<std::size_t>(pad + n + r)] =
                audio[static_cast<std::size_t>(std::max<std::int64_t>(0, n - 2 - r))];
    }

    const auto paddedLength = static_cast<std::int64_t>(padded.size());
    Result result;
    // A padded signal shorter than one transform gives 0 frames and an empty mel. Example: 24000
    // samples, nFFT 2048, hop 300 give 26048 padded samples and (26048 - 2048) / 300 + 1 = 81
    // frames.
    if (paddedLength < nFFT_) return result;
    const std::int64_t frames = (paddedLength - nFFT_) / hopLength_ + 1;
    result.frames = frames;
    result.mel.resize(static_cast<std::size_t>(nMels_ * frames));

    PowerSpectrumPlan plan(nFFT_);
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> power(static_cast<std::size_t>(nFreqBins_), 0.0f);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float* samples = padded.data() + i * hopLength_;
        for (std::int64_t k = 0; k < nFFT_; ++k)
            frame[static_cast<std::size_t>(k)] = samples[k] * window_[static_cast<std::size_t>(k)];
        // Without a valid plan, power keeps its initial zeros in every frame, so each band gets
        // (ln(logEps) - mean) / std.
        if (plan.valid()) plan.power(frame.data(), power.data());
        // 0 x inf is NaN: a spectrum that is not finite must meet every weight, zeros included.
        const bool finite = allFinite(power);
        for (std::int64_t j = 0; j < nMels_; ++j) {
            const float* weights = melFilterbankFlat_.data() + j * nFreqBins_;
            const auto range = finite ? bandRanges_[static_cast<std::size_t>(j)] : BandRange{0, nFreqBins_};
            float energy = 0.0f;
            for (std::int64_t k = range.begin; k < range.end; ++k)
                energy += weights[k] * power[static_cast<std::size_t>(k)];
            // Band-major: band j of frame i goes to j * frames + i.
            result.mel[static_cast<std::size_t>(j * frames + i)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace sonaric
