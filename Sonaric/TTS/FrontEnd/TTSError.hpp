#pragma once
// The failures of the speech-synthesis front end, shared by the synthesisers that use it (the
// lexicon cache, the neural grapheme-to-phoneme models, the model stores).

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class TTSError : public ErrorEnumeration<TTSError> {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    // "Download failed: <message>"
    static TTSError downloadFailed(std::string message);
    // "Model <name> is corrupted"
    static TTSError corruptedModel(std::string modelName);
    // "Model <name> not found"
    static TTSError modelNotFound(std::string modelName);
    // "Processing failed: <message>"
    static TTSError processingFailed(std::string message);

    Case errorCase() const noexcept { return case_; }
    // The payload: a model name for corruptedModel and modelNotFound, a free message otherwise.
    const std::string& message() const noexcept { return message_; }

    // "modelNotFound(\"kokoro\")", ...
    std::string describing() const override;
    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    TTSError(Case c, std::string description, std::string message);

    Case case_;
    std::string message_;
};

const char* caseName(TTSError::Case c) noexcept;

}  // namespace sonaric
