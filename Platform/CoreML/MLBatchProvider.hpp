#pragma once
// An ordered collection of feature providers: the inputs or outputs of a batch prediction.

#include <cstdint>
#include <memory>

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace coreml {

class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual std::int64_t count() const = 0;
    // The provider at `index` (0 <= index < count()).
    virtual std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const = 0;
};

}  // namespace coreml
