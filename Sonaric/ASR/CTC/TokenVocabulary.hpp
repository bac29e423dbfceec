#pragma once
// The output vocabulary of the CTC-style recognisers (Paraformer, SenseVoice): token id to piece text,
// read from a model folder's "vocab.json".
//
// The file holds either an array of strings (position i is the piece of token i) or an object whose
// keys are token ids in decimal (an optional sign, then digits only) and whose values are the pieces.
// Keys of any other form, and keys beyond the 64-bit range, are skipped. When two keys name one id
// ("7" and "+7", "7" and "07", or a key repeated), the one written last in the file wins.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace sonaric {

using TokenVocabulary = std::unordered_map<std::int64_t, std::string>;

// The word-boundary marker U+2581 that starts the piece of a word's first token.
inline constexpr const char* wordBoundaryMarker = "\u2581";

// Reads "<folder>/vocab.json". Throws the file error when it cannot be read (only a regular file of at
// most 256 MiB is read), and ASRError.processingFailed("Failed to parse vocab.json (expected array or
// dict)") when it is not JSON of either form.
TokenVocabulary loadVocabulary(const std::filesystem::path& folder);

// The same over the file's text.
TokenVocabulary parseVocabulary(std::string_view text);

}  // namespace sonaric
