#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"

#include <utility>

namespace sonaric {

LuxTtsError::LuxTtsError(Case errorCase, std::string description, std::string text, std::string underlying,
                         std::int64_t featuresLength, std::int64_t tokensCount)
    : Error(std::move(description)),
      case_(errorCase),
      text_(std::move(text)),
      underlying_(std::move(underlying)),
      featuresLength_(featuresLength),
      tokensCount_(tokensCount) {}

LuxTtsError LuxTtsError::downloadFailed(std::string message) {
    return {Case::downloadFailed, "LuxTTS model download failed: " + message, std::move(message)};
}

LuxTtsError LuxTtsError::modelFileNotFound(std::string file) {
    return {Case::modelFileNotFound, "LuxTTS model file not found: " + file, std::move(file)};
}

LuxTtsError LuxTtsError::corruptedModel(std::string model, std::string underlying) {
    return {Case::corruptedModel, "LuxTTS model " + model + " failed to load: " + underlying, std::move(model),
            std::move(underlying)};
}

LuxTtsError LuxTtsError::tokenizerFailed(std::string message) {
    return {Case::tokenizerFailed, "LuxTTS tokenizer failure: " + message, std::move(message)};
}

LuxTtsError LuxTtsError::invalidPromptAudio(std::string message) {
    return {Case::invalidPromptAudio, "LuxTTS prompt audio invalid: " + message, std::move(message)};
}

LuxTtsError LuxTtsError::inputTooLong(std::string message) {
    return {Case::inputTooLong, "LuxTTS input exceeds the fixed CoreML shape bucket: " + message, std::move(message)};
}

LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    return {Case::degenerateDuration,
            "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) +
                " < token count " + std::to_string(tokensCount) +
                " yields < 1 frame per token, which would collapse every frame onto the pad slot (prompt too "
                "short or too many tokens)",
            {},
            {},
            featuresLength,
            tokensCount};
}

LuxTtsError LuxTtsError::inferenceFailed(std::string stage, std::string underlying) {
    return {Case::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying, std::move(stage),
            std::move(underlying)};
}

LuxTtsError LuxTtsError::notInitialized() {
    return {Case::notInitialized, "LuxTTS is not initialized. Call initialize() first.", {}};
}

std::string LuxTtsError::describing() const {
    switch (case_) {
        case Case::downloadFailed:
            return "downloadFailed(" + quotedPayload(text_) + ")";
        case Case::modelFileNotFound:
            return "modelFileNotFound(" + quotedPayload(text_) + ")";
        case Case::corruptedModel:
            return "corruptedModel(model: " + quotedPayload(text_) + ", underlying: " + quotedPayload(underlying_) +
                   ")";
        case Case::tokenizerFailed:
            return "tokenizerFailed(" + quotedPayload(text_) + ")";
        case Case::invalidPromptAudio:
            return "invalidPromptAudio(" + quotedPayload(text_) + ")";
        case Case::inputTooLong:
            return "inputTooLong(" + quotedPayload(text_) + ")";
        case Case::degenerateDuration:
            return "degenerateDuration(featuresLength: " + std::to_string(featuresLength_) +
                   ", tokensCount: " + std::to_string(tokensCount_) + ")";
        case Case::inferenceFailed:
            return "inferenceFailed(stage: " + quotedPayload(text_) + ", underlying: " + quotedPayload(underlying_) +
                   ")";
        case Case::notInitialized:
            return "notInitialized";
    }
    return {};
}

}  // namespace sonaric
