#pragma once
// The PocketTTS family's failures. modelNotFound carries a whole sentence for every "not loaded",
// "not discovered" and "not initialized" condition; processingFailed one for every run-time failure.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class PocketTTSError : public ErrorEnumeration<PocketTTSError> {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string message) {
        return PocketTTSError(Case::downloadFailed, std::move(message));
    }
    static PocketTTSError corruptedModel(std::string message) {
        return PocketTTSError(Case::corruptedModel, std::move(message));
    }
    static PocketTTSError modelNotFound(std::string message) {
        return PocketTTSError(Case::modelNotFound, std::move(message));
    }
    static PocketTTSError processingFailed(std::string message) {
        return PocketTTSError(Case::processingFailed, std::move(message));
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }

    // "corruptedModel(\"...\")" and so on.
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    PocketTTSError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
