#pragma once
// The failure of making a disk-backed sample source.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class AudioSourceError : public ErrorEnumeration<AudioSourceError> {
public:
    enum class Case { processingFailed };

    static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

    Case errorCase() const noexcept { return Case::processingFailed; }
    const std::string& message() const noexcept { return message_; }

    // The message in plain quotation marks, without escaping.
    std::string describing() const override { return describeCase("processingFailed", {"\"" + message_ + "\""}); }
    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    explicit AudioSourceError(std::string message)
        : ErrorEnumeration("Processing failed: " + message), message_(std::move(message)) {}

    std::string message_;
};

}  // namespace sonaric
