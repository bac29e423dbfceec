/*
 * Builds `SlidingWindowAsrError` values through one factory per case. Each factory writes the
 * readable description and stores the payload that `describing()` later prints. Case names come
 * from one table, whose length is tied to the enumeration at compile time.
 */
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"

#include <utility>

namespace sonaric {

namespace {

// The static_assert requires exactly one entry for each value up to `bufferOverflow`.
constexpr std::array kSlidingWindowAsrErrorCaseNames{"streamAlreadyExists",   "audioBufferProcessingFailed",
                                                     "audioConversionFailed", "modelProcessingFailed",
                                                     "invalidConfiguration",  "modelsNotLoaded",
                                                     "bufferOverflow"};
static_assert(kSlidingWindowAsrErrorCaseNames.size() ==
              static_cast<std::size_t>(SlidingWindowAsrError::Case::bufferOverflow) + 1);

}  // namespace

const char* caseName(SlidingWindowAsrError::Case c) noexcept {
    return nameOfCase(kSlidingWindowAsrErrorCaseNames, c);
}

// Any source other than `system` is named "microphone".
const char* caseName(AudioSource source) noexcept {
    return source == AudioSource::system ? "system" : "microphone";
}

SlidingWindowAsrError::SlidingWindowAsrError(Case c, std::string description)
    : ErrorEnumeration(std::move(description)), case_(c) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    SlidingWindowAsrError e(Case::streamAlreadyExists,
                            std::string("A stream already exists for source: ") + caseName(source));
    // Kept so that `describing()` can print the source again.
    e.source_ = source;
    return e;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    SlidingWindowAsrError e(Case::audioBufferProcessingFailed,
                            "Audio buffer processing failed: " + platform::localizedDescription(underlying));
    // The description embeds the localized text of the underlying error, and the pointer itself is
    // kept for `describing()`.
    e.underlying_ = std::move(underlying);
    return e;
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    SlidingWindowAsrError e(Case::audioConversionFailed,
                            "Audio conversion failed: " + platform::localizedDescription(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    SlidingWindowAsrError e(Case::modelProcessingFailed,
                            "Model processing failed: " + platform::localizedDescription(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    SlidingWindowAsrError e(Case::invalidConfiguration, "Invalid configuration: " + message);
    // The message is stored without the "Invalid configuration: " prefix; `describing()` quotes it
    // as it stands.
    e.message_ = std::move(message);
    return e;
}

// This case carries no payload, so `describing()` returns the bare case name.
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return SlidingWindowAsrError(Case::modelsNotLoaded, "ASR models have not been loaded");
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return SlidingWindowAsrError(Case::bufferOverflow, "Audio buffer overflow occurred");
}

// Gives the case name, followed by its payload for the cases that store one; `modelsNotLoaded` and
// `bufferOverflow` take the default branch.
std::string SlidingWindowAsrError::describing() const {
    const char* name = caseName(case_);
    switch (case_) {
        case Case::streamAlreadyExists:
            return describeCase(name, {caseName(source_)});
        case Case::audioBufferProcessingFailed:
        case Case::audioConversionFailed:
        case Case::modelProcessingFailed:
            return describeCase(name, {platform::describing(underlying_)});
        case Case::invalidConfiguration:
            return describeCase(name, {quotedPayload(message_)});
        default:
            return name;
    }
}

}  // namespace sonaric
