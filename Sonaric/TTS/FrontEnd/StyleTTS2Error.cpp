/*
 * Builds StyleTTS2Error values. Each static factory composes the readable description from its
 * arguments and passes it to the private constructor, together with the case and up to three text
 * payloads or two integers; the slots a case does not use stay empty or zero. describing() later
 * renders the case name from those same slots, so the slot a factory fills must be the one
 * describing() reads for that case. caseName() maps each case to its name through a table whose
 * length is checked at compile time against the last enumerator.
 */
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"

#include <utility>

#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"

namespace sonaric {

// The description goes to the ErrorEnumeration base. Every other argument is stored as given, and
// the defaults leave unused slots empty or zero.
StyleTTS2Error::StyleTTS2Error(Case errorCase, std::string description, std::string text, std::string second,
                               std::string third, std::int64_t tokenCount, std::int64_t maxLength)
    : ErrorEnumeration(std::move(description)),
      case_(errorCase),
      text_(std::move(text)),
      second_(std::move(second)),
      third_(std::move(third)),
      tokenCount_(tokenCount),
      maxLength_(maxLength) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    std::string description = "StyleTTS2 model file not found: " + name;
    // The description is built in an earlier statement, from name while it is still intact, so
    // moving name into the payload afterwards cannot empty the message.
    return {Case::modelFileNotFound, std::move(description), std::move(name)};
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    std::string description = "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")";
    // name fills text_ and underlying fills second_. describing() prints them as the quoted name
    // and "underlying".
    return {Case::corruptedModel, std::move(description), std::move(name), std::move(underlying)};
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string text) {
    std::string description = "StyleTTS2 download failed: " + text;
    return {Case::downloadFailed, std::move(description), std::move(text)};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string text) {
    std::string description = "StyleTTS2 reference audio could not be loaded: " + text;
    return {Case::unsupportedReferenceAudio, std::move(description), std::move(text)};
}

// Only the two integer slots are filled; all three text slots are empty. For example, 300 and 256
// give "Text produced 300 tokens; StyleTTS2 max bucket holds 256."
StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    return {Case::textTooLong,
            "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                std::to_string(maxLength) + ".",
            {},
            {},
            {},
            tokenCount,
            maxLength};
}

// The limit in the message is bucketTokenSizes.back() (256), not an argument, and maxLength stays
// 0. Equality through payload() therefore compares only tokenCount for this case.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    return {Case::noBucketAvailable,
            "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                " tokens (max bucket = " + std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ").",
            {},
            {},
            {},
            tokenCount};
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string text) {
    std::string description = "StyleTTS2 phonemization failed: " + text;
    return {Case::phonemizationFailed, std::move(description), std::move(text)};
}

// stage goes to text_ and underlying to second_, which describing() labels "stage" and
// "underlying".
StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    std::string description = "StyleTTS2 " + stage + " inference failed: " + underlying;
    return {Case::inferenceFailed, std::move(description), std::move(stage), std::move(underlying)};
}

// The three strings fill text_, second_ and third_ in order, matching the "stage", "expected" and
// "got" labels in describing().
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    std::string description = "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got;
    return {Case::invalidTensorShape, std::move(description), std::move(stage), std::move(expected), std::move(got)};
}

// This case has no payload, so describing() reaches its default branch and gives only the name.
StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Case::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

// Cases with the same payload layout share a branch. Text slots are wrapped by quotedPayload and
// integers are written in decimal. For example, noBucketAvailable with 300 gives the name with
// "tokenCount: 300".
std::string StyleTTS2Error::describing() const {
    const char* name = caseName(case_);
    switch (case_) {
        case Case::modelFileNotFound:
        case Case::downloadFailed:
        case Case::unsupportedReferenceAudio:
        case Case::phonemizationFailed:
            return describeCase(name, {quotedPayload(text_)});
        case Case::corruptedModel:
            return describeCase(name, {quotedPayload(text_), "underlying: " + quotedPayload(second_)});
        case Case::textTooLong:
            return describeCase(
                name, {"tokenCount: " + std::to_string(tokenCount_), "maxLength: " + std::to_string(maxLength_)});
        case Case::noBucketAvailable:
            return describeCase(name, {"tokenCount: " + std::to_string(tokenCount_)});
        case Case::inferenceFailed:
            return describeCase(name, {"stage: " + quotedPayload(text_), "underlying: " + quotedPayload(second_)});
        case Case::invalidTensorShape:
            return describeCase(name, {"stage: " + quotedPayload(text_), "expected: " + quotedPayload(second_),
                                       "got: " + quotedPayload(third_)});
        // Only notInitialized reaches this branch, and it has nothing to show.
        default:
            return name;
    }
}

const char* caseName(StyleTTS2Error::Case c) noexcept {
    // The names follow the order of the Case enumerators. The static_assert checks only the count,
    // so reordering Case without reordering this list still compiles.
    static constexpr std::array names{
        "modelFileNotFound", "corruptedModel",      "downloadFailed",  "unsupportedReferenceAudio", "textTooLong",
        "noBucketAvailable", "phonemizationFailed", "inferenceFailed", "invalidTensorShape",        "notInitialized"};
    static_assert(names.size() == static_cast<std::size_t>(StyleTTS2Error::Case::notInitialized) + 1);
    return nameOfCase(names, c);
}

}  // namespace sonaric
