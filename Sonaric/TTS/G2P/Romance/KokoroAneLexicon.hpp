#pragma once
// The pronunciation-exception lexicon of the French and Spanish front ends: word to phoneme
// string, consulted before the letter rules, and the French words that begin with an aspirated h.
//
// Keys are held in canonical composition (NFC) and lookups compose the word the same way, so a
// decomposed spelling finds its precomposed entry, as canonically equal strings do on the platform
// the lexicon files were made for.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sonaric {

struct KokoroAneLexicon {
    // Hashes std::string and std::string_view alike, so lookups need not copy the word.
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using Map = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
    using WordSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

    // Lower-case word to phoneme string.
    Map lower;
    // Word as written (case matters) to phoneme string; consulted before `lower`.
    Map caseSensitive;
    // French words beginning with an aspirated h (lower-case).
    WordSet hAspireWords;

    // Reads a lexicon cache file: one JSON object with "lower" (required) and "caseSensitive"
    // (optional), each mapping a word to an array of phoneme pieces that are stored concatenated,
    // and "hAspire" (optional), an array of words; other keys are ignored. Any failure (the file,
    // its JSON, or its shape) throws KokoroAneError::inputProcessingFailed with "Failed to load
    // lexicon cache <file name>: " followed by the description of the error reading raised.
    static KokoroAneLexicon load(const std::filesystem::path& url);

    // The lexicon without entries, standing in for a Spanish lexicon that could not be had.
    static const KokoroAneLexicon& empty();

    // The case-sensitive entry of the word as passed in, else the entry of the lower-cased word in
    // `lower`, else nothing. An entry holding the empty string is a hit.
    static std::optional<std::string> lookup(std::string_view word, const Map& lower, const Map& caseSensitive);
};

}  // namespace sonaric
