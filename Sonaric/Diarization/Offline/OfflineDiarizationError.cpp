#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"

#include <utility>

namespace sonaric {

namespace {

std::string descriptionOf(OfflineDiarizationError::Case errorCase, const std::string& message) {
    using Case = OfflineDiarizationError::Case;
    switch (errorCase) {
        case Case::modelNotLoaded:
            return "Model not loaded: " + message;
        case Case::invalidConfiguration:
            return "Invalid configuration: " + message;
        case Case::invalidBatchSize:
            return "Invalid batch size: " + message;
        case Case::processingFailed:
            return "Processing failed: " + message;
        case Case::exportFailed:
            return "Failed to export data: " + message;
        case Case::noSpeechDetected:
            return "No speech detected in audio";
    }
    return {};
}

const char* caseName(OfflineDiarizationError::Case errorCase) {
    using Case = OfflineDiarizationError::Case;
    switch (errorCase) {
        case Case::modelNotLoaded:
            return "modelNotLoaded";
        case Case::invalidConfiguration:
            return "invalidConfiguration";
        case Case::invalidBatchSize:
            return "invalidBatchSize";
        case Case::processingFailed:
            return "processingFailed";
        case Case::exportFailed:
            return "exportFailed";
        case Case::noSpeechDetected:
            return "noSpeechDetected";
    }
    return "";
}

}  // namespace

OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string message)
    : Error(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string OfflineDiarizationError::describing() const {
    if (case_ == Case::noSpeechDetected) return caseName(case_);
    return std::string(caseName(case_)) + "(\"" + message_ + "\")";
}

}  // namespace sonaric
