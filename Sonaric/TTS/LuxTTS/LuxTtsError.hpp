#pragma once
// The single error type of LuxTTS synthesis and its text front end. Every description begins "LuxTTS ".

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class LuxTtsError : public ErrorEnumeration<LuxTtsError> {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(std::string message);
    static LuxTtsError modelFileNotFound(std::string file);
    static LuxTtsError corruptedModel(std::string model, std::string underlying);
    static LuxTtsError tokenizerFailed(std::string message);
    static LuxTtsError invalidPromptAudio(std::string message);
    static LuxTtsError inputTooLong(std::string message);
    static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static LuxTtsError inferenceFailed(std::string stage, std::string underlying);
    static LuxTtsError notInitialized();

    Case errorCase() const noexcept { return case_; }
    // The first text payload: message, file, model or stage; empty for the integer and empty cases.
    const std::string& text() const noexcept { return text_; }
    // corruptedModel and inferenceFailed: the underlying description.
    const std::string& underlying() const noexcept { return underlying_; }
    // degenerateDuration only.
    std::int64_t featuresLength() const noexcept { return featuresLength_; }
    std::int64_t tokensCount() const noexcept { return tokensCount_; }

    // The case name with its payload, e.g. "degenerateDuration(featuresLength: 3, tokensCount: 5)".
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::string&, const std::int64_t&, const std::int64_t&> payload()
        const noexcept {
        return {text_, underlying_, featuresLength_, tokensCount_};
    }

private:
    LuxTtsError(Case errorCase, std::string description, std::string text, std::string underlying = {},
                std::int64_t featuresLength = 0, std::int64_t tokensCount = 0);

    Case case_;
    std::string text_;
    std::string underlying_;
    std::int64_t featuresLength_;
    std::int64_t tokensCount_;
};

}  // namespace sonaric
