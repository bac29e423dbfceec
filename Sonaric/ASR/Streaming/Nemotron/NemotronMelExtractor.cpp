/*
 * Builds the Nemotron log-mel front end and turns a chunk of samples into a band-major (1, bands,
 * frames) Core ML tensor. make fixes every front-end parameter except the band count.
 * melFeatureArray checks the front end against nMels, asks it for frame-major features and
 * transposes them into the tensor.
 */
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include <string>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace sonaric {

NemotronMelExtractor NemotronMelExtractor::make(std::int64_t melFeatures) {
    auto frontEnd = std::make_shared<AudioMelSpectrogram>(16000, melFeatures, 512, standardHopLength, 400, 0.97f, 1,
                                                          0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive, false);
    return NemotronMelExtractor{std::move(frontEnd), melFeatures, standardHopLength};
}

std::shared_ptr<coreml::MLMultiArray> NemotronMelExtractor::melFeatureArray(std::span<const float> samples) const {
    if (!mel) throw ASRError::processingFailed("Mel extractor has no front end");
    if (mel->nMels() != nMels)
        throw ASRError::processingFailed("Mel extractor expects " + std::to_string(nMels) +
                                         " bands but its front end makes " + std::to_string(mel->nMels()));
    // The returned values are frame-major: frame f's bands sit at [f * nMels, (f + 1) * nMels), as
    // the copy loop below reads them.
    const auto features = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t frames = features.numFrames;
    // Dividing the value count by frames, instead of multiplying nMels by frames, proves frames x
    // nMels values exist without risking overflow. Zero frames skips the division and gives an
    // empty tensor.
    if (frames < 0 ||
        (frames > 0 && static_cast<std::uint64_t>(nMels) > features.mel.size() / static_cast<std::uint64_t>(frames)))
        throw ASRError::processingFailed("Mel front end returned " + std::to_string(features.mel.size()) +
                                         " values for " + std::to_string(frames) + " frames of " +
                                         std::to_string(nMels) + " bands");
    auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, nMels, frames},
                                                        coreml::MLMultiArrayDataType::Float32);
    float* out = static_cast<float*>(array->dataPointer());
    const float* in = features.mel.data();
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t m = 0; m < nMels; ++m) out[m * frames + f] = in[f * nMels + m];
    return array;
}

}  // namespace sonaric
