#pragma once
// The failures of the Silero-style voice activity detector.

#include <string>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class VadError : public Error {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string message) {
        return {Case::modelProcessingFailed, std::move(message)};
    }
    static VadError notInitialized() { return {Case::notInitialized, {}}; }
    static VadError modelLoadingFailed() { return {Case::modelLoadingFailed, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The payload of modelProcessingFailed; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

    // "modelProcessingFailed(\"...\")", "notInitialized", "modelLoadingFailed".
    std::string describing() const override;

    friend bool operator==(const VadError& a, const VadError& b) noexcept {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    VadError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
