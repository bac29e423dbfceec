/*
 * An error enumeration for the Sortformer diarizers, with nine cases. Seven carry a text message
 * and two carry none. The constructor is private, so values come only from the static factories,
 * and each factory moves its message into the object. errorCase() and message() read the case and
 * text back. payload() exposes the message for equality next to the case, and describing() renders
 * the case name with a quoted argument where one exists.
 */
#pragma once
// The error type of the streaming and offline Sortformer diarizers, their model sets and the
// streaming state update.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class SortformerError : public ErrorEnumeration<SortformerError> {
public:
    // A new enumerator also needs a row in textOf in the .cpp. Without one it falls through to an
    // empty name and an empty description.
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string message) {
        return SortformerError(Case::modelLoadFailed, std::move(message));
    }
    static SortformerError preprocessorFailed(std::string message) {
        return SortformerError(Case::preprocessorFailed, std::move(message));
    }
    static SortformerError inferenceFailed(std::string message) {
        return SortformerError(Case::inferenceFailed, std::move(message));
    }
    static SortformerError invalidState(std::string message) {
        return SortformerError(Case::invalidState, std::move(message));
    }
    static SortformerError configurationError(std::string message) {
        return SortformerError(Case::configurationError, std::move(message));
    }
    static SortformerError insufficientChunkLength(std::string message) {
        return SortformerError(Case::insufficientChunkLength, std::move(message));
    }
    static SortformerError insufficientPredsLength(std::string message) {
        return SortformerError(Case::insufficientPredsLength, std::move(message));
    }
    // These two leave message_ empty. So message() returns an empty string for them, and any two
    // errors of the same payload-free case have equal payloads.
    static SortformerError notInitialized() { return SortformerError(Case::notInitialized); }
    static SortformerError invalidAudioData() { return SortformerError(Case::invalidAudioData); }

    Case errorCase() const noexcept { return case_; }
    // The text of the cases that carry one (empty for notInitialized and invalidAudioData).
    const std::string& message() const noexcept { return message_; }

    // "inferenceFailed(\"...\")", "notInitialized", ...
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    // The default empty message serves the payload-free factories. explicit stops a lone Case from
    // converting into an error implicitly.
    explicit SortformerError(Case errorCase, std::string message = {});

    // Both members are set only in the constructor, and no member function shown changes them
    // afterwards.
    Case case_;
    std::string message_;
};

}  // namespace sonaric
