#pragma once
// The single error type of StyleTTS2 synthesis, its text front end, resource downloader and signal
// helpers. Every description names StyleTTS2.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class StyleTTS2Error : public ErrorEnumeration<StyleTTS2Error> {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    // "StyleTTS2 model file not found: <name>"
    static StyleTTS2Error modelFileNotFound(std::string name);
    // "StyleTTS2 model appears corrupted: <name> (<underlying>)"
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    // "StyleTTS2 download failed: <text>"
    static StyleTTS2Error downloadFailed(std::string text);
    // "StyleTTS2 reference audio could not be loaded: <text>"
    static StyleTTS2Error unsupportedReferenceAudio(std::string text);
    // "Text produced <tokenCount> tokens; StyleTTS2 max bucket holds <maxLength>."
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    // "No StyleTTS2 token-axis bucket fits <tokenCount> tokens (max bucket = 256)."
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    // "StyleTTS2 phonemization failed: <text>"
    static StyleTTS2Error phonemizationFailed(std::string text);
    // "StyleTTS2 <stage> inference failed: <underlying>"
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    // "StyleTTS2 <stage> tensor shape mismatch: expected <expected>, got <got>"
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    // "StyleTTS2 manager has not been initialized. Call initialize() first."
    static StyleTTS2Error notInitialized();

    Case errorCase() const noexcept { return case_; }
    // The first text payload: the name, text or stage; empty for the integer cases and notInitialized.
    const std::string& text() const noexcept { return text_; }
    // corruptedModel and inferenceFailed: the underlying text; invalidTensorShape: the expected form.
    const std::string& second() const noexcept { return second_; }
    // invalidTensorShape: the actual shape.
    const std::string& third() const noexcept { return third_; }
    // textTooLong and noBucketAvailable.
    std::int64_t tokenCount() const noexcept { return tokenCount_; }
    // textTooLong only.
    std::int64_t maxLength() const noexcept { return maxLength_; }

    // The case name with its payload, e.g. "noBucketAvailable(tokenCount: 300)".
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::string&, const std::string&, const std::int64_t&, const std::int64_t&>
    payload() const noexcept {
        return {text_, second_, third_, tokenCount_, maxLength_};
    }

private:
    StyleTTS2Error(Case errorCase, std::string description, std::string text = {}, std::string second = {},
                   std::string third = {}, std::int64_t tokenCount = 0, std::int64_t maxLength = 0);

    Case case_;
    std::string text_;
    std::string second_;
    std::string third_;
    std::int64_t tokenCount_;
    std::int64_t maxLength_;
};

const char* caseName(StyleTTS2Error::Case c) noexcept;

}  // namespace sonaric
