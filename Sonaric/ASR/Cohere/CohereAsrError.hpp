#pragma once
// The errors of the Cohere pipeline. Each case carries one message; the description is the case's
// fixed prefix followed directly by it ("Invalid input: Audio too short to extract mel features").

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class CohereAsrError : public ErrorEnumeration<CohereAsrError> {
public:
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string message) { return {Case::modelNotFound, std::move(message)}; }
    static CohereAsrError encodingFailed(std::string message) { return {Case::encodingFailed, std::move(message)}; }
    static CohereAsrError decodingFailed(std::string message) { return {Case::decodingFailed, std::move(message)}; }
    static CohereAsrError invalidInput(std::string message) { return {Case::invalidInput, std::move(message)}; }
    // Part of the type; no operation of the pipeline raises it.
    static CohereAsrError generationFailed(std::string message) { return {Case::generationFailed, std::move(message)}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }

    // "invalidInput(\"...\")"
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    CohereAsrError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
