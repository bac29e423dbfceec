#pragma once
// Small Unicode text scans the response checks need (private to the hub transport).

#include <cstddef>
#include <string>
#include <string_view>

namespace sonaric::detail {

// Decodes UTF-8; invalid sequences become U+FFFD when `lossy`, else the result is none.
bool decodeUTF8(std::string_view bytes, bool lossy, std::u32string& out);
std::string encodeUTF8(std::u32string_view text);
// Trims Unicode white space and line breaks at both ends.
std::u32string_view trimWhitespaceAndNewlines(std::u32string_view text);
// The first `count` user-perceived characters (extended grapheme clusters).
std::string firstCharacters(std::u32string_view text, std::size_t count);

}  // namespace sonaric::detail
