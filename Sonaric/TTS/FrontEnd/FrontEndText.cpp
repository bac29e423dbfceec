/*
 * Small text utilities for the front ends: trimming, integer reading, NFC, grapheme splitting and
 * character classes. Most have a byte-level route for ASCII and a Unicode route otherwise. The
 * file also compiles constant patterns and provides rewritingMatches, the engine of the
 * normaliser's passes. rewritingMatches collects every match of the input first, then splices the
 * replacements into a fresh string.
 */
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"

#include <stdexcept>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::FrontEndText {

std::string_view trimmingBlanks(std::string_view text) {
    return platform::trimming(text, platform::CharacterSet::whitespaces());
}

std::optional<std::int64_t> readInteger(std::string_view text) noexcept {
    return platform::NumberText::parseInt(text);
}

std::string canonical(std::string_view text) {
    return platform::utf8::isASCII(text) ? std::string(text) : platform::Unicode::nfc(text);
}

std::vector<std::string_view> characters(std::string_view text) {
    if (!platform::utf8::isASCII(text)) return platform::Unicode::characters(text);
    std::vector<std::string_view> result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) result.push_back(text.substr(i, 1));
    return result;
}

namespace {
// Only a single byte below 0x80 takes the fast path; any multibyte character goes to the Unicode
// tables.
bool isASCIICharacter(std::string_view character) noexcept {
    return character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80;
}
}  // namespace

bool isLetterCharacter(std::string_view character) noexcept {
    if (isASCIICharacter(character)) {
        const char c = character[0];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return platform::Unicode::isLetter(character);
}

bool isNumberCharacter(std::string_view character) noexcept {
    if (isASCIICharacter(character)) return character[0] >= '0' && character[0] <= '9';
    return platform::Unicode::isNumber(character);
}

bool isWhitespaceCharacter(std::string_view character) noexcept {
    // The range '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    if (isASCIICharacter(character)) return character[0] == ' ' || (character[0] >= '\t' && character[0] <= '\r');
    return platform::Unicode::isWhitespace(character);
}

std::string hyphensAsSpaces(std::string text) {
    // Working byte by byte is enough: '-' is ASCII and never occurs inside a multibyte UTF-8
    // sequence.
    for (char& c : text)
        if (c == '-') c = ' ';
    return text;
}

std::string numericCharacters(std::string_view text) {
    std::string out;
    if (platform::utf8::isASCII(text)) {
        for (char c : text)
            if (c >= '0' && c <= '9') out.push_back(c);
        return out;
    }
    for (std::string_view character : platform::Unicode::characters(text))
        if (platform::Unicode::isNumber(character)) out.append(character);
    return out;
}

platform::Regex compileConstantPattern(const char* owner, std::string_view pattern, unsigned options) {
    try {
        return platform::Regex(pattern, options);
    } catch (const std::exception& error) {
        throw std::logic_error(std::string(owner) + ": the constant pattern \"" + std::string(pattern) +
                               "\" does not compile: " + error.what());
    }
}

std::string rewritingMatches(std::string text, const platform::Regex& pattern, const MatchRewrite& rewrite) {
    const std::vector<platform::Regex::Match> matches = pattern.matches(text);
    if (matches.empty()) return text;
    // Built front to back in one pass: replacing inside the text from the back would move the tail
    // once per match.
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    MatchGroups groups;
    for (const auto& match : matches) {
        groups.clear();
        // The groups are views into `text`, which stays unmodified throughout, so the views stay
        // valid for the rewrite call.
        for (std::size_t g = 0; g < match.numberOfRanges(); ++g) groups.push_back(match.groupOrEmpty(g));
        std::optional<std::string> replacement = rewrite(groups);
        // A declined match copies nothing yet; its bytes are picked up with the next copied
        // stretch or with the tail.
        if (!replacement) continue;
        const auto range = *match.range(0);
        if (!changed) {
            // Space is reserved only once a first replacement happens, with a quarter extra
            // because words are usually longer than their digits.
            out.reserve(text.size() + text.size() / 4);
            changed = true;
        }
        // Copies the unchanged bytes since the previous match. With copied = 6 and this match at
        // location 10, bytes 6 to 9 are appended.
        out.append(text, copied, range.location - copied);
        out += *replacement;
        copied = range.location + range.length;
    }
    // With no replacement at all, the input itself comes back, never the partly built buffer.
    if (!changed) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace sonaric::FrontEndText
