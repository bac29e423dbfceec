#pragma once
// Refusals of an AudioStream's construction. The cases carry no description of their own, so they
// read as the platform's generic text for the case.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class AudioStreamError : public ErrorEnumeration<AudioStreamError> {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    explicit AudioStreamError(Case c);

    Case errorCase() const noexcept { return case_; }
    std::string describing() const override;
    // The cases carry no payload: equality compares the case alone.
    std::tuple<> payload() const noexcept { return {}; }

private:
    Case case_;
};

}  // namespace sonaric
