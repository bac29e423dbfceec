/*
 * Bounds-checks a batch index, then returns the shared provider stored at that position.
 */
#include "Platform/CoreML/MLArrayBatchProvider.hpp"

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

std::shared_ptr<MLFeatureProvider> MLArrayBatchProvider::features(std::int64_t index) const {
    if (index < 0 || index >= count())
        throwModelError(MLModelErrorCode::generic, "Batch index " + std::to_string(index) +
                                                       " is out of range for a batch of " + std::to_string(count()) +
                                                       ".");
    // The check above guarantees a non-negative index, so the cast to size_t is exact.
    return providers_[static_cast<std::size_t>(index)];
}

}  // namespace coreml
