#pragma once
// The character edit distance the rescorer compares texts with, with a byte path for plain ASCII.

#include <cstdint>
#include <string_view>

namespace sonaric::vocabulary {

// Unit-cost edit distance over characters (extended grapheme clusters, compared by canonical
// equivalence). With `foldAsciiCase`, ASCII letters compare without case; callers that fold case
// themselves pass texts that are already lower-cased.
std::int64_t characterDistance(std::string_view a, std::string_view b, bool foldAsciiCase = false);

// True when every byte is its own character: ASCII without a carriage return (which joins a
// following line feed into one character).
bool isPlainAscii(std::string_view s) noexcept;

}  // namespace sonaric::vocabulary
