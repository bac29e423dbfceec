/*
 * Builds each PocketTTS error's readable text from its case and message when the error is
 * constructed, and renders the case name with the quoted message for describing(). The
 * static_assert ties the name table to the enum's size, so a case added without a name fails to
 * compile.
 */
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
    // Reached only for a value outside the four enumerators, which yields an empty description.
    return {};
}

constexpr std::array kPocketTTSErrorCaseNames{"downloadFailed", "corruptedModel", "modelNotFound", "processingFailed"};
static_assert(kPocketTTSErrorCaseNames.size() == static_cast<std::size_t>(PocketTTSError::Case::processingFailed) + 1);

}  // namespace

PocketTTSError::PocketTTSError(Case errorCase, std::string message)
    : ErrorEnumeration(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string PocketTTSError::describing() const {
    return describeCase(nameOfCase(kPocketTTSErrorCaseNames, case_), {quotedPayload(message_)});
}

}  // namespace sonaric
