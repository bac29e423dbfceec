#include "Sonaric/VAD/VadError.hpp"

#include <utility>

namespace sonaric {

namespace {

std::string descriptionOf(VadError::Case errorCase, const std::string& message) {
    switch (errorCase) {
        case VadError::Case::modelProcessingFailed:
            return "Model processing failed: " + message;
        case VadError::Case::notInitialized:
            return "VAD system not initialized";
        case VadError::Case::modelLoadingFailed:
            return "Failed to load VAD model";
    }
    return {};
}

}  // namespace

VadError::VadError(Case errorCase, std::string message)
    : Error(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string VadError::describing() const {
    switch (case_) {
        case Case::modelProcessingFailed:
            return "modelProcessingFailed(" + quotedPayload(message_) + ")";
        case Case::notInitialized:
            return "notInitialized";
        case Case::modelLoadingFailed:
            return "modelLoadingFailed";
    }
    return {};
}

}  // namespace sonaric
