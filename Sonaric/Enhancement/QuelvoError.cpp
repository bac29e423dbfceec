/*
 * Builds the two texts of a QUELVO enhancement error. The constructor passes a readable
 * description to the ErrorEnumeration base, and describing() gives the case name with its payload.
 * Both switch on the case and use only the fields that case fills: the message for the loading and
 * processing failures, and the two sample counts for a length mismatch.
 */
#include "Sonaric/Enhancement/QuelvoError.hpp"

#include <utility>

namespace sonaric {

namespace {

// Names in the enum's declaration order, so a case's position picks its name.
constexpr std::array kQuelvoErrorCaseNames{"modelLoadingFailed", "lengthMismatch", "modelProcessingFailed",
                                           "notInitialized"};
// Compilation fails if a case is added after notInitialized without a name here.
static_assert(kQuelvoErrorCaseNames.size() == static_cast<std::size_t>(QuelvoError::Case::notInitialized) + 1);

std::string descriptionOf(QuelvoError::Case errorCase, const std::string& message, std::int64_t mic,
                          std::int64_t reference) {
    switch (errorCase) {
        case QuelvoError::Case::modelLoadingFailed:
            return "Failed to load QUELVO model: " + message;
        case QuelvoError::Case::lengthMismatch:
            return "QUELVO mic (" + std::to_string(mic) + ") and reference (" + std::to_string(reference) +
                   ") sample counts differ";
        case QuelvoError::Case::modelProcessingFailed:
            return "QUELVO processing failed: " + message;
        case QuelvoError::Case::notInitialized:
            return "QUELVO not initialized";
    }
    // Reached only for a value outside the four cases; it gives an empty description.
    return {};
}

}  // namespace

// The base is built first, so descriptionOf reads `message` before it is moved into message_.
QuelvoError::QuelvoError(Case errorCase, std::string message, std::int64_t mic, std::int64_t reference)
    : ErrorEnumeration(descriptionOf(errorCase, message, mic, reference)),
      case_(errorCase),
      message_(std::move(message)),
      mic_(mic),
      reference_(reference) {}

std::string QuelvoError::describing() const {
    const char* name = nameOfCase(kQuelvoErrorCaseNames, case_);
    switch (case_) {
        case Case::modelLoadingFailed:
        case Case::modelProcessingFailed:
            return describeCase(name, {quotedPayload(message_)});
        case Case::lengthMismatch:
            return describeCase(name, {"mic: " + std::to_string(mic_), "reference: " + std::to_string(reference_)});
        // notInitialized has no payload, so only its bare name is returned.
        default:
            return name;
    }
}

}  // namespace sonaric
