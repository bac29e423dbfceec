/*
 * Builds the errors raised while fetching, loading and compiling ASR models. Each factory fixes a
 * case, a user-facing message and a text payload, and describing() renders the case with that
 * payload.
 */
#include "Sonaric/ASR/Shared/AsrModelsError.hpp"

namespace sonaric {

AsrModelsError::AsrModelsError(Case c, std::string description, std::string text)
    : Error(std::move(description)), case_(c), text_(std::move(text)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path url) {
    // For this case the payload text is the model name rather than a message, and the url is also
    // kept in url_ so describing() can show it.
    AsrModelsError e(Case::modelNotFound, "ASR model '" + name + "' not found at: " + url.string(), name);
    e.url_ = std::move(url);
    return e;
}

AsrModelsError AsrModelsError::downloadFailed(std::string text) {
    return AsrModelsError(Case::downloadFailed, "Failed to download ASR models: " + text, text);
}

AsrModelsError AsrModelsError::loadingFailed(std::string text) {
    return AsrModelsError(Case::loadingFailed, "Failed to load ASR models: " + text, text);
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string text) {
    // The message adds a retry hint, while the payload keeps only the bare text.
    return AsrModelsError(Case::modelCompilationFailed,
                          "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading.",
                          text);
}

std::string AsrModelsError::describing() const {
    const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    switch (case_) {
        case Case::modelNotFound:
            return "modelNotFound(" + quoted(text_) + ", " + url_.string() + ")";
        case Case::downloadFailed:
            return "downloadFailed(" + quoted(text_) + ")";
        case Case::loadingFailed:
            return "loadingFailed(" + quoted(text_) + ")";
        case Case::modelCompilationFailed:
            return "modelCompilationFailed(" + quoted(text_) + ")";
    }
    // Reached only if case_ holds a value outside the listed cases.
    return "unknown";
}

}  // namespace sonaric
