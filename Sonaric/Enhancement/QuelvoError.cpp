#include "Sonaric/Enhancement/QuelvoError.hpp"

#include <utility>

namespace sonaric {

namespace {

std::string descriptionOf(QuelvoError::Case errorCase, const std::string& message, std::int64_t mic,
                          std::int64_t reference) {
    switch (errorCase) {
        case QuelvoError::Case::modelLoadingFailed:
            return "Failed to load QUELVO model: " + message;
        case QuelvoError::Case::lengthMismatch:
            return "QUELVO mic (" + std::to_string(mic) + ") and reference (" + std::to_string(reference) +
                   ") sample counts differ";
        case QuelvoError::Case::modelProcessingFailed:
            return "QUELVO processing failed: " + message;
        case QuelvoError::Case::notInitialized:
            return "QUELVO not initialized";
    }
    return {};
}

}  // namespace

QuelvoError::QuelvoError(Case errorCase, std::string message, std::int64_t mic, std::int64_t reference)
    : Error(descriptionOf(errorCase, message, mic, reference)),
      case_(errorCase),
      message_(std::move(message)),
      mic_(mic),
      reference_(reference) {}

std::string QuelvoError::describing() const {
    switch (case_) {
        case Case::modelLoadingFailed:
            return "modelLoadingFailed(" + quotedPayload(message_) + ")";
        case Case::lengthMismatch:
            return "lengthMismatch(mic: " + std::to_string(mic_) + ", reference: " + std::to_string(reference_) + ")";
        case Case::modelProcessingFailed:
            return "modelProcessingFailed(" + quotedPayload(message_) + ")";
        case Case::notInitialized:
            return "notInitialized";
    }
    return {};
}

}  // namespace sonaric
