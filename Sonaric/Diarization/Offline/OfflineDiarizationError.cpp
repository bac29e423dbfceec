/*
 * Builds the human-readable text and the case-name description of the offline diarizer's error.
 * The constructor passes a prefixed message to ErrorEnumeration, while describing() pairs the
 * case's name with the quoted raw message.
 */
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"

#include <utility>

namespace sonaric {

namespace {

// Maps each case to a fixed prefix plus the caller's text. noSpeechDetected ignores the message
// entirely. A value outside the enumerators reaches the trailing return and yields an empty
// string.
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

// The names must stay in enumerator order. The static_assert ties the table's length to the last
// enumerator plus one, so adding a case without a name fails to compile.
constexpr std::array kOfflineDiarizationErrorCaseNames{"modelNotLoaded",   "invalidConfiguration", "invalidBatchSize",
                                                       "processingFailed", "exportFailed",         "noSpeechDetected"};
static_assert(kOfflineDiarizationErrorCaseNames.size() ==
              static_cast<std::size_t>(OfflineDiarizationError::Case::noSpeechDetected) + 1);

}  // namespace

// The description is built from the message before it is moved into message_, so both receive the
// full text.
OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string message)
    : ErrorEnumeration(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string OfflineDiarizationError::describing() const {
    const char* name = nameOfCase(kOfflineDiarizationErrorCaseNames, case_);
    // noSpeechDetected carries no message, so its description is the bare name, for example
    // "noSpeechDetected".
    if (case_ == Case::noSpeechDetected) return name;
    // The message in plain quotation marks, without escaping.
    return describeCase(name, {"\"" + message_ + "\""});
}

}  // namespace sonaric
