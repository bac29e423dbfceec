#pragma once
// A feature provider over a dictionary of named values; models return their outputs in one.

#include <map>
#include <memory>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace coreml {

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    using Dictionary = std::map<std::string, MLFeatureValue, std::less<>>;

    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}
    // Convenience: every array becomes a multi-array value. A null array is refused with a model error.
    explicit MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(std::string_view name) const override;

    const Dictionary& dictionary() const noexcept { return dictionary_; }
    // The array of a multi-array feature, or null.
    std::shared_ptr<MLMultiArray> multiArray(std::string_view name) const;

private:
    Dictionary dictionary_;
};

}  // namespace coreml
