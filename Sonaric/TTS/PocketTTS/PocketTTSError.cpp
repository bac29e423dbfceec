#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"

#include <utility>

namespace sonaric {

namespace {

std::string descriptionOf(PocketTTSError::Case errorCase, const std::string& message) {
    using Case = PocketTTSError::Case;
    switch (errorCase) {
        case Case::downloadFailed:
            return "Download failed: " + message;
        case Case::corruptedModel:
            return "Model " + message + " is corrupted";
        case Case::modelNotFound:
            return "Model " + message + " not found";
        case Case::processingFailed:
            return "Processing failed: " + message;
    }
    return {};
}

const char* caseName(PocketTTSError::Case errorCase) {
    using Case = PocketTTSError::Case;
    switch (errorCase) {
        case Case::downloadFailed:
            return "downloadFailed";
        case Case::corruptedModel:
            return "corruptedModel";
        case Case::modelNotFound:
            return "modelNotFound";
        case Case::processingFailed:
            return "processingFailed";
    }
    return "";
}

}  // namespace

PocketTTSError::PocketTTSError(Case errorCase, std::string message)
    : Error(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string PocketTTSError::describing() const {
    return std::string(caseName(case_)) + "(" + quotedPayload(message_) + ")";
}

}  // namespace sonaric
