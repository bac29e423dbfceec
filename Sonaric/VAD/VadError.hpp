#pragma once
// The failures of the Silero-style voice activity detector.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class VadError : public ErrorEnumeration<VadError> {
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
    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    VadError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
