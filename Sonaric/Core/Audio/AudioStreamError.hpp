#pragma once
// Refusals of an AudioStream's construction. The cases carry no description of their own, so they
// read as the platform's generic text for the case.

#include <string>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class AudioStreamError : public Error {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    explicit AudioStreamError(Case c);

    Case errorCase() const noexcept { return case_; }
    std::string describing() const override;
    bool operator==(const AudioStreamError& other) const noexcept { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace sonaric
