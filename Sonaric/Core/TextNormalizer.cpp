/*
 * Out-of-line members of the pass-through normaliser: one process-wide instance, sentences copied
 * back unchanged, and rules logged as ignored.
 */
#include "Sonaric/Core/TextNormalizer.hpp"

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

namespace {

const AppLogger& itnLogger() {
    static const AppLogger logger("ITN");
    return logger;
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

// The span limit is never read, so the result is the same copy the one-argument overload returns.
std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t /*maxSpanTokens*/) const {
    return std::string(text);
}

void TextNormalizer::addRule(std::string_view /*spoken*/, std::string_view /*written*/) const {
    itnLogger().warning("addRule ignored: NemoTextProcessing engine not linked");
}

}  // namespace sonaric
