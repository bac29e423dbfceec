#pragma once
// The log-mel features of the Nemotron encoders, band-major: one (1, bands, frames) tensor of 32-bit
// floats per chunk of 16 kHz samples. Every call stands alone: pre-emphasis starts from 0 and the
// chunk is centre-padded at both ends, so nothing carries over from one chunk to the next.
//
//   auto extractor = NemotronMelExtractor::make(config.melFeatures);
//   auto mel = extractor.melFeatureArray(chunk);   // 35,840 samples -> (1, 128, 225)
//
// Copies share one front end, which keeps scratch buffers: copies must not run at the same time.

#include <cstdint>
#include <memory>
#include <span>

namespace coreml {
class MLMultiArray;
}

namespace sonaric {

class AudioMelSpectrogram;

struct NemotronMelExtractor {
    static constexpr std::int64_t standardHopLength = 160;

    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 0;
    // Carried for callers; the features do not depend on it.
    std::int64_t hopLength = standardHopLength;

    // The front end every Nemotron bundle expects: 16 kHz (whatever the configuration says),
    // `melFeatures` bands, a 512-point transform, hop 160, a symmetric 400-sample Hann window,
    // pre-emphasis 0.97, no frame padding, and a log floor of 2^-24 added before the logarithm.
    static NemotronMelExtractor make(std::int64_t melFeatures);

    // N samples give floor((N + 112) / 160) + 1 frames with the standard front end; a whole chunk of
    // k x 160 samples gives k + 1. Throws the platform's error when the tensor cannot be made, and
    // ASRError.processingFailed when the front end is missing, has another band count than
    // `nMels`, or returns fewer values than the frames need.
    std::shared_ptr<coreml::MLMultiArray> melFeatureArray(std::span<const float> samples) const;
};

// The family's namespace type; it holds nothing.
struct NemotronEncoder {
    NemotronEncoder() = delete;
};

}  // namespace sonaric
