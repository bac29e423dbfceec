/*
 * Cleans text for the Chatterbox tokenizers through a fixed sequence of string rewrites. The Rules
 * choose only the replacements, the accepted endings and what an emptied text becomes.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTextPreparation.hpp"

#include <algorithm>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::ChatterboxTextPreparation {

namespace U = platform::Unicode;

namespace {

// A character is lower-case when lower-casing keeps it and upper-casing changes it; upper-casing
// any other character would leave it as it is.
bool isLowercase(std::string_view character) {
    return U::canonicallyEqual(U::lowercased(character), character) &&
           !U::canonicallyEqual(U::uppercased(character), character);
}

// A pending space is set only once something was written and is emitted only before the next
// non-space scalar. So leading and trailing white space vanish, and " a \t b " becomes "a b".
std::string collapsedWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (const char32_t scalar : U::scalars(text)) {
        if (U::isWhiteSpace(scalar)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        U::appendUTF8(out, scalar);
    }
    return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // With no match the text is left untouched and nothing is copied.
    if (text.find(what) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // The search resumes after each inserted replacement, so text produced by `with` is not
    // matched again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out.append(with);
        from = at + what.size();
    }
    out.append(text, from);
    text = std::move(out);
}

}  // namespace

std::string prepare(std::string_view input, const Rules& rules) {
    if (input.empty()) return "You need to add some text for me to talk.";
    std::string text = U::repairingUTF8(input);

    const std::string_view first = U::prefix(text, 1);
    // The rest is taken from the first character's byte length, because the upper-cased form may
    // differ in length.
    if (isLowercase(first)) text = U::uppercased(first) + text.substr(first.size());

    text = collapsedWhiteSpace(text);
    for (const auto& [what, with] : rules.replacements) replaceAll(text, what, with);
    while (!text.empty() && text.back() == ' ') text.pop_back();

    // Replacements can delete everything, which is why emptiness is checked again here.
    if (text.empty()) return std::string(rules.whenEmpty);
    const auto characters = U::characters(text);
    // The last whole character is compared, so an ender spanning several bytes or scalars matches
    // as one.
    const std::string_view last = characters.back();
    const bool ended = std::any_of(rules.sentenceEnders.begin(), rules.sentenceEnders.end(),
                                   [&](std::string_view ender) { return last == ender; });
    if (!ended) text.push_back('.');
    return text;
}

}  // namespace sonaric::ChatterboxTextPreparation
