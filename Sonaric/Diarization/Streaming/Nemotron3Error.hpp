#pragma once
// The error type of the Nemotron-3 model set, its runners, its loaders and its state update.

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class Nemotron3Error : public ErrorEnumeration<Nemotron3Error> {
public:
    enum class Case { modelLoadFailed, inferenceFailed, invalidState };

    static Nemotron3Error modelLoadFailed(std::string detail) {
        return Nemotron3Error(Case::modelLoadFailed, std::move(detail));
    }
    static Nemotron3Error inferenceFailed(std::string detail) {
        return Nemotron3Error(Case::inferenceFailed, std::move(detail));
    }
    static Nemotron3Error invalidState(std::string detail) {
        return Nemotron3Error(Case::invalidState, std::move(detail));
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }

    // "inferenceFailed(\"...\")"
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {detail_}; }

private:
    Nemotron3Error(Case errorCase, std::string detail);

    Case case_;
    std::string detail_;
};

}  // namespace sonaric
