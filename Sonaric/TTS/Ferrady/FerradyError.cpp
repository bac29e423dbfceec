/*
 * Builds the FerradyError values: each factory fixes the case, writes the English description for
 * the base class, and stores the bare payload that payload() equality compares. describing()
 * renders the case name with its payloads. caseName() maps a case to its name through an array
 * kept in enum order.
 */
#include "Sonaric/TTS/Ferrady/FerradyError.hpp"

namespace sonaric {

const char* caseName(FerradyError::Case c) noexcept {
    // The names are indexed by the enum value, so their order must follow the order in which Case
    // is declared.
    static constexpr std::array names{"downloadFailed",          "modelFileNotFound",     "corruptedModel",
                                      "unsupportedComputeUnits", "inputProcessingFailed", "durationOverflow",
                                      "predictionFailed",        "notInitialized"};
    // A case added without a matching name changes the count and stops the build.
    static_assert(names.size() == static_cast<std::size_t>(FerradyError::Case::notInitialized) + 1);
    return nameOfCase(names, c);
}

FerradyError FerradyError::downloadFailed(std::string message) {
    FerradyError e(Case::downloadFailed, "Ferrady model download failed: " + message);
    // text_ keeps the message without the prefix, so equality and describing() work on the
    // caller's own words.
    e.text_ = std::move(message);
    return e;
}

FerradyError FerradyError::modelFileNotFound(std::string name) {
    FerradyError e(Case::modelFileNotFound, "Ferrady model file not found: " + name);
    e.text_ = std::move(name);
    return e;
}

FerradyError FerradyError::corruptedModel(std::string name, std::string underlying) {
    FerradyError e(Case::corruptedModel, "Ferrady model " + name + " failed to load: " + underlying);
    // The model name goes in text_ and the load error goes in underlying_, matching the order
    // given by payload().
    e.text_ = std::move(name);
    e.underlying_ = std::move(underlying);
    return e;
}

FerradyError FerradyError::unsupportedComputeUnits(std::string units) {
    FerradyError e(Case::unsupportedComputeUnits,
                   "Ferrady does not support compute units " + units +
                       ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine.");
    e.text_ = std::move(units);
    return e;
}

FerradyError FerradyError::inputProcessingFailed(std::string message) {
    FerradyError e(Case::inputProcessingFailed, "Ferrady input processing failed: " + message);
    e.text_ = std::move(message);
    return e;
}

FerradyError FerradyError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    FerradyError e(Case::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                               " frames exceeds the model limit (" + std::to_string(maxFrames) +
                                               "); shorten the input.");
    // The text fields stay empty, so two overflows compare equal only on their frame numbers.
    e.frames_ = frames;
    e.maxFrames_ = maxFrames;
    return e;
}

FerradyError FerradyError::predictionFailed(std::string message) {
    FerradyError e(Case::predictionFailed, "Ferrady CoreML prediction failed: " + message);
    e.text_ = std::move(message);
    return e;
}

FerradyError FerradyError::notInitialized() {
    // All payload fields keep their defaults, so any two notInitialized errors are equal.
    return FerradyError(Case::notInitialized, "Ferrady backend is not initialized; call initialize() first.");
}

std::string FerradyError::describing() const {
    // Each branch shows only the fields its case sets: none for notInitialized, both numbers for
    // durationOverflow, both strings for corruptedModel, and text_ for every other case.
    switch (case_) {
        case Case::notInitialized:
            return caseName(case_);
        case Case::durationOverflow:
            return describeCase(caseName(case_),
                                {"frames: " + std::to_string(frames_), "maxFrames: " + std::to_string(maxFrames_)});
        case Case::corruptedModel:
            return describeCase(caseName(case_), {quotedPayload(text_), "underlying: " + quotedPayload(underlying_)});
        default:
            return describeCase(caseName(case_), {quotedPayload(text_)});
    }
}

}  // namespace sonaric
