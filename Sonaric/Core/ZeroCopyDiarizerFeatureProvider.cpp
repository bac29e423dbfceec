/*
 * Builds diarizer model inputs from feature values that already exist. chain lifts one output of
 * an earlier model into a new provider beside caller-supplied extra features. batchProvider wraps
 * each paired waveform and mask array into a provider of its own.
 */
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonaric {

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, std::string_view outputName, std::string inputName,
    Features additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    // insert_or_assign, not emplace, so the chained value replaces an extra feature already stored
    // under inputName.
    additionalFeatures.insert_or_assign(std::move(inputName), std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
    // Pairs stop at the shorter list; for example, 3 waveforms and 2 masks give 2 providers.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    providers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Features features;
        features.emplace("waveform", coreml::MLFeatureValue(waveforms[i]));
        features.emplace("mask", coreml::MLFeatureValue(masks[i]));
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(features)));
    }
    return providers;
}

}  // namespace sonaric
