/*
 * Turns a DiarizerError case into two texts. descriptionOf builds the readable text that goes to
 * the ErrorEnumeration base at construction, and describing builds a case-name form from the names
 * table. Only processingFailed carries a message, so it is the only case whose texts vary.
 */
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

#include <utility>

namespace sonaric {

namespace {

constexpr std::array kDiarizerErrorCaseNames{
    "processingFailed",          "notInitialized",   "modelDownloadFailed",    "modelCompilationFailed",
    "embeddingExtractionFailed", "invalidAudioData", "memoryAllocationFailed", "invalidArrayBounds"};
// Ties the table's length to the value of invalidArrayBounds, so inserting a case before it
// without adding a name stops the build.
static_assert(kDiarizerErrorCaseNames.size() == static_cast<std::size_t>(DiarizerError::Case::invalidArrayBounds) + 1);

std::string descriptionOf(DiarizerError::Case errorCase, const std::string& message) {
    using Case = DiarizerError::Case;
    // Every case returns; the empty string after the switch is reached only by a value outside the
    // enum.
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
    : ErrorEnumeration(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string DiarizerError::describing() const {
    // A processingFailed error gives its name with the quoted message as the argument; every other
    // case gives the bare name.
    const char* name = nameOfCase(kDiarizerErrorCaseNames, case_);
    // The message in plain quotation marks, without escaping.
    if (case_ == Case::processingFailed) return describeCase(name, {"\"" + message_ + "\""});
    return name;
}

}  // namespace sonaric
