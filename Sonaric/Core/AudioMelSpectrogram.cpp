/*
 * Builds a log-mel spectrogram from a few precomputed parts. The constructor fixes the Hann
 * window, the triangular mel filterbank (also flattened row by row, with each band's span of
 * nonzero bins) and a power-spectrum plan. runFrames windows each frame of a padded signal into
 * frame_, turns it into powerSpec_ and hands each band's floored log energy to a store callback.
 * computeFlat and computeFlatTransposed pad and pre-emphasise the audio, then differ in frame
 * count and layout. compute keeps its own buffers and plan.
 */
#include "Sonaric/Core/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

#include "Sonaric/Core/PowerSpectrum.hpp"

namespace sonaric {

namespace {
// Twice the single-precision pi 3.1415925: one unit in the last place below the float nearest 2*pi.
constexpr float kTwoPi = 6.283185f;
constexpr float kSlaneyStep = 66.666664f;  // 200 / 3
constexpr float kBreakHz = 1000.0f;
constexpr float kBreakMel = 15.000001f;   // 1000 / kSlaneyStep
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
}  // namespace

// A negative length gives an empty window. Periodic divides the angle by length, symmetric by
// length - 1: for length 4, symmetric gives 0, 0.75, 0.75, 0 and periodic gives 0, 0.5, 1, 0.5.
std::vector<float> AudioMelSpectrogram::hannWindow(std::int64_t length, bool periodic) {
    std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    const float denominator = periodic ? static_cast<float>(length) : static_cast<float>(length - 1);
    for (std::int64_t i = 0; i < length; ++i) {
        const float angle = (static_cast<float>(i) * kTwoPi) / denominator;
        window[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(angle));
    }
    return window;
}

// Linear below the break and logarithmic above, meeting there: 500 Hz gives 7.5 and 1000 Hz gives
// kBreakMel.
float AudioMelSpectrogram::hzToMel(float hz) noexcept {
    if (hz < kBreakHz) return hz / kSlaneyStep;
    return std::log(hz / kBreakHz) / kLogStep + kBreakMel;
}

float AudioMelSpectrogram::melToHz(float mel) noexcept {
    if (mel < kBreakMel) return mel * kSlaneyStep;
    return std::exp((mel - kBreakMel) * kLogStep) * kBreakHz;
}

// Spaces nMels + 2 edges evenly in mel from fMin to fMax, then converts them back to Hz. Bin k
// lies at k * sampleRate / nFFT: with 16 kHz and nFFT 512 that is 257 bins 31.25 Hz apart. Band m
// is a triangle over edges m, m+1 and m+2, with a peak of 2 / (right - left), so each triangle has
// unit area in Hz.
std::vector<std::vector<float>> AudioMelSpectrogram::melFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                                   std::int64_t sampleRate, float fMin, float fMax) {
    const std::int64_t nBins = nFFT / 2 + 1;
    const float melLo = hzToMel(fMin);
    const float melHi = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t i = 0; i < nMels + 2; ++i) {
        const float mel = melLo + ((melHi - melLo) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
        edges[static_cast<std::size_t>(i)] = melToHz(mel);
    }
    std::vector<float> freqs(static_cast<std::size_t>(nBins));
    for (std::int64_t k = 0; k < nBins; ++k) {
        freqs[static_cast<std::size_t>(k)] =
            (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(nBins), 0.0f));
    for (std::int64_t m = 0; m < nMels; ++m) {
        const float left = edges[static_cast<std::size_t>(m)];
        const float centre = edges[static_cast<std::size_t>(m + 1)];
        const float right = edges[static_cast<std::size_t>(m + 2)];
        const float norm = 2.0f / (right - left);
        auto& row = bank[static_cast<std::size_t>(m)];
        for (std::int64_t k = 0; k < nBins; ++k) {
            const float f = freqs[static_cast<std::size_t>(k)];
            if (left <= f && f < centre) {
                row[static_cast<std::size_t>(k)] = (norm * (f - left)) / (centre - left);
            } else if (centre <= f && f <= right) {
                row[static_cast<std::size_t>(k)] = (norm * (right - f)) / (right - centre);
            }
        }
    }
    return bank;
}

// padTo is raised to at least 1 because the frame totals divide by it.
AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT,
                                         std::int64_t hopLength, std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) / 2.0f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max<std::int64_t>(padTo, 1)),
      windowPeriodic_(windowPeriodic),
      nBins_(nFFT / 2 + 1) {
    // fMin_ and fMax_ are already set here, as the filterbank needs them.
    hannWindow_ = hannWindow(winLength, windowPeriodic);
    melFilterbank_ = melFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels * nBins_));
    bandRanges_.reserve(static_cast<std::size_t>(nMels));
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // The span runs from a band's first nonzero weight to just past its last; a band with no
        // nonzero weight keeps {0, 0} and sums nothing on the finite path.
        std::int64_t begin = 0;
        std::int64_t end = 0;
        for (std::int64_t k = 0; k < nBins_; ++k) {
            if (row[static_cast<std::size_t>(k)] != 0.0f) {
                if (end == 0) begin = k;
                end = k + 1;
            }
        }
        bandRanges_.push_back({begin, end});
    }
    if (nFFT > 0) {
        plan_ = std::make_unique<PowerSpectrumPlan>(nFFT);
        // With no valid plan, hasDftPlan reports false and powerSpec_ keeps the zeros it is filled
        // with below.
        if (!plan_->valid()) plan_.reset();
    }
    powerSpec_.assign(static_cast<std::size_t>(std::max<std::int64_t>(nBins_, 0)), 0.0f);
    frame_.assign(static_cast<std::size_t>(std::max<std::int64_t>(nFFT, 0)), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

void AudioMelSpectrogram::computePowerSpectrum() {
    if (!plan_) return;
    plan_->power(frame_.data(), powerSpec_.data());
}

float AudioMelSpectrogram::melEnergy(std::int64_t band, const float* power, bool powerFinite) const noexcept {
    // Band rows sit one after another, nBins_ weights each.
    const float* weights = melFilterbankFlat_.data() + band * nBins_;
    float sum = 0.0f;
    if (!powerFinite) {
        // 0 x inf is NaN: a non-finite spectrum must see every weight, zeros included.
        for (std::int64_t k = 0; k < nBins_; ++k) sum += weights[k] * power[k];
        return sum;
    }
    const auto range = bandRanges_[static_cast<std::size_t>(band)];
    for (std::int64_t k = range.begin; k < range.end; ++k) sum += weights[k] * power[k];
    return sum;
}

// Additive gives log(value + floor), clamped gives log(max(value, floor)). With the default floor
// 2^-24, a zero energy gives about -16.64 either way.
float AudioMelSpectrogram::logWithFloor(float value) const noexcept {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(value + logFloor_);
    if (value <= logFloor_) return std::log(logFloor_);
    return std::log(value);
}

// One frame's worth of zeros (nMels values), with melLength 0.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyFlatResult() const {
    return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
}

namespace {
bool allFinite(const std::vector<float>& values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}
}  // namespace

template <class Store>
void AudioMelSpectrogram::runFrames(const std::vector<float>& padded, std::int64_t frameCount, Store store) {
    const std::int64_t paddedLength = static_cast<std::int64_t>(padded.size());
    // Centres a window shorter than nFFT in the frame: with nFFT 512 and window 400 the offset is
    // 56, so frame_[56..455] gets samples and the rest stays zero.
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    for (std::int64_t t = 0; t < frameCount; ++t) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        const std::int64_t start = t * hopLength_ + offset;
        // Clipped at the end of the padded signal; when start is past it, count is not positive
        // and the frame stays all zero.
        const std::int64_t count = std::min(paddedLength - start, winLength_);
        for (std::int64_t j = 0; j < count; ++j) {
            frame_[static_cast<std::size_t>(offset + j)] =
                padded[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        computePowerSpectrum();
        const bool finite = allFinite(powerSpec_);
        for (std::int64_t m = 0; m < nMels_; ++m) store(t, m, logWithFloor(melEnergy(m, powerSpec_.data(), finite)));
    }
}

namespace {
// y[pad + t] = x[t] - preemph * x[t - 1], with x[-1] the caller's previous sample.
void preEmphasise(std::span<const float> audio, float lastAudioSample, float preemph, std::int64_t pad,
                  std::vector<float>& padded) {
    float* y = padded.data() + pad;
    y[0] = audio[0] - preemph * lastAudioSample;
    for (std::size_t t = 1; t < audio.size(); ++t) y[t] = audio[t] - preemph * audio[t - 1];
}
}  // namespace

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t half = nFFT_ / 2;
    const std::int64_t paddedLength = n + 2 * half;
    // With the defaults and 16000 samples: the padded length is 16512, giving (16512 - 400) / 160
    // + 1 = 101 frames.
    const std::int64_t frames = (paddedLength - winLength_) / hopLength_ + 1;
    // An empty input is refused even when the padding alone would give frames, because
    // preEmphasise reads audio[0].
    if (frames < 1 || n == 0) return emptyFlatResult();
    // Rounds up to a multiple of padTo: 101 frames with padTo 8 gives 104 columns, and columns
    // past melLength stay zero.
    const std::int64_t total = ((frames - 1) / padTo_ + 1) * padTo_;

    std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
    preEmphasise(audio, lastAudioSample, preemph_, half, padded);

    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_ * total), 0.0f), frames, total};
    float* out = result.mel.data();
    runFrames(padded, frames, [out, total](std::int64_t t, std::int64_t m, float v) { out[m * total + t] = v; });
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<std::int64_t> expectedFrameCount) {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t half = nFFT_ / 2;
    // prePadded expects the caller's padding, so frames need a full nFFT of input: 16000 samples
    // give (16000 - 512) / 160 + 1 = 97. Center counts as computeFlat does.
    const std::int64_t natural = paddingMode == PaddingMode::prePadded
                                     ? std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1)
                                     : (n + 2 * half - winLength_) / hopLength_ + 1;
    // A requested count wins. Frames beyond the signal are windowed from zeros and so hold the
    // floored log of zero.
    const std::int64_t frames = expectedFrameCount.value_or(natural);
    if (frames < 1 || n == 0) return emptyFlatResult();
    const std::int64_t total = ((frames + padTo_ - 1) / padTo_) * padTo_;

    const std::int64_t pad = paddingMode == PaddingMode::center ? half : 0;
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    // A zero coefficient copies the audio unchanged, skipping the arithmetic with lastAudioSample.
    if (preemph_ == 0.0f) {
        std::copy(audio.begin(), audio.end(), padded.begin() + pad);
    } else {
        preEmphasise(audio, lastAudioSample, preemph_, pad, padded);
    }

    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_ * total), 0.0f), frames, total};
    float* out = result.mel.data();
    const std::int64_t bands = nMels_;
    runFrames(padded, frames, [out, bands](std::int64_t t, std::int64_t m, float v) { out[t * bands + m] = v; });
    return result;
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    // Division truncates toward zero, so a signal shorter than the window by less than a hop still
    // makes one frame. For example, 300 samples give (300 - 400) / 160 + 1 = 1, zero-filled past
    // the end. An empty signal gives -1 and an empty Result.
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames < 1) return {};
    Result result;
    result.melLength = frames;
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                         std::vector<float>(static_cast<std::size_t>(frames))));
    auto& rows = result.mel[0];
    // Fresh storage: this operation may run beside the flat ones on the same instance.
    std::vector<float> frame(static_cast<std::size_t>(std::max<std::int64_t>(nFFT_, 0)));
    std::vector<float> power(static_cast<std::size_t>(std::max<std::int64_t>(nBins_, 0)));
    std::unique_ptr<PowerSpectrumPlan> plan = nFFT_ > 0 ? std::make_unique<PowerSpectrumPlan>(nFFT_) : nullptr;
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const std::int64_t start = t * hopLength_;
        for (std::int64_t j = 0; j < winLength_ && start + j < n; ++j) {
            frame[static_cast<std::size_t>(j)] =
                audio[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        // Unlike the flat paths, a missing or invalid plan yields a zero spectrum, so each band
        // holds the floored log of zero.
        if (plan && plan->valid()) {
            plan->power(frame.data(), power.data());
        } else {
            std::fill(power.begin(), power.end(), 0.0f);
        }
        const bool finite = allFinite(power);
        for (std::int64_t m = 0; m < nMels_; ++m) {
            rows[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] =
                logWithFloor(melEnergy(m, power.data(), finite));
        }
    }
    return result;
}

}  // namespace sonaric
