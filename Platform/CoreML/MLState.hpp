#pragma once
// The persistent buffers of a stateful model (key/value caches, streaming caches).
//
// A state is made by `MLModel::makeState()` with one zero-filled buffer per state feature of the
// model and is then passed to each prediction, which reads and updates the buffers in place. Models
// loaded from the functions of one bundle can share one state: a prediction accepts any state that
// holds a buffer of the right name, shape and element type for each of its state features.
//
// The buffers are readable and writable through `withMultiArray`, which hands out the live buffer for
// the duration of the handler. A state is used by one prediction or one handler at a time: others
// wait; a prediction or `withMultiArray` started from inside a handler of the same state fails with an
// error instead of deadlocking.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLFeatureDescription.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace coreml {

class MLState {
public:
    // Zero-filled contiguous buffers for each state description.
    explicit MLState(const std::vector<MLFeatureDescription>& stateDescriptions);
    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    std::vector<std::string> stateNames() const;

    // Calls `handler(MLMultiArray&)` with the live buffer of `stateName` and returns its result.
    // Throws a model error when the state has no such buffer.
    template <typename Handler>
    decltype(auto) withMultiArray(std::string_view stateName, Handler&& handler) {
        Use use(*this);
        return std::forward<Handler>(handler)(*buffer(stateName, true));
    }

    // Exclusive use of the state for one prediction or handler (see above).
    class Use {
    public:
        explicit Use(MLState& state);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        MLState& state_;
    };

    // The buffer of `stateName`, or null (or a model error when `required`). Callers hold a `Use`.
    std::shared_ptr<MLMultiArray> buffer(std::string_view stateName, bool required = false) const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> buffers_;
    std::mutex mutex_;
    std::thread::id owner_;
    std::mutex ownerMutex_;
};

}  // namespace coreml
