/*
 * Models every way sliding-window streaming can fail as one value: a case tag plus the payload
 * that case carries. That payload is the audio source for a duplicate stream, a message for a bad
 * configuration, or a captured exception for buffer, conversion and model failures. Static
 * factories build each case through the private constructor. payload() supplies what equality
 * compares after the case.
 */
#pragma once
// The failures of sliding-window streaming and of the sessions that create its managers.

#include <exception>
#include <string>
#include <tuple>

#include "Sonaric/Core/Audio/AudioSource.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class SlidingWindowAsrError : public ErrorEnumeration<SlidingWindowAsrError> {
public:
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case errorCase() const noexcept { return case_; }
    AudioSource source() const noexcept { return source_; }
    const std::string& message() const noexcept { return message_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

    // "invalidConfiguration(\"...\")", "modelsNotLoaded", "modelProcessingFailed(<underlying>)", ...
    std::string describing() const override;

    // What equality compares besides the case; underlying errors compare by their value text.
    std::tuple<const AudioSource&, const std::string&, std::string> payload() const {
        // Underlying exceptions enter as their description text, not as pointers, so two errors
        // wrapping distinct exception objects with the same text compare equal.
        return {source_, message_, platform::describing(underlying_)};
    }

private:
    SlidingWindowAsrError(Case c, std::string description);

    Case case_;
    AudioSource source_ = AudioSource::microphone;
    std::string message_;
    std::exception_ptr underlying_;
};

// These give the short names used in log lines, such as the source name logged by startStreaming
// and reset.
const char* caseName(SlidingWindowAsrError::Case c) noexcept;
const char* caseName(AudioSource source) noexcept;

}  // namespace sonaric
