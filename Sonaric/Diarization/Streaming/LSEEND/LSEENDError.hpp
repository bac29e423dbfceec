#pragma once
// Failures of the LS-EEND diarizer. The cases carry no text of their own beyond their message: the
// description is the platform's generic one, "The operation couldn’t be completed.
// (Sonaric.LSEENDError error N.)", and the message is read through `message()` or `describing()`.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class LSEENDError : public ErrorEnumeration<LSEENDError> {
public:
    enum class Case {
        initializationFailed,  // no usable configuration in the model, or a downloaded bundle missing
        inferenceFailed,       // the probability output has an unusable layout
        invalidInputSize,      // a chunk or mask does not match its input tensor, or enrolment audio is not finite
        notInitialized,        // no model and front end loaded
    };

    static LSEENDError initializationFailed(std::string message) {
        return LSEENDError(Case::initializationFailed, std::move(message));
    }
    static LSEENDError inferenceFailed(std::string message) {
        return LSEENDError(Case::inferenceFailed, std::move(message));
    }
    static LSEENDError invalidInputSize(std::string message) {
        return LSEENDError(Case::invalidInputSize, std::move(message));
    }
    static LSEENDError notInitialized() { return LSEENDError(Case::notInitialized, {}); }

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    // "initializationFailed(\"...\")", "notInitialized"
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    LSEENDError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
