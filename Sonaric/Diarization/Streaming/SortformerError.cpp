/*
 * Maps each SortformerError case to a name and a description through one table. Both the base's
 * description text and describing() are built from that table. A case with a payload appends the
 * message to its prefix. A case without one uses its fixed sentence and ignores the message.
 */
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"

#include <string_view>
#include <utility>

namespace sonaric {

namespace {

// One row of the case table. Name is the bare case name that describing() prints, and hasPayload
// decides whether the message becomes part of the text.
struct CaseText {
    std::string_view name;
    std::string_view description;  // the prefix of the payload, or the whole text without one
    bool hasPayload;
};

// The switch covers every enumerator, so the trailing return is reached only for a value outside
// them. That value gets an empty name and an empty text.
CaseText textOf(SortformerError::Case errorCase) {
    using Case = SortformerError::Case;
    switch (errorCase) {
        case Case::modelLoadFailed:
            return {"modelLoadFailed", "Failed to load Sortformer model: ", true};
        case Case::preprocessorFailed:
            return {"preprocessorFailed", "Preprocessor failed: ", true};
        case Case::inferenceFailed:
            return {"inferenceFailed", "Inference failed: ", true};
        case Case::invalidState:
            return {"invalidState", "Invalid state: ", true};
        case Case::configurationError:
            return {"configurationError", "Configuration error: ", true};
        case Case::insufficientChunkLength:
            return {"insufficientChunkLength", "Insufficient chunk length: ", true};
        case Case::insufficientPredsLength:
            return {"insufficientPredsLength", "Insufficient preds length: ", true};
        case Case::notInitialized:
            return {"notInitialized", "Sortformer diarizer not initialized. Call initialize() first.", false};
        case Case::invalidAudioData:
            return {"invalidAudioData", "Invalid audio data provided.", false};
    }
    return {"", "", false};
}

std::string descriptionOf(SortformerError::Case errorCase, const std::string& message) {
    const CaseText text = textOf(errorCase);
    // For example, inferenceFailed with "timeout" gives "Inference failed: timeout".
    // notInitialized gives its fixed sentence whatever the message holds.
    return text.hasPayload ? std::string(text.description) + message : std::string(text.description);
}

}  // namespace

// Base classes are initialised before members, so descriptionOf always reads message before
// message_ takes it by move.
SortformerError::SortformerError(Case errorCase, std::string message)
    : ErrorEnumeration(descriptionOf(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string SortformerError::describing() const {
    const CaseText text = textOf(case_);
    // Payload-free cases are described by their bare name alone, with no parentheses.
    if (!text.hasPayload) return std::string(text.name);
    // The message in plain quotation marks, without escaping.
    return describeCase(text.name, {"\"" + message_ + "\""});
}

}  // namespace sonaric
