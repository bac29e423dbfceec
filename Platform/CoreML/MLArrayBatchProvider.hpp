#pragma once
// A batch provider over a list of feature providers.

#include <vector>

#include "Platform/CoreML/MLBatchProvider.hpp"

namespace coreml {

class MLArrayBatchProvider : public MLBatchProvider {
public:
    MLArrayBatchProvider() = default;
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> featureProviderArray)
        : providers_(std::move(featureProviderArray)) {}

    std::int64_t count() const override { return static_cast<std::int64_t>(providers_.size()); }
    // Throws a model error for an index outside the batch.
    std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const override;

    const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const noexcept { return providers_; }

private:
    std::vector<std::shared_ptr<MLFeatureProvider>> providers_;
};

}  // namespace coreml
