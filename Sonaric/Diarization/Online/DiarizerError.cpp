#include "Sonaric/Diarization/Online/DiarizerError.hpp"

#include <utility>

namespace sonaric {

namespace {

std::string descriptionOf(DiarizerError::Case errorCase, const std::string& message) {
    using Case = DiarizerError::Case;
    switch (errorCase) {
        case Case::processingFailed:
            return "Processing failed: " + message;
        case Case::notInitialized:
            return "Diarization system not initialized. Call initialize() first.";
        case Case::modelDownloadFailed:
            return "Failed to download required models.";
        case Case::modelCompilationFailed:
            return "Failed to compile CoreML models.";
        case Case::embeddingExtractionFailed:
            return "Failed to extract speaker embedding from audio.";
        case Case::invalidAudioData:
            return "Invalid audio data provided.";
        case Case::memoryAllocationFailed:
            return "Failed to allocate ANE-aligned memory.";
        case Case::invalidArrayBounds:
            return "Array bounds exceeded for zero-copy view.";
    }
    return {};
}

}  // namespace

DiarizerError::DiarizerError(Case errorCase, std::string message)
    : Error(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string DiarizerError::describing() const {
    switch (case_) {
        case Case::processingFailed:
            return "processingFailed(\"" + message_ + "\")";
        case Case::notInitialized:
            return "notInitialized";
        case Case::modelDownloadFailed:
            return "modelDownloadFailed";
        case Case::modelCompilationFailed:
            return "modelCompilationFailed";
        case Case::embeddingExtractionFailed:
            return "embeddingExtractionFailed";
        case Case::invalidAudioData:
            return "invalidAudioData";
        case Case::memoryAllocationFailed:
            return "memoryAllocationFailed";
        case Case::invalidArrayBounds:
            return "invalidArrayBounds";
    }
    return {};
}

}  // namespace sonaric
