#pragma once
// The failures of the form-option scorer: input refused before the model runs, a model whose interface
// does not fit, and model outputs that break the scorer's rules.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ZimS1FormsError : public ErrorEnumeration<ZimS1FormsError> {
public:
    enum class Case { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    static ZimS1FormsError invalidOptionCount(std::int64_t count) { return {Case::invalidOptionCount, count, {}}; }
    static ZimS1FormsError emptyOption(std::int64_t index) { return {Case::emptyOption, index, {}}; }
    static ZimS1FormsError invalidModel(std::string detail) { return {Case::invalidModel, 0, std::move(detail)}; }
    static ZimS1FormsError invalidOutput(std::string detail) { return {Case::invalidOutput, 0, std::move(detail)}; }
    static ZimS1FormsError emptyContext() { return {Case::emptyContext, 0, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The count of invalidOptionCount or the index of emptyOption; zero otherwise.
    std::int64_t number() const noexcept { return number_; }
    // The detail of invalidModel and invalidOutput; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }

    // "invalidOptionCount(33)", "invalidModel(\"...\")", "emptyContext", ...
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::int64_t&, const std::string&> payload() const noexcept { return {number_, detail_}; }

private:
    ZimS1FormsError(Case errorCase, std::int64_t number, std::string detail);

    Case case_;
    std::int64_t number_;
    std::string detail_;
};

}  // namespace sonaric
