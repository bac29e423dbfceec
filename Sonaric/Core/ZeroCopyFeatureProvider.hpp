#pragma once
// A model input made of already-built feature values, so that one model's output, or a prepared
// multi-array, reaches the next model without copying tensor data: the provider holds the values
// (and through them the arrays), never copies of them.
//
//   auto encoded = encoder->prediction(inputs);
//   auto next = ZeroCopyFeatureProvider::chain(*encoded, "encoder_output", "encoder_step");
//   if (next) decoder->prediction(*next);

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace sonaric {

class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
public:
    using Features = std::map<std::string, coreml::MLFeatureValue, std::less<>>;

    explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}
    ZeroCopyFeatureProvider() = delete;

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(std::string_view name) const override;
    const Features& features() const noexcept { return features_; }

    // A provider whose only feature is `source`'s output `outputName` under the name `inputName`;
    // null when the source has no such output.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& source,
                                                          std::string_view outputName, std::string inputName);

private:
    Features features_;
};

}  // namespace sonaric
