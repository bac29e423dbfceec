#include "Sonaric/TTS/FrontEnd/TTSError.hpp"

namespace sonaric {

const char* caseName(TTSError::Case c) noexcept {
    switch (c) {
        case TTSError::Case::downloadFailed:
            return "downloadFailed";
        case TTSError::Case::corruptedModel:
            return "corruptedModel";
        case TTSError::Case::modelNotFound:
            return "modelNotFound";
        case TTSError::Case::processingFailed:
            return "processingFailed";
    }
    return "unknown";
}

TTSError::TTSError(Case c, std::string description, std::string message)
    : Error(std::move(description)), case_(c), message_(std::move(message)) {}

TTSError TTSError::downloadFailed(std::string message) {
    return TTSError(Case::downloadFailed, "Download failed: " + message, message);
}

TTSError TTSError::corruptedModel(std::string modelName) {
    return TTSError(Case::corruptedModel, "Model " + modelName + " is corrupted", modelName);
}

TTSError TTSError::modelNotFound(std::string modelName) {
    return TTSError(Case::modelNotFound, "Model " + modelName + " not found", modelName);
}

TTSError TTSError::processingFailed(std::string message) {
    return TTSError(Case::processingFailed, "Processing failed: " + message, message);
}

std::string TTSError::describing() const {
    return std::string(caseName(case_)) + "(" + quotedPayload(message_) + ")";
}

}  // namespace sonaric
