/*
 * Builds a model state's named buffers and guards their use. A Use holds the state's mutex for its
 * lifetime and records the owning thread, so a second Use from that same thread fails with a model
 * error instead of blocking on itself.
 */
#include "Platform/CoreML/MLState.hpp"

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

MLState::MLState(const std::vector<MLFeatureDescription>& stateDescriptions) {
    for (const auto& description : stateDescriptions) {
        if (!description.stateConstraint)
            throwModelError(MLModelErrorCode::generic, "State '" + description.name + "' has no buffer description.");
        // One buffer per description, in description order, with the shape and element type of its
        // state constraint.
        buffers_.emplace_back(description.name, std::make_shared<MLMultiArray>(description.stateConstraint->bufferShape,
                                                                               description.stateConstraint->dataType));
    }
}

std::vector<std::string> MLState::stateNames() const {
    std::vector<std::string> names;
    for (const auto& entry : buffers_) names.push_back(entry.first);
    return names;
}

std::shared_ptr<MLMultiArray> MLState::buffer(std::string_view stateName, bool required) const {
    // A linear search; when names repeat, the first buffer wins.
    for (const auto& entry : buffers_)
        if (entry.first == stateName) return entry.second;
    if (required)
        throwModelError(MLModelErrorCode::generic,
                        "The model state has no buffer named '" + std::string(stateName) + "'.");
    return nullptr;
}

MLState::Use::Use(MLState& state) : state_(state) {
    {
        std::lock_guard guard(state.ownerMutex_);
        // Checked before locking mutex_, because locking a std::mutex the thread already holds
        // would deadlock.
        if (state.owner_ == std::this_thread::get_id())
            throwModelError(MLModelErrorCode::generic,
                            "The model state is already in use by this thread (a prediction or buffer access "
                            "was started from inside another one on the same state).");
    }
    // Locked outside ownerMutex_, so threads waiting for the state never hold ownerMutex_ while
    // the owner checks or releases.
    state.mutex_.lock();
    std::lock_guard guard(state.ownerMutex_);
    state.owner_ = std::this_thread::get_id();
}

MLState::Use::~Use() {
    {
        std::lock_guard guard(state_.ownerMutex_);
        // Cleared before unlocking: cleared after, it could erase the id of the next thread to
        // take the state.
        state_.owner_ = std::thread::id();
    }
    state_.mutex_.unlock();
}

}  // namespace coreml
