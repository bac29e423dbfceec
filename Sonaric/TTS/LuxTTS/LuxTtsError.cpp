/*
 * Builds LuxTtsError values through one static factory per case. Each factory composes the
 * description handed to ErrorEnumeration and stores the case's payload in the shared text,
 * underlying and count fields. The private constructor leaves the fields a case does not use empty
 * or zero, so payload() compares equal for two errors of one case with the same inputs. describing
 * renders the case name from the name table with the fields that case fills.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"

#include <utility>

namespace sonaric {

namespace {

// Names in enum order, handed with the case to nameOfCase. The static_assert checks only that the
// count matches the last enumerator, not the order, so a new case goes into both lists at the same
// position.
constexpr std::array kLuxTtsErrorCaseNames{"downloadFailed",     "modelFileNotFound",  "corruptedModel",
                                           "tokenizerFailed",    "invalidPromptAudio", "inputTooLong",
                                           "degenerateDuration", "inferenceFailed",    "notInitialized"};
static_assert(kLuxTtsErrorCaseNames.size() == static_cast<std::size_t>(LuxTtsError::Case::notInitialized) + 1);

}  // namespace

LuxTtsError::LuxTtsError(Case errorCase, std::string description, std::string text, std::string underlying,
                         std::int64_t featuresLength, std::int64_t tokensCount)
    : ErrorEnumeration(std::move(description)),
      case_(errorCase),
      text_(std::move(text)),
      underlying_(std::move(underlying)),
      featuresLength_(featuresLength),
      tokensCount_(tokensCount) {}

LuxTtsError LuxTtsError::downloadFailed(std::string message) {
    std::string description = "LuxTTS model download failed: " + message;
    // The message appears in the description and is also kept as the text payload.
    return {Case::downloadFailed, std::move(description), std::move(message)};
}

LuxTtsError LuxTtsError::modelFileNotFound(std::string file) {
    std::string description = "LuxTTS model file not found: " + file;
    return {Case::modelFileNotFound, std::move(description), std::move(file)};
}

LuxTtsError LuxTtsError::corruptedModel(std::string model, std::string underlying) {
    std::string description = "LuxTTS model " + model + " failed to load: " + underlying;
    return {Case::corruptedModel, std::move(description), std::move(model), std::move(underlying)};
}

LuxTtsError LuxTtsError::tokenizerFailed(std::string message) {
    std::string description = "LuxTTS tokenizer failure: " + message;
    return {Case::tokenizerFailed, std::move(description), std::move(message)};
}

LuxTtsError LuxTtsError::invalidPromptAudio(std::string message) {
    std::string description = "LuxTTS prompt audio invalid: " + message;
    return {Case::invalidPromptAudio, std::move(description), std::move(message)};
}

LuxTtsError LuxTtsError::inputTooLong(std::string message) {
    std::string description = "LuxTTS input exceeds the fixed CoreML shape bucket: " + message;
    return {Case::inputTooLong, std::move(description), std::move(message)};
}

// Has no text payload; the two counts fill featuresLength and tokensCount. For 3 and 5 the
// description reads "...features length 3 < token count 5...".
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
    std::string description = "LuxTTS inference failed at " + stage + ": " + underlying;
    return {Case::inferenceFailed, std::move(description), std::move(stage), std::move(underlying)};
}

LuxTtsError LuxTtsError::notInitialized() {
    // The text payload is empty, and describing prints this case as its bare name.
    return {Case::notInitialized, "LuxTTS is not initialized. Call initialize() first.", {}};
}

// The two-string cases print labelled fields, degenerateDuration prints its two counts,
// notInitialized prints only its name, and the other cases print their single quoted text, such as
// the file name for modelFileNotFound.
std::string LuxTtsError::describing() const {
    const char* name = nameOfCase(kLuxTtsErrorCaseNames, case_);
    switch (case_) {
        case Case::corruptedModel:
            return describeCase(name, {"model: " + quotedPayload(text_), "underlying: " + quotedPayload(underlying_)});
        case Case::degenerateDuration:
            return describeCase(name, {"featuresLength: " + std::to_string(featuresLength_),
                                       "tokensCount: " + std::to_string(tokensCount_)});
        case Case::inferenceFailed:
            return describeCase(name, {"stage: " + quotedPayload(text_), "underlying: " + quotedPayload(underlying_)});
        case Case::notInitialized:
            return name;
        default:
            return describeCase(name, {quotedPayload(text_)});
    }
}

}  // namespace sonaric
