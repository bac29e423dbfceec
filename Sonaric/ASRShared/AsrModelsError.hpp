#pragma once
// The failures of model-set operations (loading, downloading, compiling) of the batch recogniser and
// of other model sets of the framework.

#include <filesystem>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class AsrModelsError : public ErrorEnumeration<AsrModelsError> {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // "ASR model '<name>' not found at: <path>"
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path url);
    static AsrModelsError downloadFailed(std::string text);
    static AsrModelsError loadingFailed(std::string text);
    static AsrModelsError modelCompilationFailed(std::string text);

    Case errorCase() const noexcept { return case_; }
    // The file name of modelNotFound, else the case's text.
    const std::string& text() const noexcept { return text_; }
    const std::filesystem::path& url() const noexcept { return url_; }

    std::string describing() const override;
    // What equality compares besides the case.
    std::tuple<const std::string&, const std::filesystem::path&> payload() const noexcept { return {text_, url_}; }

private:
    AsrModelsError(Case c, std::string description, std::string text);

    Case case_;
    std::string text_;
    std::filesystem::path url_;
};

}  // namespace sonaric
