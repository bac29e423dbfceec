#pragma once
// Text helpers shared by the say-as interpreter, the English normaliser, SSML processing and the
// language front ends built on them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Regex.hpp"

namespace sonaric::FrontEndText {

// Without blanks (Zs and the tab; line breaks stay) at either end.
std::string_view trimmingBlanks(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits that fit 64 bits; nothing else reads (no
// blanks, no other digits, no grouping).
std::optional<std::int64_t> readInteger(std::string_view text) noexcept;

// Every "-" as a single space, so that "twenty-one" reads as two words.
std::string hyphensAsSpaces(std::string text);

// The numeric characters of the text (characters whose first scalar has a numeric type), in order.
std::string numericCharacters(std::string_view text);

// Canonical equivalence by NFC: ASCII is NFC already and comes back as it is, which keeps lexicon
// lookups of plain words cheap.
std::string canonical(std::string_view text);

// The characters (extended grapheme clusters) of a text. In ASCII every byte is one character but for
// "\r\n", which is one cluster; callers that only test characters for letters, numbers or
// whitespace see no difference, since both halves are whitespace.
std::vector<std::string_view> characters(std::string_view text);

// A character's class by its first scalar: Alphabetic, a numeric type other than none, White_Space.
bool isLetterCharacter(std::string_view character) noexcept;
bool isNumberCharacter(std::string_view character) noexcept;
bool isWhitespaceCharacter(std::string_view character) noexcept;
inline bool isLetterOrNumberCharacter(std::string_view character) noexcept {
    return isLetterCharacter(character) || isNumberCharacter(character);
}

// A constant pattern, compiled once by the caller's static. A constant that does not compile is a
// programming error of `owner`, reported as std::logic_error naming it.
platform::Regex compileConstantPattern(const char* owner, std::string_view pattern, unsigned options = 0);

// One match handed to a rewrite: group 0 is the whole match, and a group that took no part is
// the empty text.
using MatchGroups = std::vector<std::string_view>;
using MatchRewrite = std::function<std::optional<std::string>(const MatchGroups& groups)>;

// The text with each non-overlapping match of the pattern replaced by what `rewrite` returns for
// it; a match for which it returns nothing stays as written. The matches are those of the input,
// and each replacement touches only its own match's bytes, so the result is the same as replacing
// from the last match to the first. Text without a match, or without any replacement, comes back
// as it was (moved, not copied).
std::string rewritingMatches(std::string text, const platform::Regex& pattern, const MatchRewrite& rewrite);

}  // namespace sonaric::FrontEndText
