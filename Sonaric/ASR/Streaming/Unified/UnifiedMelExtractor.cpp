/*
 * Turns one fixed-size window of samples into the encoder's normalised log-mel input. make fixes
 * the front end, with a hop of 160 samples, and sizes the frame grid from the window. extract
 * computes every frame, then normalises each mel bin over only the frames backed by real audio,
 * leaving the rest zero. A default-constructed extractor has no spectrogram, so extract throws
 * until make has filled it.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace sonaric {

UnifiedMelExtractor UnifiedMelExtractor::make(std::int64_t nMels, std::int64_t windowSamples) {
    UnifiedMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(16000, nMels, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                                          AudioMelSpectrogram::LogFloorMode::additive, false);
    extractor.nMels = nMels;
    extractor.hopLength = 160;
    extractor.windowSamples = windowSamples;
    // Center padding gives one frame more than whole hops. For example, 239,360 / 160 + 1 = 1,497
    // frames.
    extractor.totalFrames = windowSamples / 160 + 1;
    return extractor;
}

// The window must be exactly windowSamples long, with padding included; validSamples tells how
// much of it is real.
UnifiedMelFeatures UnifiedMelExtractor::extract(std::span<const float> window, std::int64_t validSamples) const {
    if (!mel || static_cast<std::int64_t>(window.size()) != windowSamples)
        throw ASRError::processingFailed("Unified mel window holds " + std::to_string(window.size()) +
                                         " samples, not " + std::to_string(windowSamples));
    const std::int64_t T = totalFrames, M = nMels;
    const auto flat = mel->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, T);
    // validSamples is clamped to 0 … windowSamples, then turned into whole hops. For example,
    // 100,000 valid samples give 625 frames, below T.
    const std::int64_t n = std::min(T, std::clamp<std::int64_t>(validSamples, 0, windowSamples) / hopLength);

    UnifiedMelFeatures features;
    features.mel = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, M, T},
                                                          coreml::MLMultiArrayDataType::Float32);
    features.melLength =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(features.melLength->dataPointer()) =
        static_cast<std::int32_t>(std::max<std::int64_t>(n, 0));
    // A zero-filled array already is the answer for no valid frame and for every frame from n on.
    if (n < 1 || static_cast<std::int64_t>(flat.mel.size()) < T * M) return features;

    // Frame by frame, so that every bin's sums run over its frames in time order while the
    // frame-major input is read in storage order.
    std::vector<float> mean(static_cast<std::size_t>(M), 0.0f), squares(static_cast<std::size_t>(M), 0.0f);
    // First pass: per-bin sums over the valid frames, giving the mean.
    for (std::int64_t t = 0; t < n; ++t) {
        const float* frame = flat.mel.data() + t * M;
        for (std::int64_t m = 0; m < M; ++m) mean[static_cast<std::size_t>(m)] += frame[m];
    }
    for (auto& value : mean) value /= static_cast<float>(n);
    // Second pass: squared deviations from that mean.
    for (std::int64_t t = 0; t < n; ++t) {
        const float* frame = flat.mel.data() + t * M;
        for (std::int64_t m = 0; m < M; ++m) {
            const float deviation = frame[m] - mean[static_cast<std::size_t>(m)];
            squares[static_cast<std::size_t>(m)] += deviation * deviation;
        }
    }
    // Sample variance divides by n − 1. A single frame divides by 1 instead of 0.
    const float divisor = static_cast<float>(n > 1 ? n - 1 : 1);
    auto* out = static_cast<float*>(features.mel->dataPointer());
    for (std::int64_t m = 0; m < M; ++m) {
        const float mu = mean[static_cast<std::size_t>(m)];
        // The epsilon is added after the square root, so a constant bin divides by 1e-5 rather
        // than by zero.
        const float scale = std::sqrt(squares[static_cast<std::size_t>(m)] / divisor) + 1e-5f;
        // The output is bin-major (row m holds T frames), while flat.mel is frame-major at t x M +
        // m.
        float* row = out + m * T;
        for (std::int64_t t = 0; t < n; ++t) row[t] = (flat.mel[static_cast<std::size_t>(t * M + m)] - mu) / scale;
    }
    return features;
}

}  // namespace sonaric
