/*
 * Wraps named values in a map whose lookups accept string_view without building a string.
 */
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
    // A null array throws partway through the loop, so no provider is produced at all.
    for (const auto& [name, array] : arrays) {
        if (!array) throwModelError(MLModelErrorCode::featureType, "Feature '" + name + "' has no multi-array value.");
        dictionary_.emplace(name, MLFeatureValue(array));
    }
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    // The names come back sorted, taken from the map's keys.
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(std::string_view name) const {
    // The transparent comparator lets string_view look up keys directly.
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<MLMultiArray> MLDictionaryFeatureProvider::multiArray(std::string_view name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return nullptr;
    // A value of any other type yields null.
    return it->second.multiArrayValue();
}

}  // namespace coreml
