#pragma once
// The one error type of the offline diarizer. Errors of the platform (files, the JSON encoder) pass
// through unchanged and are not wrapped in it.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class OfflineDiarizationError : public ErrorEnumeration<OfflineDiarizationError> {
public:
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected
    };

    static OfflineDiarizationError modelNotLoaded(std::string what) { return {Case::modelNotLoaded, std::move(what)}; }
    static OfflineDiarizationError invalidConfiguration(std::string what) {
        return {Case::invalidConfiguration, std::move(what)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string what) {
        return {Case::invalidBatchSize, std::move(what)};
    }
    static OfflineDiarizationError processingFailed(std::string what) {
        return {Case::processingFailed, std::move(what)};
    }
    static OfflineDiarizationError exportFailed(std::string what) { return {Case::exportFailed, std::move(what)}; }
    static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The text every case but noSpeechDetected carries.
    const std::string& message() const noexcept { return message_; }

    // "invalidConfiguration(\"...\")", "noSpeechDetected".
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    OfflineDiarizationError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
