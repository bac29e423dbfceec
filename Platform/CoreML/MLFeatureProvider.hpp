#pragma once
// Something that answers feature names with feature values: model inputs and outputs.
//
// Models look their inputs up by name with `featureValue`; `featureNames` lists what a provider
// holds. Implementations must be safe to read from several threads at once.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLFeatureValue.hpp"

namespace coreml {

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value for `name`, or nothing when the provider does not hold it.
    virtual std::optional<MLFeatureValue> featureValue(std::string_view name) const = 0;
};

}  // namespace coreml
