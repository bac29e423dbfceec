/*
 * Implements the provider over its name-to-value map: names and lookups read the map, and chain
 * builds a one-feature provider from another provider's output.
 */
#include "Sonaric/Core/ZeroCopyFeatureProvider.hpp"

namespace sonaric {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    // The transparent comparator std::less<> lets a string_view search the map without first
    // building a std::string.
    const auto found = features_.find(name);
    if (found == features_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& source,
                                                                        std::string_view outputName,
                                                                        std::string inputName) {
    auto value = source.featureValue(outputName);
    // A missing output yields null rather than an empty provider.
    if (!value) return nullptr;
    Features features;
    features.emplace(std::move(inputName), std::move(*value));
    return std::make_shared<ZeroCopyFeatureProvider>(std::move(features));
}

}  // namespace sonaric
