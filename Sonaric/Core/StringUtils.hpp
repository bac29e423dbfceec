#pragma once
// Edit distance for vocabulary boosting and keyword spotting.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric::StringUtils {

// Levenshtein distance between two sequences: insertions, deletions and substitutions cost 1 each,
// no transpositions ("ab" to "ba" is 2).
template <class T>
std::int64_t levenshteinDistance(std::span<const T> a, std::span<const T> b) {
    if (a.empty()) return static_cast<std::int64_t>(b.size());
    if (b.empty()) return static_cast<std::int64_t>(a.size());
    // Two rows of the (m + 1) x (n + 1) table are enough for the last cell.
    std::vector<std::int64_t> previous(b.size() + 1);
    std::vector<std::int64_t> current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), std::int64_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<std::int64_t>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::int64_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

template <class T>
std::int64_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
}

// Over the strings' characters (extended grapheme clusters), compared by canonical equivalence:
// "e\u0301" and "\u00E9" are one and the same character.
std::int64_t levenshteinDistance(std::string_view a, std::string_view b);

// Integers as "[1, 2, 3]" ("[]" when empty): how shapes and other integer lists appear in messages.
std::string integerListText(std::span<const std::int64_t> values);

// `text` with every occurrence of `from` replaced by `to`, left to right, byte for byte (a literal
// search, as the platform's replacingOccurrences with literal comparison); an empty `from` changes
// nothing. On valid UTF-8 a whole-character `from` only ever matches whole characters.
std::string replacingAll(std::string text, std::string_view from, std::string_view to);

// Subword pieces mark the start of a word with "▁" (U+2581); display text has a space there.
std::string replacingWordMarkers(std::string_view text);

}  // namespace sonaric::StringUtils
