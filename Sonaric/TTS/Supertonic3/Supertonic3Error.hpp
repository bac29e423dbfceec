#pragma once
// The single error type of the Supertonic-3 engine: its configuration and voices, model store and
// downloader, text front end, synthesizer and manager. Every description names Supertonic3.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class Supertonic3Error : public ErrorEnumeration<Supertonic3Error> {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    // "Supertonic3 model file not found: <name>"
    static Supertonic3Error modelFileNotFound(std::string name);
    // "Supertonic3 model appears corrupted: <name> (<underlying>)"
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    // "Supertonic3 download failed: <text>"
    static Supertonic3Error downloadFailed(std::string text);
    // "Supertonic3 unsupported language '<code>'. Available: en, ko, ..."
    static Supertonic3Error unsupportedLanguage(std::string code);
    // "Supertonic3 voice style load failed at <path>: <underlying>"
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    // "Supertonic3 voice style <component> shape mismatch: expected [1, 50, 256], got [..]"
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    // "Supertonic3 unicode_indexer.json load failed: <text>"
    static Supertonic3Error unicodeIndexerLoadFailed(std::string text);
    // "Supertonic3 tts.json load failed: <text>"
    static Supertonic3Error configLoadFailed(std::string text);
    // "Supertonic3 input chunk has <n> chars; max chunk length is <max>."
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    // "Supertonic3 <stage> inference failed: <underlying>"
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    // "Supertonic3 <stage> tensor shape mismatch: expected <expected>, got <got>"
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    // "Supertonic3 manager has not been initialized. Call initialize() first."
    static Supertonic3Error notInitialized();
    // "Supertonic3 received empty text after normalization."
    static Supertonic3Error emptyText();

    Case errorCase() const noexcept { return case_; }
    // The first text payload: name, text, code, path, component or stage; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The underlying text, or the expected form of invalidTensorShape.
    const std::string& second() const noexcept { return second_; }
    // invalidTensorShape: what was found.
    const std::string& third() const noexcept { return third_; }
    // voiceStyleShapeMismatch only.
    const std::vector<std::int64_t>& expectedDims() const noexcept { return expected_; }
    const std::vector<std::int64_t>& gotDims() const noexcept { return got_; }
    // textTooLong only.
    std::int64_t charCount() const noexcept { return charCount_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }

    std::string describing() const override;

    // What equality compares besides the case.
    auto payload() const noexcept { return std::tie(text_, second_, third_, expected_, got_, charCount_, maxLength_); }

private:
    Supertonic3Error(Case errorCase, std::string description);

    Case case_;
    std::string text_;
    std::string second_;
    std::string third_;
    std::vector<std::int64_t> expected_;
    std::vector<std::int64_t> got_;
    std::int64_t charCount_ = 0;
    std::int64_t maxLength_ = 0;
};

const char* caseName(Supertonic3Error::Case c) noexcept;

// "[1, 50, 256]": brackets, the elements separated by comma and blank.
std::string supertonic3ListText(const std::vector<std::int64_t>& values);

}  // namespace sonaric
