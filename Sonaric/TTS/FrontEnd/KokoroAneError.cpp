/*
 * Builds each KokoroAneError case through a named factory that composes the readable description
 * once and stores the same inputs as structured payload: texts, integers, the variant and
 * available list, or an underlying exception. The private constructor takes only the case and the
 * finished description, so each factory fills just the payload fields its case uses and leaves the
 * rest at their defaults. describing() later rebuilds a compact case-and-payload text from those
 * fields in a fixed order, starting from the name that caseName gives.
 */
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

#include "Platform/Foundation/Error.hpp"

namespace sonaric {

// Names are listed in enumerator order, so a case's underlying value is its index in this table,
// which nameOfCase then uses.
const char* caseName(KokoroAneError::Case c) noexcept {
    static constexpr std::array names{"modelNotLoaded",          "downloadFailed",         "vocabMissing",
                                      "vocabParseFailed",        "voicePackMissing",       "voiceNotFound",
                                      "invalidVoicePack",        "phonemeSequenceTooLong", "inputProcessingFailed",
                                      "acousticFramesExceedCap", "predictionFailed",       "unexpectedOutputShape",
                                      "nonFiniteModelOutput",    "audioConversionFailed"};
    // This holds while audioConversionFailed is the last enumerator: there is then exactly one
    // name per case, and a case inserted before it without a name fails the build.
    static_assert(names.size() == static_cast<std::size_t>(KokoroAneError::Case::audioConversionFailed) + 1);
    return nameOfCase(names, c);
}

// Only the description reaches the ErrorEnumeration base; the payload fields start empty (variant_
// english) until the calling factory fills them.
KokoroAneError::KokoroAneError(Case c, std::string description) : ErrorEnumeration(std::move(description)), case_(c) {}

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    KokoroAneError e(Case::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first.");
    e.texts_ = {std::move(name)};
    return e;
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
    KokoroAneError e(Case::downloadFailed, "KokoroAne download failed: " + message);
    e.texts_ = {std::move(message)};
    return e;
}

// The path is kept as its string form, so texts(), describing() and equality see text rather than
// a path object.
KokoroAneError KokoroAneError::vocabMissing(std::filesystem::path url) {
    KokoroAneError e(Case::vocabMissing, "KokoroAne vocab.json not found at " + url.string() + ".");
    e.texts_ = {url.string()};
    return e;
}

KokoroAneError KokoroAneError::vocabParseFailed(std::filesystem::path url, std::string detail) {
    KokoroAneError e(Case::vocabParseFailed, "KokoroAne vocab.json at " + url.string() + " is malformed: " + detail);
    e.texts_ = {url.string(), std::move(detail)};
    return e;
}

KokoroAneError KokoroAneError::voicePackMissing(std::filesystem::path url) {
    KokoroAneError e(Case::voicePackMissing, "KokoroAne voice pack not found at " + url.string() + ".");
    e.texts_ = {url.string()};
    return e;
}

KokoroAneError KokoroAneError::voiceNotFound(std::string voice, KokoroAneVariant variant,
                                             std::vector<std::string> available) {
    std::string joined;
    // Separators go only between names: {"a", "b"} gives "a, b", and an empty list leaves nothing
    // after "Available: ".
    for (std::size_t i = 0; i < available.size(); ++i) joined += (i ? ", " : "") + available[i];
    KokoroAneError e(Case::voiceNotFound, "KokoroAne voice '" + voice + "' is not available for the " +
                                              std::string(rawValue(variant)) + " variant. Available: " + joined);
    // Only the voice goes into texts_; the variant and the list live in their own fields so that
    // describing() can label them.
    e.texts_ = {std::move(voice)};
    e.variant_ = variant;
    e.available_ = std::move(available);
    return e;
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
    KokoroAneError e(Case::invalidVoicePack, "KokoroAne voice pack is invalid: " + message);
    e.texts_ = {std::move(message)};
    return e;
}

// For a count of 511 the description reads "... has 511 characters (max 510)." and integers_ holds
// {511}; the 510 is message text only.
KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t count) {
    KokoroAneError e(Case::phonemeSequenceTooLong,
                     "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max 510).");
    e.integers_ = {count};
    return e;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
    KokoroAneError e(Case::inputProcessingFailed, "KokoroAne input processing failed: " + message);
    e.texts_ = {std::move(message)};
    return e;
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    KokoroAneError e(Case::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                                        " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                        ". Chunk the input.");
    // The order is have, then cap, which integers() and describing() both follow.
    e.integers_ = {have, cap};
    return e;
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    // A null underlying gives an empty detail, so the description ends in "failed: ", and
    // describing() adds no part for it.
    const std::string detail = underlying ? platform::localizedDescription(underlying) : std::string();
    KokoroAneError e(Case::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + detail);
    e.texts_ = {std::move(stage)};
    e.underlying_ = std::move(underlying);
    return e;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    KokoroAneError e(
        Case::unexpectedOutputShape,
        "KokoroAne stage '" + stage + "' returned unexpected shape (expected " + expected + ", got " + got + ").");
    e.texts_ = {std::move(stage), std::move(expected), std::move(got)};
    return e;
}

KokoroAneError KokoroAneError::nonFiniteModelOutput(std::string stage, std::string output) {
    KokoroAneError e(Case::nonFiniteModelOutput,
                     "KokoroAne stage '" + stage + "' returned non-finite values in '" + output +
                         "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas).");
    e.texts_ = {std::move(stage), std::move(output)};
    return e;
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
    KokoroAneError e(Case::audioConversionFailed, "KokoroAne audio conversion failed: " + message);
    e.texts_ = {std::move(message)};
    return e;
}

// The parts go in a fixed order: quoted texts, then the variant and list (voiceNotFound), then
// integers, then the underlying description (predictionFailed). For example,
// acousticFramesExceedCap(900, 800) prints as "acousticFramesExceedCap(900, 800)".
std::string KokoroAneError::describing() const {
    std::string out = std::string(caseName(case_)) + "(";
    bool first = true;
    // first drops the separator before the first part only, so parts are joined by ", ".
    auto add = [&](const std::string& part) {
        if (!first) out += ", ";
        first = false;
        out += part;
    };
    for (const std::string& text : texts_) add(quotedPayload(text));
    if (case_ == Case::voiceNotFound) {
        add("variant: " + std::string(rawValue(variant_)));
        std::string list = "[";
        // Each available name is quoted like the texts, giving "available: [<a>, <b>]", or
        // "available: []" for an empty list.
        for (std::size_t i = 0; i < available_.size(); ++i) list += (i ? ", " : "") + quotedPayload(available_[i]);
        add("available: " + list + "]");
    }
    for (std::int64_t value : integers_) add(std::to_string(value));
    // The underlying error is added only for predictionFailed, and only when one is present.
    if (case_ == Case::predictionFailed && underlying_) add(platform::describing(underlying_));
    return out + ")";
}

}  // namespace sonaric
