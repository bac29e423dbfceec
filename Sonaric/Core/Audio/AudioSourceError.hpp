#pragma once
// The failure of making a disk-backed sample source.

#include <string>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class AudioSourceError : public Error {
public:
    enum class Case { processingFailed };

    static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

    Case errorCase() const noexcept { return Case::processingFailed; }
    const std::string& message() const noexcept { return message_; }

    std::string describing() const override { return "processingFailed(\"" + message_ + "\")"; }
    bool operator==(const AudioSourceError& other) const noexcept { return message_ == other.message_; }

private:
    explicit AudioSourceError(std::string message)
        : Error("Processing failed: " + message), message_(std::move(message)) {}

    std::string message_;
};

}  // namespace sonaric
