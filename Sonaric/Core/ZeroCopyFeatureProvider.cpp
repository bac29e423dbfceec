#include "Sonaric/Core/ZeroCopyFeatureProvider.hpp"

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

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    return keysOf(features_);
}

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    return valueIn(features_, name);
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& source,
                                                                        std::string_view outputName,
                                                                        std::string inputName) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    Features features;
    features.emplace(std::move(inputName), std::move(*value));
    return std::make_shared<ZeroCopyFeatureProvider>(std::move(features));
}

}  // namespace sonaric
