#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonaric {

namespace {

template <class Features>
std::set<std::string> keysOf(const Features& features) {
    std::set<std::string> names;
    for (const auto& entry : features) names.insert(entry.first);
    return names;
}

template <class Features>
std::optional<coreml::MLFeatureValue> valueIn(const Features& features, std::string_view name) {
    const auto found = features.find(name);
    if (found == features.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    return keysOf(features_);
}

std::optional<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(std::string_view name) const {
    return valueIn(features_, name);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, std::string_view outputName, std::string inputName,
    Features additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    additionalFeatures.insert_or_assign(std::move(inputName), std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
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
