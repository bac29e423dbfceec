/*
 * Builds each ASRError case through a named factory that writes a fixed opening before the
 * caller's text for the human-readable description and fills only the payload fields that case
 * carries. describing() then renders the case name with those payloads, taking names from a table
 * indexed by the enum value. The two refusal helpers find the first non-finite sample and throw
 * invalidAudioData naming its value and index.
 */
#include "Sonaric/ASRShared/ASRError.hpp"

#include "Sonaric/Core/Audio/FiniteSamples.hpp"

namespace sonaric {

namespace {

// Indexed by Case value, so the names must stay in the enum's order.
constexpr std::array kAsrErrorCaseNames{
    "processingFailed",           "unsupportedPlatform", "streamingConversionFailed", "fileAccessFailed",
    "encoderInstantiationFailed", "notInitialized",      "invalidAudioData",          "modelLoadFailed",
    "modelCompilationFailed",
};
// Stops the build when a case is added without a name, as long as modelCompilationFailed stays the
// last case.
static_assert(kAsrErrorCaseNames.size() == static_cast<std::size_t>(ASRError::Case::modelCompilationFailed) + 1);

}  // namespace

const char* caseName(ASRError::Case c) noexcept {
    return nameOfCase(kAsrErrorCaseNames, c);
}

// Private, so only the factories choose a case; payload fields not set by a factory stay empty.
ASRError::ASRError(Case c, std::string description) : ErrorEnumeration(std::move(description)), case_(c) {}

// The description carries the opening words while message_ keeps the caller's text alone, which
// describing() and payload() use.
ASRError ASRError::processingFailed(std::string message) {
    ASRError e(Case::processingFailed, "ASR processing failed: " + message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    ASRError e(Case::unsupportedPlatform, message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    // The underlying exception is kept for payload() and describing(); its localized description
    // is read here once for the text.
    ASRError e(Case::streamingConversionFailed,
               "Streaming audio conversion failed: " + platform::localizedDescription(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
    ASRError e(Case::fileAccessFailed,
               "Failed to access audio file at " + url.string() + ": " + platform::localizedDescription(underlying));
    e.url_ = std::move(url);
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    ASRError e(Case::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::notInitialized() {
    return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

// Leaves message_ empty, which makes describing() print the bare case name.
ASRError ASRError::invalidAudioData() {
    return ASRError(Case::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::invalidAudioData(std::string message) {
    ASRError e(Case::invalidAudioData, "Invalid audio data provided. " + message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

// Cases without a payload fall to the default and print their name alone.
std::string ASRError::describing() const {
    switch (case_) {
        case Case::processingFailed:
        case Case::unsupportedPlatform:
        case Case::encoderInstantiationFailed:
            return describeCase(caseName(case_), {quotedPayload(message_)});
        case Case::streamingConversionFailed:
            return describeCase(caseName(case_), {platform::describing(underlying_)});
        case Case::fileAccessFailed:
            return describeCase(caseName(case_), {url_.string(), platform::describing(underlying_)});
        case Case::invalidAudioData:
            if (message_.empty()) return caseName(case_);
            return describeCase(caseName(case_), {quotedPayload(message_)});
        default:
            return caseName(case_);
    }
}

std::tuple<const std::string&, const std::filesystem::path&, std::string> ASRError::payload() const {
    return {message_, url_, platform::describing(underlying_)};
}

void refuseNonFiniteSamples(std::span<const float> samples, std::string_view what) {
    // Hands the scan and message to requireFiniteSamples, with a factory so that the thrown error
    // is ASRError::invalidAudioData.
    requireFiniteSamples(samples, what,
                         [](std::string message) { return ASRError::invalidAudioData(std::move(message)); });
}

void refuseNonFiniteSamplesAt(std::span<const float> samples, std::int64_t offset) {
    // The index is relative to the block; adding offset gives the sample's place in the whole
    // recording, so index 12 at offset 48000 reports 48012.
    if (const auto index = firstNonFiniteSample(samples))
        throw ASRError::invalidAudioData(
            nonFiniteSampleMessage("Audio", samples[*index], offset + static_cast<std::int64_t>(*index)));
}

}  // namespace sonaric
