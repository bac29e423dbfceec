/*
 * Error type of the online diarizer: a closed set of cases, built only through the static
 * factories, where only processingFailed carries a caller's text. The readable description is
 * fixed at construction from the case and message, and errors compare by case and then by message.
 */
#pragma once
// Failures of the online diarization pipeline (and of the framework's aligned-array helpers).

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class DiarizerError : public ErrorEnumeration<DiarizerError> {
public:
    // The names table and descriptionOf in DiarizerError.cpp follow this order, so a new case
    // needs a name and a text there.
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // The only factory that stores a message, which then appears in both the readable description
    // and describing.
    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Case::processingFailed, std::move(message));
    }
    // Parameterless cases keep an empty message, so they compare equal to any other error of the
    // same case.
    static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

    Case errorCase() const noexcept { return case_; }
    // The text carried by processingFailed (empty for the other cases).
    const std::string& message() const noexcept { return message_; }

    // "processingFailed(\"...\")", "notInitialized", ...
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    // Private, so every error comes from a factory; the default empty message holds for all cases
    // but processingFailed.
    explicit DiarizerError(Case errorCase, std::string message = {});

    Case case_;
    std::string message_;
};

}  // namespace sonaric
