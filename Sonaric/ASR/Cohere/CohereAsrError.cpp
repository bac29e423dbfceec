/*
 * Builds CohereAsrError values. The base class gets the case's prefix joined to the message, and
 * the case and the bare message are kept for describing() and equality.
 */
#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"

#include <string_view>
#include <utility>

namespace sonaric {

namespace {

struct CaseText {
    std::string_view name;
    std::string_view prefix;
};

CaseText textOf(CohereAsrError::Case errorCase) {
    using Case = CohereAsrError::Case;
    switch (errorCase) {
        case Case::modelNotFound:
            return {"modelNotFound", "Model not found: "};
        case Case::encodingFailed:
            return {"encodingFailed", "Encoding failed: "};
        case Case::decodingFailed:
            return {"decodingFailed", "Decoding failed: "};
        case Case::invalidInput:
            return {"invalidInput", "Invalid input: "};
        case Case::generationFailed:
            return {"generationFailed", "Generation failed: "};
    }
    // Only for a value outside the enumerators; the base text is then the bare message and the
    // case name is empty.
    return {"", ""};
}

}  // namespace

CohereAsrError::CohereAsrError(Case errorCase, std::string message)
    : ErrorEnumeration(std::string(textOf(errorCase).prefix) + message),
      case_(errorCase),
      message_(std::move(message)) {}

std::string CohereAsrError::describing() const {
    // Uses the case name, not the prefix, so invalidInput("x") is described by name with the
    // quoted message.
    return describeCase(textOf(case_).name, {quotedPayload(message_)});
}

}  // namespace sonaric
