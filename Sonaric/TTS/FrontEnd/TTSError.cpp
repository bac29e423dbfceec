/*
 * Builds each TTSError case with a readable sentence handed to the ErrorEnumeration base, and
 * keeps the raw payload apart, so describing() can show the case name with that payload quoted.
 */
#include "Sonaric/TTS/FrontEnd/TTSError.hpp"

namespace sonaric {

const char* caseName(TTSError::Case c) noexcept {
    static constexpr std::array names{"downloadFailed", "corruptedModel", "modelNotFound", "processingFailed"};
    // Ties the name list to the enum: a case added after processingFailed without a name stops the
    // build.
    static_assert(names.size() == static_cast<std::size_t>(TTSError::Case::processingFailed) + 1);
    return nameOfCase(names, c);
}

TTSError::TTSError(Case c, std::string description, std::string message)
    : ErrorEnumeration(std::move(description)), case_(c), message_(std::move(message)) {}

TTSError TTSError::downloadFailed(std::string message) {
    return TTSError(Case::downloadFailed, "Download failed: " + message, message);
}

TTSError TTSError::corruptedModel(std::string modelName) {
    // The payload keeps only the model name, not the sentence; that is what payload() compares and
    // describing() quotes.
    return TTSError(Case::corruptedModel, "Model " + modelName + " is corrupted", modelName);
}

TTSError TTSError::modelNotFound(std::string modelName) {
    return TTSError(Case::modelNotFound, "Model " + modelName + " not found", modelName);
}

TTSError TTSError::processingFailed(std::string message) {
    return TTSError(Case::processingFailed, "Processing failed: " + message, message);
}

std::string TTSError::describing() const {
    return describeCase(caseName(case_), {quotedPayload(message_)});
}

}  // namespace sonaric
