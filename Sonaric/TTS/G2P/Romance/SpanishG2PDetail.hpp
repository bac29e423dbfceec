#pragma once
// Tables and text helpers shared by the two halves of the Spanish front end (word and sentence).
// Internal: not installed for programs to rely on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric::SpanishG2P::detail {

// The letter's Spanish name ("b" -> "be", "ñ" -> "eñe"); nothing for a scalar outside the 27 letters.
std::optional<std::string_view> letterName(char32_t letter) noexcept;
// a e i o u á é í ó ú ü.
bool isVowelLetter(char32_t letter) noexcept;

// The characters of `text` (grapheme clusters), as views into it.
std::vector<std::string_view> characters(std::string_view text);
// The one scalar of a character that is a single scalar; nothing otherwise.
std::optional<char32_t> singleScalar(std::string_view character) noexcept;
// True when the text's last characters are the ASCII letters of `suffix`, one character each.
bool endsWithCharacters(std::string_view text, std::string_view suffix);

// Lower-cased by full case mapping, as the platform's lowercased().
std::string lowercased(std::string_view text);
// In canonical composition, then lower-cased (the order the word phonemizer reads words in).
std::string composedLowercase(std::string_view text);

}  // namespace sonaric::SpanishG2P::detail
