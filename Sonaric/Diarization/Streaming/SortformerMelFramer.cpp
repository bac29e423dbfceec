#include "Sonaric/Diarization/Streaming/SortformerMelFramer.hpp"

#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"

namespace sonaric {

namespace {
constexpr std::int64_t window = SortformerConfig::melWindow;
constexpr std::int64_t hop = SortformerConfig::melStride;
constexpr std::int64_t bands = SortformerConfig::melFeatures;
}  // namespace

AudioMelSpectrogram sortformer_detail::makeMelSpectrogram() {
    return AudioMelSpectrogram(16000, bands, 512, hop, window, 0.97f, 1, 0x1p-24f,
                               AudioMelSpectrogram::LogFloorMode::additive, false);
}

SortformerMelFramer::SortformerMelFramer() : mel_(sortformer_detail::makeMelSpectrogram()) {
    reset();
}

void SortformerMelFramer::reset() {
    lastAudioSample_ = 0.0f;
    framesEmitted_ = 0;
    exhausted_ = false;
    realSamplesReceived_ = 0;
    // The left padding of a centred spectrogram.
    audioBuffer_.assign(static_cast<std::size_t>(mel_.nFFT() / 2), 0.0f);
}

void SortformerMelFramer::append(std::span<const float> samples, std::vector<float>& frames) {
    if (exhausted_) return;
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    emitReady(frames);
}

void SortformerMelFramer::emitReady(std::vector<float>& frames) {
    if (exhausted_ || realSamplesReceived_ < window / 2) return;
    // Frame i is centred on sample i x hop; its window is complete once half a window follows it.
    const std::int64_t complete = (realSamplesReceived_ - window / 2) / hop + 1;
    if (complete > framesEmitted_) appendFrames(complete - framesEmitted_, frames);
}

void SortformerMelFramer::appendFrames(std::int64_t count, std::vector<float>& frames) {
    const auto result =
        mel_.computeFlatTransposed(audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, count);
    frames.insert(frames.end(), result.mel.begin(), result.mel.begin() + count * bands);
    const std::int64_t consumed = count * hop;
    lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
    framesEmitted_ += count;
}

void SortformerMelFramer::flush(std::vector<float>& frames) {
    if (exhausted_) return;
    exhausted_ = true;
    if (realSamplesReceived_ <= 0) return;
    const std::int64_t nFFT = mel_.nFFT();
    const std::int64_t total = (realSamplesReceived_ + nFFT - window) / hop + 1;
    const std::int64_t missing = total - framesEmitted_;
    if (missing < 1) return;
    // Padding sample k is p^(k+1) x the last sample, each one p times the one before in single
    // precision: the very product the pre-emphasis forms, so x[k] - p x[k-1] is exactly zero, as the
    // centred spectrogram's zero padding is. (The build forbids contracting it into a fused
    // multiply-add, which would break the cancellation.)
    const float p = mel_.preemph();
    std::vector<float> padding(static_cast<std::size_t>(nFFT / 2), 0.0f);
    if (p != 0.0f && !audioBuffer_.empty()) {
        float previous = audioBuffer_.back();
        for (float& sample : padding) {
            sample = p * previous;
            previous = sample;
        }
    }
    audioBuffer_.insert(audioBuffer_.end(), padding.begin(), padding.end());
    appendFrames(missing, frames);
}

}  // namespace sonaric
