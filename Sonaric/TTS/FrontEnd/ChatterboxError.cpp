/*
 * Builds the readable text and the case-name description of a ChatterboxError. The constructor
 * composes the full message once through descriptionOf and hands it to the ErrorEnumeration base.
 * describing() renders the case name with either the two token counts or the quoted text payload.
 * The case-name table has to stay aligned, in order and length, with the Case enumeration.
 */
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

#include <utility>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxConstants.hpp"

namespace sonaric {

namespace {

// Joins the codes with ", " in the set's sorted order, giving "ar, da, de, ..., tr". The separator
// goes before every code but the first.
std::string supportedLanguageList() {
    std::string list;
    for (const auto& code : ChatterboxConstants::supportedLanguages()) {
        if (!list.empty()) list += ", ";
        list += code;
    }
    return list;
}

std::string descriptionOf(ChatterboxError::Case errorCase, const std::string& message, std::int64_t tokens,
                          std::int64_t max) {
    using Case = ChatterboxError::Case;
    switch (errorCase) {
        case Case::downloadFailed:
            return "Chatterbox download failed: " + message;
        case Case::modelNotFound:
            return "Chatterbox model not found: " + message;
        case Case::malformedAsset:
            return "Chatterbox asset is malformed: " + message;
        case Case::unsupportedLanguage:
            return "Chatterbox language '" + message +
                   "' is not supported by the native frontend yet "
                   "(needs language-specific text preprocessing). Supported: " +
                   supportedLanguageList();
        case Case::textTooLong:
            return "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
                   std::to_string(max) + " (the prefill window minus the voice's conditioning); split the text";
        // The seconds figure is max / 25.0 with one decimal: a budget of 700 tokens prints as "≈
        // 28.0 s".
        case Case::generationTooLong:
            // 25 speech tokens make one second of audio.
            return "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
                   std::to_string(max) + " \u2248 " + platform::NumberText::fixed(static_cast<double>(max) / 25.0, 1) +
                   " s of audio (the flow bucket minus the voice's prompt tokens); split the text "
                   "or load ChatterboxTindelOutputCapacity.extended (Tindel only)";
        case Case::processingFailed:
            return "Chatterbox synthesis failed: " + message;
    }
    // Reached only for a Case value outside the named enumerators, since every named case returns
    // above; such a value gets an empty description.
    return {};
}

constexpr std::array kChatterboxErrorCaseNames{"downloadFailed",      "modelNotFound", "malformedAsset",
                                               "unsupportedLanguage", "textTooLong",   "generationTooLong",
                                               "processingFailed"};
// Breaks the build when an enumerator is appended after processingFailed without a matching name.
// This relies on processingFailed being last and on the enumerators counting up from zero.
static_assert(kChatterboxErrorCaseNames.size() ==
              static_cast<std::size_t>(ChatterboxError::Case::processingFailed) + 1);

}  // namespace

// Base classes are initialised before members whatever the written order, so descriptionOf still
// sees the message before it is moved into message_.
ChatterboxError::ChatterboxError(Case errorCase, std::string message, std::int64_t tokens, std::int64_t max)
    : ErrorEnumeration(descriptionOf(errorCase, message, tokens, max)),
      case_(errorCase),
      message_(std::move(message)),
      tokens_(tokens),
      max_(max) {}

std::string ChatterboxError::describing() const {
    const char* name = nameOfCase(kChatterboxErrorCaseNames, case_);
    // The two length cases have an empty message, so they show their counts. Every other case
    // shows only its quoted message and leaves tokens_ and max_ (zero there) out.
    if (case_ == Case::textTooLong || case_ == Case::generationTooLong)
        return describeCase(name, {"tokens: " + std::to_string(tokens_), "max: " + std::to_string(max_)});
    return describeCase(name, {quotedPayload(message_)});
}

}  // namespace sonaric
