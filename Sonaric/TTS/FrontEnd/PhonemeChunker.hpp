#pragma once
// Long phoneme strings cut into pieces that fit a synthesis model's input. A cut goes right after
// whitespace or a break character where the window has one, as late as possible, and is hard
// (exactly maxLength units) only where it has none. The Kokoro and Ferrady synthesisers count
// Unicode scalars (maxLength 510), Prosel and StyleTTS2 characters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

// "," "." ";" ":" "!" "?" "…" (U+2026) and "—" (U+2014), each one character.
const std::vector<std::string>& phonemeChunkBreakCharacters();

// The pieces of `text` in order, each trimmed of whitespace and line breaks, never empty, and at
// most maxLength units long: Unicode scalars when countUnicodeScalars is true (a base and its
// combining mark may then land in different pieces), characters (grapheme clusters) otherwise.
// Whitespace is the White_Space property. A break character stays at the end of its piece; the
// first unit of a window is never a cut point. Break characters compare by canonical equivalence.
// Throws std::invalid_argument, before any work, when maxLength is below 1.
std::vector<std::string> chunkPhonemes(std::string_view text, std::int64_t maxLength,
                                       const std::vector<std::string>& breakCharacters, bool countUnicodeScalars);

}  // namespace sonaric
