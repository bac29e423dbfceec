#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"

#include <utility>

namespace sonaric {

const char* caseName(SlidingWindowAsrError::Case c) noexcept {
    using C = SlidingWindowAsrError::Case;
    switch (c) {
        case C::streamAlreadyExists:
            return "streamAlreadyExists";
        case C::audioBufferProcessingFailed:
            return "audioBufferProcessingFailed";
        case C::audioConversionFailed:
            return "audioConversionFailed";
        case C::modelProcessingFailed:
            return "modelProcessingFailed";
        case C::invalidConfiguration:
            return "invalidConfiguration";
        case C::modelsNotLoaded:
            return "modelsNotLoaded";
        case C::bufferOverflow:
            return "bufferOverflow";
    }
    return "unknown";
}

const char* caseName(AudioSource source) noexcept {
    return source == AudioSource::system ? "system" : "microphone";
}

SlidingWindowAsrError::SlidingWindowAsrError(Case c, std::string description)
    : Error(std::move(description)), case_(c) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    SlidingWindowAsrError e(Case::streamAlreadyExists,
                            std::string("A stream already exists for source: ") + caseName(source));
    e.source_ = source;
    return e;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    SlidingWindowAsrError e(Case::audioBufferProcessingFailed,
                            "Audio buffer processing failed: " + platform::localizedDescription(underlying));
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
    e.message_ = std::move(message);
    return e;
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return SlidingWindowAsrError(Case::modelsNotLoaded, "ASR models have not been loaded");
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return SlidingWindowAsrError(Case::bufferOverflow, "Audio buffer overflow occurred");
}

std::string SlidingWindowAsrError::describing() const {
    std::string name = caseName(case_);
    switch (case_) {
        case Case::streamAlreadyExists:
            return name + "(" + caseName(source_) + ")";
        case Case::audioBufferProcessingFailed:
        case Case::audioConversionFailed:
        case Case::modelProcessingFailed:
            return name + "(" + platform::describing(underlying_) + ")";
        case Case::invalidConfiguration:
            return name + "(" + quotedPayload(message_) + ")";
        case Case::modelsNotLoaded:
        case Case::bufferOverflow:
            return name;
    }
    return name;
}

}  // namespace sonaric
