#pragma once
// The PocketTTS family's failures. modelNotFound carries a whole sentence for every "not loaded",
// "not discovered" and "not initialized" condition; processingFailed one for every run-time failure.

#include <string>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class PocketTTSError : public Error {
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

    friend bool operator==(const PocketTTSError& a, const PocketTTSError& b) noexcept {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    PocketTTSError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
