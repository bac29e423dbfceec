/*
 * Computes normalised log-mel features for the Cohere encoder. The constructor validates the
 * configuration, centres a symmetric Hann window in a power-of-two buffer, builds a Slaney filter
 * bank and records each band's nonzero bin span. It also checks once that a transform of that size
 * can be planned. compute pre-emphasises and centre-pads the audio, frames and transforms it,
 * raises magnitudes to a power, sums each band, takes a guarded log and normalises each band over
 * the valid frames. padOrTruncate then fits the result to a fixed frame count.
 */
#include "Sonaric/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace sonaric {

namespace {

// Upper bound on winLength checked by the constructor: 2^24 = 16777216 samples, which is already a
// power of two, so nFFT never exceeds it.
constexpr std::int64_t maximumWindowLength = std::int64_t{1} << 24;
constexpr float slaneyStep = 66.666664f;       // Hz per mel below 1 kHz
constexpr float slaneyLogStep = 0.068751775f;  // ln(6.4) / 27
// Floor for triangle half-widths, so a band whose edges coincide divides by this rather than by
// zero.
constexpr float degenerateWidth = 1e-10f;

// Linear below 1 kHz and logarithmic above, meeting at 15 mel: 500 Hz gives 7.5 mel and 1000 Hz
// gives exactly 15.
float hzToMel(float hz) noexcept {
    if (hz < 1000.0f) return hz / slaneyStep;
    return 15.0f + std::log(hz / 1000.0f) / slaneyLogStep;
}

// Inverse of hzToMel with the same breakpoint at 15 mel.
float melToHz(float mel) noexcept {
    if (mel < 15.0f) return mel * slaneyStep;
    return 1000.0f * std::exp((mel - 15.0f) * slaneyLogStep);
}

std::vector<std::vector<float>> slaneyFilterBank(std::int64_t sampleRate, std::int64_t nFFT, std::int64_t nMels,
                                                 float fMin, float fMax) {
    // nMels + 2 edges are spaced evenly in mel between fMin and fMax and converted back to Hz.
    // Band b uses edges b, b+1 and b+2 as its left, centre and right.
    const std::int64_t nBins = nFFT / 2 + 1;
    const float melLo = hzToMel(fMin);
    const float melHi = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            melToHz(melLo + static_cast<float>(i) * (melHi - melLo) / static_cast<float>(nMels + 1));
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(nBins), 0.0f));
    for (std::int64_t b = 0; b < nMels; ++b) {
        const float lo = edges[static_cast<std::size_t>(b)];
        const float centre = edges[static_cast<std::size_t>(b + 1)];
        const float hi = edges[static_cast<std::size_t>(b + 2)];
        float dLo = centre - lo;
        float dHi = hi - centre;
        if (dLo <= degenerateWidth) dLo = degenerateWidth;
        if (dHi <= degenerateWidth) dHi = degenerateWidth;
        const float width = hi - lo;
        // Area normalisation: each triangle is scaled by 2 / (hi − lo), so wider high-frequency
        // bands get lower peaks. A collapsed band gets 2e10 instead of a division by zero.
        const float scale = width <= degenerateWidth ? 2e10f : 2.0f / width;
        auto& row = bank[static_cast<std::size_t>(b)];
        for (std::int64_t k = 0; k < nBins; ++k) {
            // Frequency of FFT bin k: with sampleRate 16000 and nFFT 512, bin k sits at 31.25·k
            // Hz, so bin 256 is at 8000 Hz.
            const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
            float weight = 0.0f;
            // Bins outside [lo, hi] keep weight 0. A bin exactly on the centre takes the rising
            // side and gets 1 before scaling.
            if (lo <= f && f <= hi) weight = f <= centre ? (f - lo) / dLo : (hi - f) / dHi;
            row[static_cast<std::size_t>(k)] = weight * scale;
        }
    }
    return bank;
}

// A planned real transform of one size. KissFFT keeps scratch space in its plan, so a plan serves one
// computation at a time: each call of `compute` plans its own.
class RealTransform {
public:
    // Plans a forward (non-inverse) real transform of size n. A null plan becomes an Error, so no
    // instance ever holds an unusable plan.
    explicit RealTransform(std::int64_t n) : plan_(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr)) {
        if (!plan_) throw Error("vDSP.FFT setup failed for n=" + std::to_string(n));
    }
    // Copying is deleted, so each plan is freed exactly once.
    ~RealTransform() { kiss_fftr_free(plan_); }
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    // The unscaled forward transform: bins 0 ... n/2.
    void forward(const float* frame, kiss_fft_cpx* bins) const noexcept { kiss_fftr(plan_, frame, bins); }

private:
    kiss_fftr_cfg plan_;
};

}  // namespace

// Doubles from 1 until it reaches winLength: 400 gives 512, 512 stays 512 and 513 gives 1024. The
// 2^62 stop keeps the shift from overflowing.
std::int64_t CohereMelSpectrogram::fftSize(std::int64_t winLength) noexcept {
    if (winLength < 2) return 1;
    std::int64_t n = 1;
    while (n < winLength && n < (std::int64_t{1} << 62)) n <<= 1;
    return n;
}

// nFFT_ is computed before the checks below; that is harmless because fftSize accepts any value.
CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config), nFFT_(fftSize(config.winLength)) {
    // A zero hop would divide by zero and a window below two samples cannot frame the signal; both
    // are refused here rather than left to fail later.
    if (config.hopLength < 1)
        throw CohereAsrError::invalidInput("hopLength must be at least 1, got " + std::to_string(config.hopLength));
    if (config.winLength < 2 || config.winLength > maximumWindowLength)
        throw CohereAsrError::invalidInput("winLength must lie in 2...16777216, got " +
                                           std::to_string(config.winLength));
    if (config.nMels < 0)
        throw CohereAsrError::invalidInput("nMels must not be negative, got " + std::to_string(config.nMels));

    const std::int64_t n = config.winLength;
    // The symmetric Hann window of winLength samples sits in the middle of the nFFT-long zero
    // buffer. For 400 in 512 it starts at offset 56, leaving 56 zeros on each side.
    const std::vector<float> window = AudioMelSpectrogram::hannWindow(n, false);
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - n) / 2);

    melFilter_ = slaneyFilterBank(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    bandBins_.reserve(melFilter_.size());
    // end == 0 means no nonzero weight has been seen yet, so the first hit sets begin. An all-zero
    // band keeps {0, 0}, and its sum stays 0.
    for (const auto& row : melFilter_) {
        std::int64_t begin = 0, end = 0;
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(row.size()); ++k)
            if (row[static_cast<std::size_t>(k)] != 0.0f) {
                if (end == 0) begin = k;
                end = k + 1;
            }
        bandBins_.emplace_back(begin, end);
    }
    // Plans a transform of size nFFT_ and frees it at once, so a size that cannot be planned fails
    // at construction rather than in compute.
    RealTransform check(nFFT_);
}

// For example, 16000 samples at hop 160 give 100 valid frames, and 159 samples give 0.
std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const noexcept {
    return std::max<std::int64_t>(samples, 0) / config_.hopLength;
}

// Allocates its padded signal, frame, bin and spectrum buffers per call and only reads members, so
// the output depends on the audio and the fixed configuration alone.
CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t hop = config_.hopLength;
    // Centre padding of nFFT/2 zeros at each end, so frame t is centred on sample t·hop.
    const std::int64_t pad = nFFT_ / 2;
    const std::int64_t nBins = nFFT_ / 2 + 1;
    const std::int64_t nMels = config_.nMels;

    // Pre-emphasis straight into the zero-padded signal.
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    float* y = padded.data() + pad;
    // Pre-emphasis needs a previous sample. With preemph 0 or fewer than two samples, the audio is
    // copied unchanged; in both paths the first sample passes through as is.
    if (config_.preemph != 0.0f && n >= 2) {
        y[0] = audio[0];
        for (std::int64_t i = 1; i < n; ++i)
            y[i] = audio[static_cast<std::size_t>(i)] - config_.preemph * audio[static_cast<std::size_t>(i - 1)];
    } else {
        std::copy(audio.begin(), audio.end(), y);
    }

    // Since 2·pad equals nFFT (a power of two of at least 2), this is n/hop + 1. For example,
    // 16000 samples at hop 160 give 101 frames, one more than validFrameCount, and empty audio
    // gives one frame.
    const std::int64_t frames = (n + 2 * pad - nFFT_) / hop + 1;
    Output out;
    out.validFrames = validFrameCount(n);
    out.mel.assign(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));

    // Planned per call because the kissfft plan holds scratch space; this is what lets several
    // compute calls run at once.
    const RealTransform transform(nFFT_);
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<kiss_fft_cpx> bins(static_cast<std::size_t>(nBins));
    std::vector<float> spectrum(static_cast<std::size_t>(nBins));
    const float power = config_.magPower;
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * hop;
        for (std::int64_t i = 0; i < nFFT_; ++i) frame[static_cast<std::size_t>(i)] = source[i] * paddedWindow_[i];
        transform.forward(frame.data(), bins.data());
        // Records whether any bin became infinite or NaN, which decides below whether the banded
        // shortcut may be used.
        bool finite = true;
        for (std::int64_t k = 0; k < nBins; ++k) {
            const auto& x = bins[static_cast<std::size_t>(k)];
            // DC and Nyquist have one real component; the magnitude is its absolute value.
            const float magnitude = (k == 0 || k == nBins - 1) ? std::fabs(x.r) : std::sqrt(x.r * x.r + x.i * x.i);
            float value;
            if (power == 2.0f)
                value = magnitude * magnitude;
            else if (power == 1.0f)
                value = magnitude;
            else
                value = std::pow(magnitude, power);
            spectrum[static_cast<std::size_t>(k)] = value;
            finite = finite && std::isfinite(value);
        }
        for (std::int64_t b = 0; b < nMels; ++b) {
            const float* weights = melFilter_[static_cast<std::size_t>(b)].data();
            // 0 × ∞ is NaN: a non-finite spectrum must meet every weight, zeros included.
            const auto [begin, end] =
                finite ? bandBins_[static_cast<std::size_t>(b)] : std::pair{std::int64_t{0}, nBins};
            float sum = 0.0f;
            for (std::int64_t k = begin; k < end; ++k) sum += weights[k] * spectrum[static_cast<std::size_t>(k)];
            // The guard keeps an all-zero band at a finite log value instead of log(0) = −∞.
            out.mel[static_cast<std::size_t>(b)][static_cast<std::size_t>(t)] = std::log(config_.logZeroGuard + sum);
        }
    }

    // Only the frames that carry audio are normalised; the extra frame or frames from centre
    // padding are zeroed after.
    const std::int64_t valid = std::min(out.validFrames, frames);
    for (auto& row : out.mel) {
        // With one valid frame the sample deviation would divide by zero (valid − 1), so that
        // frame keeps its raw log value.
        if (valid > 1) {
            double total = 0.0;
            for (std::int64_t t = 0; t < valid; ++t) total += row[static_cast<std::size_t>(t)];
            const double mean = total / static_cast<double>(valid);
            double squares = 0.0;
            for (std::int64_t t = 0; t < valid; ++t) {
                const double d = row[static_cast<std::size_t>(t)] - mean;
                squares += d * d;
            }
            // Sample standard deviation with divisor valid − 1, summed in double. A non-finite
            // sigma is replaced by 0, so the divisor falls back to cmvnEpsilon.
            auto sigma = static_cast<float>(std::sqrt(squares / static_cast<double>(valid - 1)));
            if (!std::isfinite(sigma)) sigma = 0.0f;
            const auto mu = static_cast<float>(mean);
            const float divisor = config_.cmvnEpsilon + sigma;
            for (std::int64_t t = 0; t < valid; ++t) {
                float& value = row[static_cast<std::size_t>(t)];
                value = (value - mu) / divisor;
            }
        }
        // Every frame from valid onward becomes 0, including the whole row when valid is 0.
        std::fill(row.begin() + std::max<std::int64_t>(valid, 0), row.end(), 0.0f);
    }
    return out;
}

// Takes the matrix by value, so an exact fit is moved through untouched. For example, 101 frames
// with 100 valid fitted to 3500 grows each row by 3399 zeros and gives featureLength 100, while
// 3600 frames cut to 3500 gives at most 3500.
CohereMelSpectrogram::Fitted CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                 std::int64_t validFrames, std::int64_t fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const std::int64_t fixed = std::max<std::int64_t>(fixedFrames, 0);
    const std::int64_t featureLength = std::min(fixed, validFrames);
    const auto have = static_cast<std::int64_t>(mel.front().size());
    if (have == fixed) return {std::move(mel), featureLength};
    if (fixed < have) {
        for (auto& row : mel) row.resize(std::min(row.size(), static_cast<std::size_t>(fixed)));
    } else {
        for (auto& row : mel) row.resize(row.size() + static_cast<std::size_t>(fixed - have), 0.0f);
    }
    return {std::move(mel), featureLength};
}

}  // namespace sonaric
