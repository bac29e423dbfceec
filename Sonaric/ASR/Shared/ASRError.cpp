/*
 * Builds ASRError values. Each factory sets the case and the full description, and stores the raw
 * message, URL or underlying exception in fields that describing and operator== read. describing
 * gives a debug form such as processingFailed("text"), using the raw message instead of the
 * description. Equality compares the case, message, URL and the description of the underlying
 * exception.
 */
#include "Sonaric/ASR/Shared/ASRError.hpp"

namespace sonaric {

namespace {

std::string quoted(const std::string& text) {
    return quotedPayload(text);
}

}  // namespace

// Returns "unknown" for a value outside the listed cases.
const char* caseName(ASRError::Case c) noexcept {
    switch (c) {
        case ASRError::Case::processingFailed:
            return "processingFailed";
        case ASRError::Case::unsupportedPlatform:
            return "unsupportedPlatform";
        case ASRError::Case::streamingConversionFailed:
            return "streamingConversionFailed";
        case ASRError::Case::fileAccessFailed:
            return "fileAccessFailed";
        case ASRError::Case::encoderInstantiationFailed:
            return "encoderInstantiationFailed";
        case ASRError::Case::notInitialized:
            return "notInitialized";
        case ASRError::Case::invalidAudioData:
            return "invalidAudioData";
        case ASRError::Case::modelLoadFailed:
            return "modelLoadFailed";
        case ASRError::Case::modelCompilationFailed:
            return "modelCompilationFailed";
    }
    return "unknown";
}

ASRError::ASRError(Case c, std::string description) : Error(std::move(description)), case_(c) {}

// The description gets a prefix but message_ keeps the bare text. processingFailed("x") is
// described as "ASR processing failed: x", and describing yields processingFailed with a quoted
// "x".
ASRError ASRError::processingFailed(std::string message) {
    ASRError e(Case::processingFailed, "ASR processing failed: " + message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    // The message serves as the description unchanged.
    ASRError e(Case::unsupportedPlatform, message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    // The underlying error's localized description goes into the text, and the pointer is kept for
    // describing and equality.
    ASRError e(Case::streamingConversionFailed,
               "Streaming audio conversion failed: " + platform::localizedDescription(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
    ASRError e(Case::fileAccessFailed,
               "Failed to access audio file at " + url.string() + ": " + platform::localizedDescription(underlying));
    e.url_ = std::move(url);
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    ASRError e(Case::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + message);
    e.message_ = std::move(message);
    return e;
}

// These factories carry no payload, so any two errors of one of these cases compare equal.
ASRError ASRError::notInitialized() {
    return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Case::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

std::string ASRError::describing() const {
    // The message-carrying cases show their quoted raw message, and the exception cases show the
    // described underlying error. The remaining cases reduce to their bare case name.
    switch (case_) {
        case Case::processingFailed:
        case Case::unsupportedPlatform:
        case Case::encoderInstantiationFailed:
            return std::string(caseName(case_)) + "(" + quoted(message_) + ")";
        case Case::streamingConversionFailed:
            return "streamingConversionFailed(" + platform::describing(underlying_) + ")";
        case Case::fileAccessFailed:
            return "fileAccessFailed(" + url_.string() + ", " + platform::describing(underlying_) + ")";
        default:
            return caseName(case_);
    }
}

bool ASRError::operator==(const ASRError& other) const {
    // Underlying errors are compared by their descriptions, not by identity, and the description
    // string itself is not compared.
    return case_ == other.case_ && message_ == other.message_ && url_ == other.url_ &&
           platform::describing(underlying_) == platform::describing(other.underlying_);
}

}  // namespace sonaric
