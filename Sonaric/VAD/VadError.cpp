/*
 * Builds the detector's error values. Each carries a case and, only for modelProcessingFailed, a
 * message. The base receives a readable description computed once at construction, while
 * describing() gives the case name and, for modelProcessingFailed, the quoted message.
 */
#include "Sonaric/VAD/VadError.hpp"

#include <utility>

namespace sonaric {

namespace {

// The names are indexed by each case's underlying value, so their order must follow the enum; the
// assert catches a count mismatch but not a reordering.
constexpr std::array kVadErrorCaseNames{"modelProcessingFailed", "notInitialized", "modelLoadingFailed"};
static_assert(kVadErrorCaseNames.size() == static_cast<std::size_t>(VadError::Case::modelLoadingFailed) + 1);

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
    : ErrorEnumeration(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string VadError::describing() const {
    const char* name = nameOfCase(kVadErrorCaseNames, case_);
    if (case_ == Case::modelProcessingFailed) return describeCase(name, {quotedPayload(message_)});
    return name;
}

}  // namespace sonaric
