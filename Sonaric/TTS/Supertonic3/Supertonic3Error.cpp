/*
 * Builds each Supertonic3Error case with a fixed English message and keeps the inputs as separate
 * payload fields, so callers can read them back without parsing text. Every factory goes through
 * the private constructor, which hands the message to ErrorEnumeration, then moves its arguments
 * into text_, second_, third_, expected_, got_, charCount_ or maxLength_. describing() renders the
 * case name and that payload in a structured second form, and caseName maps each Case to its
 * spelling through a table whose order must follow the enumeration.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"

#include <utility>

#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"

namespace sonaric {

// Used by both the shape-mismatch message and describing(), so the two print dimension lists the
// same way.
std::string supertonic3ListText(const std::vector<std::int64_t>& values) {
    return StringUtils::integerListText(values);
}

Supertonic3Error::Supertonic3Error(Case errorCase, std::string description)
    : ErrorEnumeration(std::move(description)), case_(errorCase) {}

// The message is built from name before name is moved into text_; swapping the two steps would put
// a moved-from string into the message. Every factory below keeps this order.
Supertonic3Error Supertonic3Error::modelFileNotFound(std::string name) {
    Supertonic3Error e(Case::modelFileNotFound, "Supertonic3 model file not found: " + name);
    e.text_ = std::move(name);
    return e;
}

// Both strings go into the message and are also kept apart: the model name in text_, the cause in
// second_.
Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    Supertonic3Error e(Case::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")");
    e.text_ = std::move(name);
    e.second_ = std::move(underlying);
    return e;
}

Supertonic3Error Supertonic3Error::downloadFailed(std::string text) {
    Supertonic3Error e(Case::downloadFailed, "Supertonic3 download failed: " + text);
    e.text_ = std::move(text);
    return e;
}

// The list of languages is rebuilt on each call from Supertonic3Constants::availableLanguages, so
// the message follows that constant without further edits.
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    std::string available;
    for (const auto& language : Supertonic3Constants::availableLanguages) {
        // The separator is added only before the second and later entries: with "en" and "ko" the
        // text is "en, ko", with no leading or trailing comma. An empty list leaves "Available: "
        // with nothing after it.
        if (!available.empty()) available += ", ";
        available += language;
    }
    Supertonic3Error e(Case::unsupportedLanguage,
                       "Supertonic3 unsupported language '" + code + "'. Available: " + available);
    e.text_ = std::move(code);
    return e;
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    Supertonic3Error e(Case::voiceStyleLoadFailed,
                       "Supertonic3 voice style load failed at " + path + ": " + underlying);
    e.text_ = std::move(path);
    e.second_ = std::move(underlying);
    return e;
}

// Both vectors are formatted into the message first and only then moved into expected_ and got_,
// which describing() formats again later.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    Supertonic3Error e(Case::voiceStyleShapeMismatch, "Supertonic3 voice style " + component +
                                                          " shape mismatch: expected " + supertonic3ListText(expected) +
                                                          ", got " + supertonic3ListText(got));
    e.text_ = std::move(component);
    e.expected_ = std::move(expected);
    e.got_ = std::move(got);
    return e;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string text) {
    Supertonic3Error e(Case::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text);
    e.text_ = std::move(text);
    return e;
}

Supertonic3Error Supertonic3Error::configLoadFailed(std::string text) {
    Supertonic3Error e(Case::configLoadFailed, "Supertonic3 tts.json load failed: " + text);
    e.text_ = std::move(text);
    return e;
}

// The counts are stored as numbers, not only as text: charCount 320 with maxLength 300 reads
// "...input chunk has 320 chars; max chunk length is 300."
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    Supertonic3Error e(Case::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                              " chars; max chunk length is " + std::to_string(maxLength) + ".");
    e.charCount_ = charCount;
    e.maxLength_ = maxLength;
    return e;
}

Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    Supertonic3Error e(Case::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying);
    e.text_ = std::move(stage);
    e.second_ = std::move(underlying);
    return e;
}

// The only case that fills all three text fields: stage in text_, expected form in second_, found
// form in third_.
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    Supertonic3Error e(Case::invalidTensorShape,
                       "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    e.text_ = std::move(stage);
    e.second_ = std::move(expected);
    e.third_ = std::move(got);
    return e;
}

// notInitialized and emptyText leave every payload field at its default, so two errors of either
// case match on payload and differ only by case.
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Case::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Case::emptyText, "Supertonic3 received empty text after normalization."};
}

// Cases are grouped by the payload they carry; the five cases whose payload is a single string
// fall through to one shared branch.
std::string Supertonic3Error::describing() const {
    const char* name = caseName(case_);
    switch (case_) {
        case Case::modelFileNotFound:
        case Case::downloadFailed:
        case Case::unsupportedLanguage:
        case Case::unicodeIndexerLoadFailed:
        case Case::configLoadFailed:
            return describeCase(name, {quotedPayload(text_)});
        case Case::corruptedModel:
            return describeCase(name, {quotedPayload(text_), "underlying: " + quotedPayload(second_)});
        case Case::voiceStyleLoadFailed:
            return describeCase(name, {"path: " + quotedPayload(text_), "underlying: " + quotedPayload(second_)});
        case Case::voiceStyleShapeMismatch:
            return describeCase(name,
                                {"component: " + quotedPayload(text_), "expected: " + supertonic3ListText(expected_),
                                 "got: " + supertonic3ListText(got_)});
        case Case::textTooLong:
            return describeCase(
                name, {"charCount: " + std::to_string(charCount_), "maxLength: " + std::to_string(maxLength_)});
        case Case::inferenceFailed:
            return describeCase(name, {"stage: " + quotedPayload(text_), "underlying: " + quotedPayload(second_)});
        case Case::invalidTensorShape:
            return describeCase(name, {"stage: " + quotedPayload(text_), "expected: " + quotedPayload(second_),
                                       "got: " + quotedPayload(third_)});
        // Reached only by notInitialized and emptyText, which carry no payload, so the bare case
        // name is the whole description.
        default:
            return name;
    }
}

// The table is indexed in the order the Case enumerators are declared; reordering the enumeration
// without reordering this list would give cases the wrong names.
const char* caseName(Supertonic3Error::Case c) noexcept {
    static constexpr std::array names{"modelFileNotFound",
                                      "corruptedModel",
                                      "downloadFailed",
                                      "unsupportedLanguage",
                                      "voiceStyleLoadFailed",
                                      "voiceStyleShapeMismatch",
                                      "unicodeIndexerLoadFailed",
                                      "configLoadFailed",
                                      "textTooLong",
                                      "inferenceFailed",
                                      "invalidTensorShape",
                                      "notInitialized",
                                      "emptyText"};
    // Ties the table length to emptyText being the last enumerator: a case inserted before
    // emptyText without a name here breaks the build, while one added after emptyText also
    // requires this assertion to be changed.
    static_assert(names.size() == static_cast<std::size_t>(Supertonic3Error::Case::emptyText) + 1);
    return nameOfCase(names, c);
}

}  // namespace sonaric
