#pragma once
// What runs a model's predictions: the ML Program executor for bundles, or a scripted function in
// tests. `MLModel` checks the inputs against the description before calling the backend and delivers
// the outputs (into output backings where the caller gave them) afterwards.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace coreml {

class MLState;

class MLModelBackend {
public:
    struct Request {
        const MLModelDescription& description;
        // One array per input description, in description order; null for an absent optional input.
        // Shapes have been checked against the description; element types may differ from it.
        std::span<const std::shared_ptr<MLMultiArray>> inputs;
        // One entry per output description: the caller's output backing, or null.
        std::span<const std::shared_ptr<MLMultiArray>> outputBackings;
        // The state of a stateful prediction (its `MLState::Use` is held), or null.
        MLState* state;
    };

    virtual ~MLModelBackend() = default;

    // Returns one array per output description, in order. A backend may write an output straight into
    // its backing and return the backing; otherwise `MLModel` copies the returned array into it. A
    // backend must finish reading its inputs before it writes any backing, since backings may alias
    // inputs.
    virtual std::vector<std::shared_ptr<MLMultiArray>> predict(const Request& request) = 0;

    // Makes ready, where the backend keeps such things, what `callers` predictions running side by
    // side each take (their working memory), so that the first of each does not make it. Nothing by
    // default.
    virtual void prepareConcurrentPredictions(std::size_t callers) { (void)callers; }
};

}  // namespace coreml
