/*
 * Builds the four AsrModelsError cases. Each case stores a full description that quotes its text,
 * plus the text itself; modelNotFound also keeps the path. `describing` renders the case name with
 * that payload.
 */
#include "Sonaric/ASRShared/AsrModelsError.hpp"

namespace sonaric {

namespace {

// The names are indexed by Case value, so their order must follow the enum. The static_assert ties
// the count to the last enumerator, so a case added without a name stops compilation.
constexpr std::array kAsrModelsErrorCaseNames{"modelNotFound", "downloadFailed", "loadingFailed",
                                              "modelCompilationFailed"};
static_assert(kAsrModelsErrorCaseNames.size() ==
              static_cast<std::size_t>(AsrModelsError::Case::modelCompilationFailed) + 1);

}  // namespace

AsrModelsError::AsrModelsError(Case c, std::string description, std::string text)
    : ErrorEnumeration(std::move(description)), case_(c), text_(std::move(text)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path url) {
    // The model name, not the whole description, becomes text_, so equality through payload
    // compares the name and the path.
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
    return AsrModelsError(Case::modelCompilationFailed,
                          "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading.",
                          text);
}

// A modelNotFound case is rendered with two arguments, the quoted name and the path; every other
// case is rendered with its quoted text alone.
std::string AsrModelsError::describing() const {
    // This family prints its texts in plain quotation marks, without escaping.
    const std::string text = "\"" + text_ + "\"";
    const char* name = nameOfCase(kAsrModelsErrorCaseNames, case_);
    if (case_ == Case::modelNotFound) return describeCase(name, {text, url_.string()});
    return describeCase(name, {text});
}

}  // namespace sonaric
