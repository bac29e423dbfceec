/*
 * Builds each ProselError case with its fixed English description and fills only the payload
 * fields that case uses; the rest stay empty or zero, so equality through payload() compares them
 * as equal. describing() then renders the case name followed by that case's payload.
 */
#include "Sonaric/TTS/Prosel/ProselError.hpp"

namespace sonaric {

const char* caseName(ProselError::Case c) noexcept {
    // The names are in Case order. The static_assert ties their count to the last case, so a case
    // added without a name fails to compile instead of reading past the array.
    static constexpr std::array names{"downloadFailed",      "modelFileNotFound",     "corruptedModel",
                                      "phonemizationFailed", "inputProcessingFailed", "durationOverflow",
                                      "predictionFailed",    "notInitialized"};
    static_assert(names.size() == static_cast<std::size_t>(ProselError::Case::notInitialized) + 1);
    return nameOfCase(names, c);
}

ProselError ProselError::downloadFailed(std::string detail) {
    ProselError e(Case::downloadFailed, "Prosel model download failed: " + detail);
    // The description was already built from a copy of detail in the constructor argument, so
    // moving the string into text_ afterwards leaves the message intact.
    e.text_ = std::move(detail);
    return e;
}

ProselError ProselError::modelFileNotFound(std::string name) {
    ProselError e(Case::modelFileNotFound, "Prosel model file not found: " + name);
    e.text_ = std::move(name);
    return e;
}

ProselError ProselError::corruptedModel(std::string name, std::string detail) {
    ProselError e(Case::corruptedModel, "Prosel model " + name + " failed to load: " + detail);
    // This case alone uses two strings: the bundle name goes in text_ and the load failure in
    // detail_, and describing() quotes both.
    e.text_ = std::move(name);
    e.detail_ = std::move(detail);
    return e;
}

ProselError ProselError::phonemizationFailed(std::string detail) {
    ProselError e(Case::phonemizationFailed, "Prosel phonemization failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

ProselError ProselError::inputProcessingFailed(std::string detail) {
    ProselError e(Case::inputProcessingFailed, "Prosel input processing failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

ProselError ProselError::durationOverflow(std::int64_t frames, std::int64_t largestBucket) {
    ProselError e(Case::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                              " frames exceeds the largest bucket (" + std::to_string(largestBucket) +
                                              "); shorten the input chunk.");
    // The counts are kept as numbers rather than text, so describing() can label them and equality
    // compares them exactly.
    e.frames_ = frames;
    e.largestBucket_ = largestBucket;
    return e;
}

ProselError ProselError::predictionFailed(std::string detail) {
    ProselError e(Case::predictionFailed, "Prosel CoreML prediction failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

ProselError ProselError::notInitialized() {
    // There is no payload here: every field keeps its default, so two notInitialized errors always
    // compare equal.
    return ProselError(Case::notInitialized, "Prosel backend is not initialized; call initialize() first.");
}

std::string ProselError::describing() const {
    // notInitialized shows the bare case name, durationOverflow shows labelled numbers, and every
    // other case shows its single quoted text_.
    switch (case_) {
        case Case::notInitialized:
            return caseName(case_);
        case Case::durationOverflow:
            return describeCase(caseName(case_), {"frames: " + std::to_string(frames_),
                                                  "largestBucket: " + std::to_string(largestBucket_)});
        case Case::corruptedModel:
            return describeCase(caseName(case_), {quotedPayload(text_), quotedPayload(detail_)});
        default:
            return describeCase(caseName(case_), {quotedPayload(text_)});
    }
}

}  // namespace sonaric
